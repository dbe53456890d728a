# Writes OUTPUT, a C++ source holding the page's files (from SOURCE_DIR) as constant bytes, so
# that marlune-server serves them without reading a file. The style sheet and the script get a
# version, the start of their SHA-256, which index.html names them by ("/page.js?v=..."), so
# that a browser may keep them until the page names another.
#
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -P embed.cmake

# Path, file and media type of each asset, all UTF-8 text; index.html last, as it names the
# others' versions.
set(assets
  "/page.css|page.css|text/css"
  "/page.js|page.js|text/javascript"
  "/|index.html|text/html")

file(READ "${SOURCE_DIR}/index.html" index)
set(records "")
set(arrays "")
set(number 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 path)
  list(GET fields 1 file)
  list(GET fields 2 type)
  if(file STREQUAL "index.html")
    set(text "${index}")
    set(version "")
  else()
    file(READ "${SOURCE_DIR}/${file}" text)
    string(SHA256 hash "${text}")
    string(SUBSTRING "${hash}" 0 16 version)
    string(FIND "${index}" "\"${path}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "index.html does not name ${path}")
    endif()
    string(REPLACE "\"${path}\"" "\"${path}?v=${version}\"" index "${index}")
  endif()
  string(HEX "${text}" hex)
  string(LENGTH "${text}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kAsset${number}[] = {${bytes}};\n")
  string(APPEND records
    "    {\"${path}\", \"${type}; charset=utf-8\", \"${version}\", {kAsset${number}, ${size}}},\n")
  math(EXPR number "${number} + 1")
endforeach()

file(WRITE "${OUTPUT}.new"
"// Generated from src/server/page by embed.cmake; do not edit.
#include \"server/page/page_assets.hpp\"

#include <array>

namespace marlune::server {

namespace {

${arrays}
constexpr std::array<PageAsset, ${number}> kAssets = {{
${records}}};

}  // namespace

std::span<const PageAsset> page_assets() { return kAssets; }

}  // namespace marlune::server
")
# Replaced only when changed, so that an unchanged page compiles nothing again.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
