# Turns the fleet view's files into one C++ source: each file's bytes, its
# name, its media type and a strong ETag made from its SHA-256, so the
# service serves them from memory and never reads a file at run time.
#
#   cmake -DOUT=<file.cpp> -DFILES=<a|b|...> -P embed_web.cmake
#
# Only the kinds listed below are taken; any other name stops the build, so
# nothing is served with a guessed type or under a name a URL cannot give.
cmake_minimum_required(VERSION 3.25)

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")

string(REPLACE "|" ";" FILES "${FILES}")
list(SORT FILES)
# CMake's regular expressions have no {n}: sixteen bytes spelt out.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
set(arrays "")
set(entries "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  if(NOT name MATCHES "^[a-z0-9][a-z0-9._-]*\\.(html|js|css|svg)$")
    message(FATAL_ERROR "web: ${name}: not a file the view may serve (lower-case .html, .js, .css or .svg)")
  endif()
  set(ext "${CMAKE_MATCH_1}")
  file(READ "${path}" hex HEX)
  file(SHA256 "${path}" sha)
  string(SUBSTRING "${sha}" 0 32 tag)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Sixteen bytes a line: "0x3c,0x21,...".
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}, ${size} bytes\nconstexpr unsigned char kFile${i}[] = {\n    ${bytes}0};\n\n")
  string(APPEND entries
         "    {\"${name}\", \"${types_${ext}}\", \"\\\"${tag}\\\"\",\n"
         "     std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated at build time from src/korvane/web by cmake/embed_web.cmake; do not edit.
#include <array>
#include <span>
#include <string_view>

#include \"korvane/webui.h\"

namespace korvane {
namespace {

${arrays}// Each array has one zero byte more than the file, so that no array is
// empty; the views leave it out.
const std::array<WebFile, ${i}> kFiles{{
${entries}}};

}  // namespace

std::span<const WebFile> webFiles() { return kFiles; }

}  // namespace korvane
")

# Rewritten only when it changes, so an unchanged view rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
