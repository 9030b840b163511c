# The direction check on small source trees, one fault each:
#   cmake -DSCRIPT=<scripts/area-deps> -DWORK=<scratch folder> -P this file
file(REMOVE_RECURSE ${WORK})

# check(<case> <directions> <expected output, or "" for a pass> [<path> <text>]...):
# a tree of core, two areas (b may use a) and office, plus the files given.
function(check name directions expected)
  set(dir ${WORK}/${name})
  file(WRITE ${dir}/README.md "Allowed directions:\n\n${directions}\n")
  file(WRITE ${dir}/src/app/core/app.h "#pragma once\n")
  file(WRITE ${dir}/src/app/a/a.cpp "#include \"app/core/app.h\"\n")
  file(WRITE ${dir}/src/app/b/b.cpp "#include \"app/a/a.h\"\n#include \"app/core/app.h\"\n")
  file(WRITE ${dir}/src/app/office/modules.cpp "#include \"app/a/a.h\"\n#include \"app/b/b.h\"\n")
  file(WRITE ${dir}/src/platform/web/server.cpp "#include \"platform/web/server.h\"\n")
  set(extra ${ARGN})
  while(extra)
    list(POP_FRONT extra path text)
    file(WRITE ${dir}/${path} "${text}\n")
  endwhile()
  execute_process(COMMAND python3 ${SCRIPT} --check ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: refused a tree that keeps the directions:\n${out}${err}")
    endif()
  elseif(rc EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${name}: exit ${rc}, expected a line matching «${expected}»:\n${out}${err}")
  endif()
endfunction()

set(kept "    a ->\n    b -> a")
check(kept "${kept}" "")
check(against "${kept}" "a/ includes b/ \\(a/back\\.cpp\\), which the README"
      src/app/a/back.cpp "#include \"app/b/b.h\"")
check(round "    a -> b\n    b -> a" "allowed directions go round: a -> b -> a")
check(unlisted "${kept}" "c/ has no line in the README"
      src/app/c/c.cpp "#include \"app/core/app.h\"")
check(stale "${kept}\n    gone -> a" "name gone, which is no area")
check(core_uses_area "${kept}" "core/… includes a/ \\(core/app\\.cpp\\)"
      src/app/core/app.cpp "#include \"app/a/a.h\"")
check(area_uses_office "${kept}" "a/ includes office/"
      src/app/a/list.cpp "#include \"app/office/office.h\"")
check(platform_uses_app "${kept}" "platform/web/router\\.cpp includes app/"
      src/platform/web/router.cpp "#include \"app/core/app.h\"")
