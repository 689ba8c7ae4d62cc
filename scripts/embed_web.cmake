# Writes ${OUT}: the console's files under ${SRC} (web/) as byte arrays in the binary (each
# ends in a NUL that is not part of the file, so that an empty file is a valid array too).
# Every file but index.html is an asset served under "assets/HASH/", HASH being the first 16
# hex digits of the SHA-256 over the assets' names and bytes: a change to any asset gives every
# asset a new address, so they can be kept by browsers for good, and the modules keep
# importing each other by their plain relative names. index.html names the assets through the
# text @ASSETS@, which becomes "assets/HASH", and holds @PRELOAD@ where a modulepreload link to
# every script goes, so that the browser fetches all modules at once.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.")  # editors' hidden files
list(SORT files)
list(REMOVE_ITEM files index.html)

set(all "")
foreach(name ${files})
  file(SHA256 ${SRC}/${name} digest)
  string(APPEND all "${name} ${digest}\n")
endforeach()
string(SHA256 hash "${all}")
string(SUBSTRING ${hash} 0 16 hash)

# bytes(VAR FILE): the file's bytes as a C array initialiser, 16 a line.
function(bytes var path)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

# content_type(VAR NAME)
function(content_type var name)
  get_filename_component(ext ${name} LAST_EXT)
  set(utf8 "\\x3b charset=utf-8")
  if(ext STREQUAL ".html")
    set(type "text/html${utf8}")
  elseif(ext STREQUAL ".css")
    set(type "text/css${utf8}")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript${utf8}")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain${utf8}")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  set(${var} "${type}" PARENT_SCOPE)
endfunction()

set(preload "")
foreach(name ${files})
  if(name MATCHES "\\.js$")
    string(APPEND preload "<link rel=\"modulepreload\" href=\"assets/${hash}/${name}\">\n")
  endif()
endforeach()
file(READ ${SRC}/index.html index)
string(REPLACE "@PRELOAD@\n" "${preload}" index "${index}")
string(REPLACE "@ASSETS@" "assets/${hash}" index "${index}")
file(WRITE ${OUT}.index.html "${index}")

set(arrays "")
set(entries "")
set(i 0)
foreach(name index.html ${files})
  if(name STREQUAL "index.html")
    bytes(data ${OUT}.index.html)
  else()
    bytes(data ${SRC}/${name})
  endif()
  content_type(type ${name})
  string(APPEND arrays "const char kFile${i}[] = {\n    ${data}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", \"${type}\", {kFile${i}, sizeof kFile${i} - 1}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(REMOVE ${OUT}.index.html)

set(text "// Generated from web/ by scripts/embed_web.cmake; do not edit.
#include \"internal/handlers/web_files.h\"

namespace internal::handlers {
namespace {

${arrays}
const WebFile kFiles[] = {
${entries}};

}  // namespace

std::span<const WebFile> WebFiles() { return kFiles; }

std::string_view WebAssetsHash() { return \"${hash}\"; }

}  // namespace internal::handlers
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
