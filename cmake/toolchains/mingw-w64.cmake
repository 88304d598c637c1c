# Cross-building for 64-bit Windows on Debian with MinGW-w64 (scripts/build-windows.sh).
#
# The -posix compilers, because the code uses std::thread and std::mutex (the -win32 ones
# have no std::thread in GCC 12). Everything is linked statically, so that no MinGW
# runtime DLL (libstdc++, libgcc, winpthread) has to ship beside ours.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${MINGW_TRIPLET}-objdump)

# Only the MinGW sysroot: /usr/include and /usr/lib hold glibc headers and Linux libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --allow-multiple-definition: in C++23, GCC 12's <typeinfo> defines type_info::operator==
# inline, and MinGW's static libstdc++ defines it again, outside any COMDAT group, in the
# object that anything using typeid comparison (asio's services) pulls in. Both are the same
# function; the Linux build still reports every duplicate definition of our own.
set(_molavestra_link "-static -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_molavestra_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_molavestra_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_molavestra_link}")

# Windows programs built here run under Wine: tests (add_test, gtest discovery) go
# through this wrapper, which keeps its own Wine prefix in the build folder.
get_filename_component(_molavestra_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_molavestra_root}/scripts/wine-run.sh")
