# Windows test programs, built into bin/ beside the tests that start them:
#   mv_fake_tasklist.exe        tasklist read from Toolhelp32 (Wine's own lists nothing)
#   mv_fake_taskkill.exe        a taskkill that refuses, for the failure texts
#   mv_frankenphp_stand_in.exe  the server in the supervision and molavestra-ctl tests
# Their names are never frankenphp.exe: the bin folder search must not find them here.
foreach(program fake_tasklist fake_taskkill frankenphp_stand_in)
  add_executable(mv_${program} testing/win32/${program}.cpp)
  target_compile_definitions(mv_${program} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(mv_${program} PRIVATE shell32)
  molavestra_warnings(mv_${program})
endforeach()
target_link_libraries(mv_frankenphp_stand_in PRIVATE ws2_32)
add_custom_target(mv_win32_test_programs DEPENDS mv_fake_tasklist mv_fake_taskkill mv_frankenphp_stand_in)
target_include_directories(mv_platform_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/win32)

# Real processes under a name of its own: no shared port or program name.
molavestra_gtest(NAME platform_process_control_test SOURCES tests/process_control_win32_test.cpp
  LIBS mv_platform mv_platform_testing TIMEOUT 120)
target_compile_definitions(platform_process_control_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_dependencies(platform_process_control_test mv_win32_test_programs)
