# The fleet view: the files in src/korvane/web become a generated source of
# the admin library (see embed_web.cmake), rebuilt whenever one changes.
# The kinds it serves only, so that an editor's swap or backup files in the
# folder never reach the binary.
set(web ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane/web)
file(GLOB KORVANE_WEB_FILES CONFIGURE_DEPENDS ${web}/*.html ${web}/*.js ${web}/*.css ${web}/*.svg)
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

# The browser tests (tests/browser): headless Chromium driven by
# puppeteer-core against the built binary, one CTest test per file, after
# one that installs the pinned npm packages. Registered at the end of the
# configuration, once the binary and the tests are defined.
function(korvane_browser_tests)
  if(NOT KORVANE_TESTS OR NOT TARGET korvane)
    return()
  endif()
  find_program(KORVANE_NODE node)
  find_program(KORVANE_NPM npm)
  if(NOT KORVANE_NODE OR NOT KORVANE_NPM)
    message(STATUS "Browser tests: node or npm not found (scripts/install-deps.sh installs them); not registered")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser)
  add_test(NAME browser.install COMMAND bash ${dir}/run.sh --install-only)
  set_tests_properties(browser.install PROPERTIES FIXTURES_SETUP korvane_browser LABELS browser TIMEOUT 600)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.test.mjs)
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name "${name}")
    add_test(NAME browser.${name} COMMAND bash ${dir}/run.sh ${file})
    set_tests_properties(browser.${name} PROPERTIES
      FIXTURES_REQUIRED korvane_browser LABELS browser TIMEOUT 600
      ENVIRONMENT "KORVANE_BIN=$<TARGET_FILE:korvane>;KORVANE_BROWSER_OUT=${CMAKE_BINARY_DIR}/browser")
  endforeach()
endfunction()
cmake_language(DEFER CALL korvane_browser_tests)
