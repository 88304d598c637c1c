#!/usr/bin/env bash
# Cross-builds the Windows side of MolavestraViza into build-windows/: the write gateway
# molavestra_corvane.dll, the toolkit-free shell libraries and their tests (-DMOLAVESTRA_SHELL=OFF: the gateway alone),
# and the installer build-windows/MolavestraViza-<version>-setup.exe once the build has a
# molavestra-viza.exe to pack (or -DMOLAVESTRA_INSTALLER_PROGRAM=<file> names one).
# Installs what the build needs first, when missing: MinGW-w64 (the compilers), Wine (runs
# the tests), npm (fetches the SQLite amalgamation), GoogleTest's source, NSIS (makensis).
#
#   scripts/build-windows.sh [-DOPTION=VALUE...]    extra options go to CMake
# Then: scripts/test.sh windows (the tests under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

# sqlite3: the Linux-side read-back of gateway_utf8_path_wine_test. g++, pkg-config and
# libcairo2-dev: the icon drawer, a program of this machine run during the build. xvfb,
# xauth: the display that the window tests need under Wine (xvfb-run).
packages=(cmake mingw-w64 googletest nlohmann-json3-dev libasio-dev wine wine64 sqlite3 g++ pkg-config libcairo2-dev
  xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null; then missing+=(npm); fi
if ! command -v makensis >/dev/null; then missing+=(nsis); fi
if ((${#missing[@]})); then
  echo "[build-windows] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build-windows -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build-windows -j "$(nproc)"
ls -l build-windows/bin/molavestra_corvane.dll
# (The target list read whole: grep -q leaving early would break the pipe under pipefail.)
targets=$(cmake --build build-windows --target help)
if grep -qx '\.\.\. molavestra_installer' <<<"$targets"; then
  cmake --build build-windows --target molavestra_installer
  ls -l build-windows/MolavestraViza-*-setup.exe
fi
