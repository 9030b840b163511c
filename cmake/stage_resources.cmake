# Copies templates and static files into the staged resource folder, adds the
# front-end vendor files, and places app.yaml only when none is staged yet.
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
if(NOT EXISTS ${DST}/app/config/app.yaml AND EXISTS ${SRC}/resources/app/config/app.yaml)
  file(COPY ${SRC}/resources/app/config/app.yaml DESTINATION ${DST}/app/config)
endif()
# The second lookup path reaches the same file.
if(NOT EXISTS ${DST}/config)
  file(CREATE_LINK app/config ${DST}/config SYMBOLIC)
endif()
