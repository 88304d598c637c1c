# The Windows program under Wine. No WebView2 runtime exists there: the path tested is
# the one where it is missing. It shows a message box, so it needs the display of the
# Windows test stage.
molavestra_gtest(NAME app_missing_runtime_test SOURCES tests/missing_runtime_win32_test.cpp
  LIBS mv_platform_testing WebView2::Headers LABELS gui TIMEOUT 120)
target_include_directories(app_missing_runtime_test PRIVATE ${PROJECT_SOURCE_DIR}/shell)
target_compile_definitions(app_missing_runtime_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_dependencies(app_missing_runtime_test molavestra-viza)
