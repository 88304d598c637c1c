# cmake -DSHELL_DIR=<shell> -DLAYER_DIR=<shell/layer> -DALLOWED=<a|b|...> [-DSTAMP=<file>] -P check_layer_includes.cmake
#
# Fails when a file under LAYER_DIR includes "<folder>/..." (or <folder>/...) for a
# folder of SHELL_DIR that is not in ALLOWED. Includes of other libraries pass.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" allowed "${ALLOWED}")
get_filename_component(SHELL_DIR ${SHELL_DIR} ABSOLUTE)
get_filename_component(LAYER_DIR ${LAYER_DIR} ABSOLUTE)
file(GLOB_RECURSE files ${LAYER_DIR}/*.h ${LAYER_DIR}/*.hpp ${LAYER_DIR}/*.cpp)
list(SORT files)

set(wrong "")
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]([A-Za-z0-9_]+)/" ignored "${line}")
    set(folder ${CMAKE_MATCH_1})
    if(IS_DIRECTORY ${SHELL_DIR}/${folder} AND NOT folder IN_LIST allowed)
      file(RELATIVE_PATH shown ${SHELL_DIR} ${file})
      string(STRIP "${line}" line)
      list(APPEND wrong "  shell/${shown}: ${line}")
    endif()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n" wrong)
  string(REPLACE "|" ", " allowed_text "${ALLOWED}")
  message(FATAL_ERROR "Includes outside the layers this one builds on (${allowed_text}):\n${wrong}\n"
                      "State the dependency with molavestra_layer() in its CMakeLists.txt, or move the code.")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
