# Checks a vendor's own practice application and server folder before they are packed in
# place of the demo: what the program relies on must be there, or nothing is built.
#
#   cmake -DAPPLICATION=<htdocs folder> -DSERVER=<bin folder> -DSYSTEM=<Windows|Linux>
#         -P vendor_folders.cmake
#
# Either folder may be left out (the demo's stays). Fails with the list of what is
# missing; prints a warning for what only the diagnostic page would miss.
cmake_minimum_required(VERSION 3.25)

# The server the program starts, its configuration, and on Windows the file watcher
# FrankenPHP cannot start without; the application's entry page and its seed database,
# which the program copies into the data root on a first start.
set(required_Windows_server frankenphp.exe Caddyfile php.ini libwatcher-c.dll)
set(required_Linux_server frankenphp Caddyfile php.ini)
set(required_application login.php app/db/molavestra.db)
# PHP may otherwise load an older copy from System32 (the diagnostic warns of it).
set(advised_Windows_server VCRUNTIME140.dll VCRUNTIME140_1.dll MSVCP140.dll)
set(advised_Linux_server)

if(NOT SYSTEM MATCHES "^(Windows|Linux)$")
  message(FATAL_ERROR "vendor folders: SYSTEM must be Windows or Linux")
endif()

set(problems)
function(check_folder what folder required advised)
  if(NOT IS_DIRECTORY "${folder}")
    list(APPEND problems "${what} folder ${folder} does not exist")
    set(problems "${problems}" PARENT_SCOPE)
    return()
  endif()
  set(missing)
  foreach(name IN LISTS required)
    # A link or a folder in the place of a file is not that file.
    if(NOT EXISTS "${folder}/${name}" OR IS_DIRECTORY "${folder}/${name}" OR IS_SYMLINK "${folder}/${name}")
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " text)
    list(APPEND problems "${what} folder ${folder} lacks: ${text}")
  endif()
  set(absent)
  foreach(name IN LISTS advised)
    if(NOT EXISTS "${folder}/${name}")
      list(APPEND absent ${name})
    endif()
  endforeach()
  if(absent)
    list(JOIN absent ", " text)
    message(WARNING "${what} folder ${folder} has no ${text}: the program's diagnostic will warn of it")
  endif()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

if(DEFINED SERVER AND NOT SERVER STREQUAL "")
  check_folder("server" "${SERVER}" "${required_${SYSTEM}_server}" "${advised_${SYSTEM}_server}")
endif()
if(DEFINED APPLICATION AND NOT APPLICATION STREQUAL "")
  check_folder("application" "${APPLICATION}" "${required_application}" "")
endif()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "refused:\n  ${text}")
endif()
