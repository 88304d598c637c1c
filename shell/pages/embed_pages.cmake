# Writes a C++ source holding the bytes of the embedded pages.
# Called at build time: cmake -DOUTPUT=<file.cpp> -DENTRIES=<key>=<path>|<key>=<path>... -P embed_pages.cmake
# Entries must come sorted by key (find_page searches them by halves).

string(REPLACE "|" ";" entries "${ENTRIES}")

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} key)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)

  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html" OR ext STREQUAL ".htm")
    set(mime "text/html")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript")
  elseif(ext STREQUAL ".css")
    set(mime "text/css")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  else()
    set(mime "application/octet-stream")
  endif()

  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes a line keeps the generated source readable in a diff tool.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal (no zero-length arrays) and the text NUL-terminated.
  string(APPEND arrays "// ${key}\nconstexpr unsigned char kFile${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND table "    {\"${key}\", \"${mime}\", std::span<const unsigned char>(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated at build time by embed_pages.cmake. Do not edit.\n#include \"pages/page_store.h\"\n\nnamespace molavestra {\nnamespace {\n\n${arrays}constexpr EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\nstd::span<const EmbeddedFile> embedded_pages() { return kFiles; }\n\n}  // namespace molavestra\n")

# Rewrite only on change, so that an unrelated rebuild does not recompile the store.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
