# The WebView2 SDK for the Windows program: the NuGet package Microsoft.Web.WebView2 at a
# pinned version, fetched from the NuGet registry into the build folder and checked
# against its SHA-256. Used from it:
#   WebView2::Headers    WebView2.h (the COM interfaces as Microsoft generates them)
#   MOLAVESTRA_WEBVIEW2_LOADER_DLL
#                        WebView2Loader.dll (x64), shipped beside the program and loaded at
#                        run time: its import library and static library are MSVC's.
set(MOLAVESTRA_WEBVIEW2_VERSION 1.0.2903.40)
set(MOLAVESTRA_WEBVIEW2_SHA256 ef128016dd1e51c59178c827ed5b8aa3322c57afa8675d930f8109505542ad74)
set(MOLAVESTRA_NUGET_FLAT_CONTAINER https://api.nuget.org/v3-flatcontainer
    CACHE STRING "NuGet v3 package base address (flat container)")

set(_wv2_dir ${CMAKE_BINARY_DIR}/_deps/webview2)
set(_wv2_package ${_wv2_dir}/microsoft.web.webview2.${MOLAVESTRA_WEBVIEW2_VERSION}.nupkg)
set(_wv2_stamp ${_wv2_dir}/${MOLAVESTRA_WEBVIEW2_SHA256}.unpacked)
if(NOT EXISTS ${_wv2_stamp})
  file(REMOVE_RECURSE ${_wv2_dir})
  set(_url ${MOLAVESTRA_NUGET_FLAT_CONTAINER}/microsoft.web.webview2/${MOLAVESTRA_WEBVIEW2_VERSION}/microsoft.web.webview2.${MOLAVESTRA_WEBVIEW2_VERSION}.nupkg)
  message(STATUS "Fetching the WebView2 SDK: ${_url}")
  file(DOWNLOAD ${_url} ${_wv2_package} STATUS _status EXPECTED_HASH SHA256=${MOLAVESTRA_WEBVIEW2_SHA256} TLS_VERIFY ON)
  list(GET _status 0 _code)
  if(NOT _code EQUAL 0)
    file(REMOVE ${_wv2_package})
    message(FATAL_ERROR "Microsoft.Web.WebView2 ${MOLAVESTRA_WEBVIEW2_VERSION} could not be fetched: ${_status}")
  endif()
  # A .nupkg is a zip archive.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xf ${_wv2_package} --format=zip
            build/native/include/WebView2.h build/native/x64/WebView2Loader.dll LICENSE.txt
    WORKING_DIRECTORY ${_wv2_dir} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_wv2_dir}/build/native/include/WebView2.h)
    message(FATAL_ERROR "${_wv2_package} holds no build/native/include/WebView2.h")
  endif()
  file(TOUCH ${_wv2_stamp})
endif()

# The generated header includes "EventToken.h"; MinGW-w64 spells it eventtoken.h, and the
# file system here tells the two apart.
set(_wv2_compat ${_wv2_dir}/compat-include)
if(NOT EXISTS ${_wv2_compat}/EventToken.h)
  file(WRITE ${_wv2_compat}/EventToken.h "#include <eventtoken.h>\n")
endif()

add_library(molavestra_webview2_headers INTERFACE)
target_include_directories(molavestra_webview2_headers SYSTEM INTERFACE ${_wv2_dir}/build/native/include ${_wv2_compat})
# The generated header carries MSVC pragmas that GCC does not know.
target_compile_options(molavestra_webview2_headers INTERFACE -Wno-unknown-pragmas)
add_library(WebView2::Headers ALIAS molavestra_webview2_headers)
# Seen by every folder of the build (the program's and the installer's), not only this one.
set(MOLAVESTRA_WEBVIEW2_LOADER_DLL ${_wv2_dir}/build/native/x64/WebView2Loader.dll CACHE INTERNAL "")
set(MOLAVESTRA_WEBVIEW2_LICENSE ${_wv2_dir}/LICENSE.txt CACHE INTERNAL "")
