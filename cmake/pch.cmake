# Precompiled headers: the third-party headers most translation units parse,
# compiled once per build folder and reused by the targets below. JSON
# reaches nearly every file of the application; GoogleTest every test.
# A changed flag set (a sanitizer build) gets its own, as it is per folder.
option(NOVATRIO_PCH "Precompile the third-party headers most files include" ON)
if(NOT NOVATRIO_PCH)
  return()
endif()

set(novatrio_pch_json <nlohmann/json.hpp> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <vector>)
set(novatrio_pch_test ${novatrio_pch_json} <gtest/gtest.h> <gmock/gmock.h>)

# One object library per header set, holding nothing but the header; its
# link libraries give the same definitions its users see.
set(pch_source ${CMAKE_BINARY_DIR}/pch_empty.cpp)
file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The precompiled header's own translation unit.\n")
add_library(novatrio_pch_json OBJECT ${pch_source})
target_link_libraries(novatrio_pch_json PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(novatrio_pch_json PRIVATE ${novatrio_pch_json})
add_library(novatrio_pch_test OBJECT ${pch_source})
target_link_libraries(novatrio_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
target_precompile_headers(novatrio_pch_test PRIVATE ${novatrio_pch_test})

# ccache finds the header a compile uses in its preprocessed text.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(pch_options -fpch-preprocess)
endif()
# Through a precompiled header GCC 12 reports its known false -Warray-bounds,
# -Wstringop-overflow and -overread inside std::string in some tests and
# benches; they build without those three.
function(novatrio_use_pch target set)
  target_precompile_headers(${target} REUSE_FROM novatrio_pch_${set})
  target_compile_options(${target} PRIVATE ${pch_options} ${ARGN})
endfunction()
target_compile_options(novatrio_pch_json PRIVATE ${pch_options})
target_compile_options(novatrio_pch_test PRIVATE ${pch_options} ${NOVATRIO_TEST_OPTIMIZE})

# Not the application library: with the header precompiled, GCC 12 reports
# -Warray-bounds inside std::string in a few of its files.
foreach(t platform_web testkit)
  novatrio_use_pch(${t} json)
endforeach()
get_property(bench_targets DIRECTORY ${CMAKE_SOURCE_DIR}/bench PROPERTY BUILDSYSTEM_TARGETS)
foreach(t ${bench_targets})
  novatrio_use_pch(${t} json -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endforeach()
get_property(test_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
foreach(t ${test_targets})
  get_target_property(type ${t} TYPE)
  if(t MATCHES "^test_" AND type STREQUAL "EXECUTABLE")
    novatrio_use_pch(${t} test -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endforeach()

# ccache caches compiles that use a precompiled header only when it may
# ignore the header's definitions and time macros: CCACHE_SLOPPINESS or
# ccache.conf must hold pch_defines,time_macros. Without them every such
# compile runs again.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} -k sloppiness OUTPUT_VARIABLE sloppiness
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT sloppiness MATCHES "pch_defines" OR NOT sloppiness MATCHES "time_macros")
    message(WARNING "ccache sloppiness is '${sloppiness}': add pch_defines,time_macros "
      "(CCACHE_SLOPPINESS or ccache.conf) or ccache recompiles every file that uses a precompiled header")
  endif()
endif()
