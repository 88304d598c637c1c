# molavestra_gtest(NAME <area>_<what>_test SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...]
#                  [TIMEOUT s] [ENVIRONMENT ...] [LAUNCHER command...])
#
# One GoogleTest binary; each of its cases is a CTest test of its own, named
# <binary>.<Suite>.<Case>, so that `ctest -R '^server_'` runs one area and
# `ctest -R 'server_supervisor_test\.Supervision\.'` one suite. Labels used by scripts/test.sh:
#   sanitize  - pure C++ test that also runs in the ASan/UBSan build
#   port5051  - uses the server port; such tests never run at the same time
#   gui       - needs Xvfb and the window program
# LABELS, RESOURCE_LOCK, TIMEOUT and ENVIRONMENT apply to every case. LAUNCHER is a
# command that the binary runs under (e.g. xvfb-run), for its listing and its cases; in the
# Windows cross-build it runs Wine's runner (CMAKE_CROSSCOMPILING_EMULATOR) in turn.
#
# The cases are listed when ctest starts (PRE_TEST), not after each link, so that a
# build whose binaries cannot run on the build machine still configures and builds.
include(GoogleTest)

function(molavestra_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT;LAUNCHER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  molavestra_warnings(${T_NAME})
  if(T_LAUNCHER AND CMAKE_CROSSCOMPILING_EMULATOR)
    # In a cross-build the launcher starts the emulator, which runs the binary.
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER};${CMAKE_CROSSCOMPILING_EMULATOR}")
  elseif(T_LAUNCHER)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()

  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    EXTRA_ARGS --gtest_color=no
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_CASES)

  # The properties are set by a script of their own that runs after the listing:
  # gtest_discover_tests would split a list value (two labels, two variables) into
  # separate arguments.
  set(props "TIMEOUT [==[${T_TIMEOUT}]==]")
  foreach(prop LABELS RESOURCE_LOCK ENVIRONMENT)
    if(T_${prop})
      string(APPEND props " ${prop} [==[${T_${prop}}]==]")
    endif()
  endforeach()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_case_properties.cmake")
  file(WRITE "${props_file}"
    "if(${T_NAME}_CASES)\n"
    "  set_tests_properties(\${${T_NAME}_CASES} PROPERTIES ${props})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()
