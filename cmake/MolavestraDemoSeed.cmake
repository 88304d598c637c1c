# molavestra_demo_seed(<output>)
#
# The demo's seed database, built from demo/db/*.sql (read in name order) with the
# sqlite3 tool of the build machine, under a temporary name so that a failing script
# never leaves a half seed. Used by the demo installation and the Windows installer's
# staging; each gets its own copy (a rule's output serves targets of its own folder only).
function(molavestra_demo_seed output)
  find_program(MOLAVESTRA_SQLITE3 sqlite3 REQUIRED)
  file(GLOB sql CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/demo/db/*.sql)
  list(SORT sql)
  set(reads)
  foreach(script IN LISTS sql)
    list(APPEND reads ".read ${script}")
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${output}.tmp
    COMMAND ${MOLAVESTRA_SQLITE3} -bail ${output}.tmp ${reads}
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.tmp ${output}
    DEPENDS ${sql}
    COMMENT "Building the demo seed database"
    VERBATIM)
endfunction()
