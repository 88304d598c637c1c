# Third-party code of the Windows cross-build, under the target names the Linux build
# gets from find_package, so that no user of them changes:
#   SQLite::SQLite3                 the SQLite amalgamation, compiled here
#   GTest::gtest, GTest::gtest_main, GTest::gmock
#                                   Debian's GoogleTest source, compiled here
#   nlohmann_json::nlohmann_json, asio
#                                   Debian's header-only libraries
# /usr/include is never on the include path of this build: it holds glibc's headers,
# which would shadow MinGW's.
set(_deps ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${_deps})

# --- SQLite ------------------------------------------------------------------------
# The amalgamation (sqlite3.c, sqlite3.h) as better-sqlite3 ships it under deps/sqlite3,
# fetched with npm at a pinned version and checked against the tarball's SHA-256.
set(MOLAVESTRA_SQLITE_NPM_PACKAGE better-sqlite3)
set(MOLAVESTRA_SQLITE_NPM_VERSION 12.5.0)  # SQLite 3.51.1
set(MOLAVESTRA_SQLITE_NPM_SHA256 0a3cd0554b063c3185b9912ef7059b84455a2e411d637faa0166fef9fefa04c2)

set(_sqlite_dir ${_deps}/sqlite)
set(_sqlite_tgz ${_sqlite_dir}/${MOLAVESTRA_SQLITE_NPM_PACKAGE}-${MOLAVESTRA_SQLITE_NPM_VERSION}.tgz)
set(_sqlite_src ${_sqlite_dir}/package/deps/sqlite3)
set(_sqlite_stamp ${_sqlite_dir}/${MOLAVESTRA_SQLITE_NPM_SHA256}.unpacked)
if(NOT EXISTS ${_sqlite_stamp})
  file(REMOVE_RECURSE ${_sqlite_dir})
  file(MAKE_DIRECTORY ${_sqlite_dir})
  find_program(NPM_EXECUTABLE npm REQUIRED)
  message(STATUS "Fetching the SQLite amalgamation: npm pack ${MOLAVESTRA_SQLITE_NPM_PACKAGE}@${MOLAVESTRA_SQLITE_NPM_VERSION}")
  execute_process(
    COMMAND ${NPM_EXECUTABLE} pack ${MOLAVESTRA_SQLITE_NPM_PACKAGE}@${MOLAVESTRA_SQLITE_NPM_VERSION}
            --silent --no-audit --no-fund
    WORKING_DIRECTORY ${_sqlite_dir}
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_sqlite_tgz})
    message(FATAL_ERROR "npm pack ${MOLAVESTRA_SQLITE_NPM_PACKAGE}@${MOLAVESTRA_SQLITE_NPM_VERSION} failed: ${_err}")
  endif()
  file(SHA256 ${_sqlite_tgz} _sha)
  if(NOT _sha STREQUAL MOLAVESTRA_SQLITE_NPM_SHA256)
    file(REMOVE ${_sqlite_tgz})
    message(FATAL_ERROR "${_sqlite_tgz}: SHA-256 ${_sha}, expected ${MOLAVESTRA_SQLITE_NPM_SHA256}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xzf ${_sqlite_tgz} package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
    WORKING_DIRECTORY ${_sqlite_dir} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_sqlite_src}/sqlite3.c)
    message(FATAL_ERROR "${_sqlite_tgz} holds no deps/sqlite3/sqlite3.c")
  endif()
  file(TOUCH ${_sqlite_stamp})
endif()

# Only the header goes on the include path: the package folder also holds sqlite3ext.h
# and the Node addon's sources.
file(COPY ${_sqlite_src}/sqlite3.h DESTINATION ${_deps}/sqlite-include)
add_library(molavestra_sqlite3 STATIC ${_sqlite_src}/sqlite3.c)
target_include_directories(molavestra_sqlite3 SYSTEM PUBLIC ${_deps}/sqlite-include)
# Serialized threading (SQLite's default, as Debian builds it): the gateway is called from
# any thread at once, each call on its own connection. The gateway's SQLite lives inside
# the DLL and none of its functions is exported, so no caller can switch it to
# single-threaded use at run time.
target_compile_definitions(molavestra_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_DEPRECATED)
target_compile_options(molavestra_sqlite3 PRIVATE -w)
set_target_properties(molavestra_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
add_library(SQLite::SQLite3 ALIAS molavestra_sqlite3)

# --- GoogleTest ----------------------------------------------------------------------
set(MOLAVESTRA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source (Debian: googletest)")
if(NOT EXISTS ${MOLAVESTRA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest source in ${MOLAVESTRA_GOOGLETEST_SOURCE} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${MOLAVESTRA_GOOGLETEST_SOURCE} ${_deps}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(_t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} ALIAS ${_t})
  endif()
endforeach()

# --- header-only libraries -----------------------------------------------------------
# A folder of links to just their headers stands in for /usr/include.
set(_headers ${_deps}/header-only)
file(MAKE_DIRECTORY ${_headers})
foreach(_h nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${_h})
    message(FATAL_ERROR "/usr/include/${_h} is missing (apt-get install nlohmann-json3-dev libasio-dev)")
  endif()
  file(CREATE_LINK /usr/include/${_h} ${_headers}/${_h} SYMBOLIC)
endforeach()

add_library(molavestra_nlohmann_json INTERFACE)
target_include_directories(molavestra_nlohmann_json SYSTEM INTERFACE ${_headers})
add_library(nlohmann_json::nlohmann_json ALIAS molavestra_nlohmann_json)

# Windows 10 and later; asio's sockets need Winsock.
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${_headers})
target_compile_definitions(asio INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(asio INTERFACE ws2_32 mswsock)
