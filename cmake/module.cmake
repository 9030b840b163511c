# platform_module(NAME DEPS...): a static library of every .cpp in the folder.
function(platform_module name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    # A module still being written: keep the tree configurable.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${NOVATRIO_SRC})
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()

# The tests' own code is light next to the application it drives, which
# keeps the build type's optimisation; -O1 compiles it about a quarter faster.
set(NOVATRIO_TEST_OPTIMIZE -O1 CACHE STRING "Optimisation of the test programs' own code")

# novatrio_test(NAME DIR LIBS...): one gtest binary from every .cpp in DIR,
# each case a ctest test so that ctest -j runs them in parallel.
function(novatrio_test name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${NOVATRIO_TEST_OPTIMIZE})
  # Tests in an area's subfolder find the folder's shared support headers.
  target_include_directories(${name} PRIVATE ${dir})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    NOVATRIO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NOVATRIO_FIXTURES_DIR="${NOVATRIO_FIXTURES}"
    NOVATRIO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    NOVATRIO_ALLOW_MISSING_VENDOR=$<BOOL:${NOVATRIO_ALLOW_MISSING_VENDOR}>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT 300)
endfunction()
