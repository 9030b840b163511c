# Staging on a source tree with and without the front-end packages:
#   cmake -DSCRIPT=<stage_resources.cmake> -DWORK=<scratch folder> -P this file
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)
file(WRITE ${src}/resources/app/templates/base.html "<html></html>\n")
file(WRITE ${src}/resources/app/static/css/site.css "body {}\n")
file(WRITE ${src}/resources/app/config/app.yaml "server:\n  port: 8000\n")

# stage(<case> <allow> <expect success>): one staging run into its own folder;
# its output lands in `out`.
function(stage name allow expect_ok)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DDST=${WORK}/${name} -DALLOW_MISSING_VENDOR=${allow} -P ${SCRIPT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: staging failed:\n${o}${e}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: staging succeeded without the front-end packages")
  endif()
  set(out "${o}${e}" PARENT_SCOPE)
endfunction()

function(expect_file name path)
  if(NOT EXISTS ${WORK}/${name}/${path})
    message(FATAL_ERROR "${name}: ${path} not staged")
  endif()
endfunction()

# No node_modules: refused, naming the command that mends it.
stage(missing OFF FALSE)
if(NOT out MATCHES "make deps" OR NOT out MATCHES "chart\\.umd\\.js")
  message(FATAL_ERROR "missing: the message names neither `make deps` nor the files:\n${out}")
endif()

# Asked for on purpose: staged, with a warning, and no vendor folder.
stage(allowed ON TRUE)
if(NOT out MATCHES "make deps")
  message(FATAL_ERROR "allowed: no warning naming `make deps`:\n${out}")
endif()
expect_file(allowed app/templates/base.html)
expect_file(allowed app/config/app.yaml)
if(EXISTS ${WORK}/allowed/app/static/vendor)
  message(FATAL_ERROR "allowed: a vendor folder without packages")
endif()

# One package of two is not enough.
file(WRITE ${src}/node_modules/bootstrap/dist/css/bootstrap.min.css "/* bootstrap */\n")
file(WRITE ${src}/node_modules/bootstrap/dist/js/bootstrap.bundle.min.js "/* bootstrap */\n")
stage(partial OFF FALSE)

# Still one missing: the calendar widget.
file(WRITE ${src}/node_modules/chart.js/dist/chart.umd.js "/* Chart.js */\n")
stage(no_calendar OFF FALSE)
if(NOT out MATCHES "fullcalendar/index\\.global\\.min\\.js")
  message(FATAL_ERROR "no_calendar: the message does not name the calendar bundle:\n${out}")
endif()

# Everything there: staged where the pages link them.
file(WRITE ${src}/node_modules/fullcalendar/index.global.min.js "/* FullCalendar */\n")
file(WRITE ${src}/node_modules/@fullcalendar/core/locales/it.global.min.js "/* it */\n")
stage(complete OFF TRUE)
expect_file(complete app/static/vendor/bootstrap/css/bootstrap.min.css)
expect_file(complete app/static/vendor/bootstrap/js/bootstrap.bundle.min.js)
expect_file(complete app/static/vendor/chartjs/chart.umd.js)
expect_file(complete app/static/vendor/fullcalendar/index.global.min.js)
expect_file(complete app/static/vendor/fullcalendar/it.global.min.js)
expect_file(complete app/static/css/site.css)
file(REMOVE_RECURSE ${WORK})
