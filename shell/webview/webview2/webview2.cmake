# The WebView2 views of the Windows program (the SDK: cmake/MolavestraWebView2.cmake).
# Built and linked here; no WebView2 runtime runs under Wine, so only the program's
# missing-runtime path is tested (shell/app).
include(MolavestraWebView2)
add_library(mv_webview_webview2 STATIC ${CMAKE_CURRENT_LIST_DIR}/webview2_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview2_view.cpp)
target_link_libraries(mv_webview_webview2 PUBLIC mv_webview_core mv_platform WebView2::Headers ole32 shlwapi)
target_compile_definitions(mv_webview_webview2 PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
molavestra_warnings(mv_webview_webview2)

molavestra_gtest(NAME webview_com_callback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/com_callback_win32_test.cpp
  LIBS mv_webview_webview2 LABELS sanitize)

# The webview's developer tools (F12, "Inspecter") are off in every build made for
# practices; a developer turns them on for a build of their own.
option(MOLAVESTRA_WEBVIEW_DEVTOOLS "WebView2 developer tools in the Windows program (never for practices)" OFF)
if(MOLAVESTRA_WEBVIEW_DEVTOOLS)
  target_compile_definitions(mv_webview_webview2 PRIVATE MOLAVESTRA_WEBVIEW_DEVTOOLS)
endif()
