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
if(EXISTS ${SRC}/node_modules/bootstrap/dist)
  file(COPY ${SRC}/node_modules/bootstrap/dist/css ${SRC}/node_modules/bootstrap/dist/js
       DESTINATION ${DST}/app/static/vendor/bootstrap)
endif()
if(EXISTS ${SRC}/node_modules/chart.js/dist/chart.umd.js)
  file(COPY ${SRC}/node_modules/chart.js/dist/chart.umd.js DESTINATION ${DST}/app/static/vendor/chartjs)
endif()
if(EXISTS ${SRC}/resources/app/config/app.yaml)
  file(COPY ${SRC}/resources/app/config/app.yaml DESTINATION ${DST}/app/config)
endif()
# The second lookup path reaches the same file.
if(NOT EXISTS ${DST}/config)
  file(CREATE_LINK app/config ${DST}/config SYMBOLIC)
endif()
