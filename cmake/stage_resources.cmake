# Copies templates, static files and the default app.yaml into the staged
# resource folder and adds the front-end vendor files. Nothing there is an
# installation's own: the program only reads this folder.
file(MAKE_DIRECTORY ${DST}/app/config ${DST}/app/templates ${DST}/app/static)
file(REMOVE_RECURSE ${DST}/app/templates ${DST}/app/static)
foreach(dir templates static)
  if(EXISTS ${SRC}/resources/app/${dir})
    file(COPY ${SRC}/resources/app/${dir} DESTINATION ${DST}/app)
  else()
    file(MAKE_DIRECTORY ${DST}/app/${dir})
  endif()
endforeach()
# Every page links Bootstrap, the dashboard Chart.js and the calendar page
# FullCalendar: without them the pages are unstyled and their menus dead,
# so a build without them is an error unless asked for (ALLOW_MISSING_VENDOR).
set(vendor_missing "")
foreach(f bootstrap/dist/css/bootstrap.min.css bootstrap/dist/js/bootstrap.bundle.min.js
          chart.js/dist/chart.umd.js fullcalendar/index.global.min.js
          @fullcalendar/core/locales/it.global.min.js)
  if(NOT EXISTS ${SRC}/node_modules/${f})
    list(APPEND vendor_missing node_modules/${f})
  endif()
endforeach()
if(vendor_missing)
  list(JOIN vendor_missing ", " missing_text)
  if(NOT ALLOW_MISSING_VENDOR)
    message(FATAL_ERROR "Front-end packages missing (${missing_text}): run `make deps` to install them, "
                        "or configure with -DNOVATRIO_ALLOW_MISSING_VENDOR=ON to build unstyled pages on purpose.")
  endif()
  message(WARNING "Building without the front-end packages (${missing_text}): pages are unstyled; "
                  "`make deps` installs them.")
endif()
if(EXISTS ${SRC}/node_modules/bootstrap/dist)
  file(COPY ${SRC}/node_modules/bootstrap/dist/css ${SRC}/node_modules/bootstrap/dist/js
       DESTINATION ${DST}/app/static/vendor/bootstrap)
endif()
if(EXISTS ${SRC}/node_modules/chart.js/dist/chart.umd.js)
  file(COPY ${SRC}/node_modules/chart.js/dist/chart.umd.js DESTINATION ${DST}/app/static/vendor/chartjs)
endif()
# The standard bundle (month, week and list views, its styles inside) and
# its Italian texts.
foreach(f fullcalendar/index.global.min.js fullcalendar/LICENSE.md @fullcalendar/core/locales/it.global.min.js)
  if(EXISTS ${SRC}/node_modules/${f})
    file(COPY ${SRC}/node_modules/${f} DESTINATION ${DST}/app/static/vendor/fullcalendar)
  endif()
endforeach()
if(EXISTS ${SRC}/resources/app/config/app.yaml)
  file(COPY ${SRC}/resources/app/config/app.yaml DESTINATION ${DST}/app/config)
endif()
# The second lookup path reaches the same file.
if(NOT EXISTS ${DST}/config)
  file(CREATE_LINK app/config ${DST}/config SYMBOLIC)
endif()
