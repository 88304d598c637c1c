# The Windows program under Wine. No WebView2 runtime exists there: the path tested is
# the one where it is missing. It shows a message box, so it needs the display of the
# Windows test stage; it claims the program's single instance, as the road below does.
molavestra_gtest(NAME app_missing_runtime_test SOURCES tests/missing_runtime_win32_test.cpp
  LIBS mv_platform_testing WebView2::Headers LABELS gui TIMEOUT 120 RESOURCE_LOCK win32_gui)
target_include_directories(app_missing_runtime_test PRIVATE ${PROJECT_SOURCE_DIR}/shell)
target_compile_definitions(app_missing_runtime_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_dependencies(app_missing_runtime_test molavestra-viza)

# The whole program with its recording views: launch, server, second launch, "Quitter"
# from the tray, backup. It serves port 5051 through the frankenphp.exe stand-in.
molavestra_gtest(NAME app_road_test SOURCES tests/road_win32_test.cpp
  LIBS mv_platform mv_platform_testing SQLite::SQLite3 ws2_32 user32
  LABELS gui port5051 TIMEOUT 300 RESOURCE_LOCK port5051 win32_gui)
target_include_directories(app_road_test PRIVATE ${PROJECT_SOURCE_DIR}/shell)
target_compile_definitions(app_road_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(app_road_test PRIVATE -Wno-old-style-cast)
add_dependencies(app_road_test molavestra-viza mv_win32_test_programs)

# The window icons from the program's own .ico, carried by this test program too.
molavestra_gtest(NAME app_icons_test SOURCES tests/icons_win32_test.cpp ${MV_ICON_SOURCE}
  LIBS mv_webview_win32 LABELS gui TIMEOUT 120 RESOURCE_LOCK win32_gui)
target_include_directories(app_icons_test PRIVATE ${PROJECT_SOURCE_DIR}/shell)
target_compile_options(app_icons_test PRIVATE -Wno-old-style-cast)
molavestra_windows_resources(app_icons_test ICON ${MV_ICON_DIR}/molavestra-viza.ico DESCRIPTION "MolavestraViza icon test")
