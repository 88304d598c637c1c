# cmake -DSTAGE=<folder> -DOUTPUT=<files.nsh> -P installer_files.cmake
#
# Writes the installer's file lists from the staged bin\ and htdocs\: one macro that
# installs every staged file and one that removes exactly those files and then their
# folders, deepest first, each only when empty. So the uninstaller never deletes a
# folder as a whole: what someone added inside the installation stays, and whatever
# folder the installation was put in (even the machine's data folder) loses only the
# files the installer put there.
cmake_minimum_required(VERSION 3.25)
if(NOT STAGE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSTAGE=<folder> -DOUTPUT=<file> -P installer_files.cmake")
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/*)
list(SORT entries)
set(files)
set(dirs)
foreach(entry IN LISTS entries)
  # Characters that NSIS reads as variables, quotes or wildcards in a File line.
  if(entry MATCHES "[$\"`*?]")
    message(FATAL_ERROR "installer: file name not supported: ${entry}")
  endif()
  if(IS_DIRECTORY ${STAGE}/${entry})
    list(APPEND dirs ${entry})
  else()
    list(APPEND files ${entry})
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "installer: nothing staged in ${STAGE}")
endif()

set(install "!macro MV_INSTALL_FILES\n")
set(current "<none>")
foreach(file IN LISTS files)
  get_filename_component(dir ${file} DIRECTORY)
  if(NOT "${dir}" STREQUAL "${current}")
    string(REPLACE "/" "\\" win_dir "${dir}")
    string(APPEND install "  SetOutPath \"$INSTDIR\\${win_dir}\"\n")
    set(current "${dir}")
  endif()
  string(APPEND install "  File \"${STAGE}/${file}\"\n")
endforeach()
# Staged folders that hold no file are made too.
foreach(dir IN LISTS dirs)
  string(REPLACE "/" "\\" win_dir "${dir}")
  string(APPEND install "  CreateDirectory \"$INSTDIR\\${win_dir}\"\n")
endforeach()
string(APPEND install "!macroend\n")

set(uninstall "!macro MV_UNINSTALL_FILES\n")
foreach(file IN LISTS files)
  string(REPLACE "/" "\\" win_file "${file}")
  string(APPEND uninstall "  Delete \"$INSTDIR\\${win_file}\"\n")
endforeach()
# Reverse name order puts every folder before its parent.
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  string(REPLACE "/" "\\" win_dir "${dir}")
  string(APPEND uninstall "  RMDir \"$INSTDIR\\${win_dir}\"\n")
endforeach()
string(APPEND uninstall "!macroend\n")

list(LENGTH files count)
file(WRITE ${OUTPUT}.tmp "; Written by installer_files.cmake from ${STAGE}: ${count} files.\n${install}${uninstall}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
