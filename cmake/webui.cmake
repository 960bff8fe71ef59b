# The fleet view: the files in src/korvane/web become a generated source of
# the admin library (see embed_web.cmake), rebuilt whenever one changes.
file(GLOB KORVANE_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane/web/*)
string(REPLACE ";" "|" KORVANE_WEB_LIST "${KORVANE_WEB_FILES}")
set(KORVANE_WEB_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/web_files.cpp)
add_custom_command(
  OUTPUT ${KORVANE_WEB_SOURCE}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${KORVANE_WEB_SOURCE}" "-DFILES=${KORVANE_WEB_LIST}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_web.cmake
  DEPENDS ${KORVANE_WEB_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_web.cmake
  COMMENT "Embedding the fleet view"
  VERBATIM)
target_sources(korvane_admin PRIVATE ${KORVANE_WEB_SOURCE})
