# molavestra_layer(<target> [USES <layer>...])
#
# Declares the shell layer of the calling folder (shell/<layer>/) and the layers it
# builds on: <target> links mv_<layer> for each of them, and every source and header
# under the folder (tests included) may include headers of those layers and of its
# own, and of no other folder of shell/. A wrong include fails the build, so a layer
# cannot come to depend on webview/ or app/ without saying so here.
set(MV_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

function(molavestra_layer target)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  get_filename_component(layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(used IN LISTS L_USES)
    target_link_libraries(${target} PUBLIC mv_${used})
  endforeach()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(allowed ${layer} ${L_USES})
  list(JOIN allowed "|" allowed)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSHELL_DIR=${PROJECT_SOURCE_DIR}/shell -DLAYER_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            "-DALLOWED=${allowed}" -DSTAMP=${stamp} -P ${MV_LAYER_CHECK_SCRIPT}
    DEPENDS ${files} ${MV_LAYER_CHECK_SCRIPT}
    COMMENT "Checking the includes of shell/${layer}"
    VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()
