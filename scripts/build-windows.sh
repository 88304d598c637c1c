#!/usr/bin/env bash
# Cross-builds the Windows side of MolavestraViza into build-windows/: the write gateway
# molavestra_corvane.dll, the toolkit-free shell libraries and their tests (-DMOLAVESTRA_SHELL=OFF: the gateway alone),
# and the installer build-windows/MolavestraViza-<version>-setup.exe once the build has a
# molavestra-viza.exe to pack (or -DMOLAVESTRA_INSTALLER_PROGRAM=<file> names one).
# Installs what the build needs first, when missing: MinGW-w64 (the compilers), Wine (runs
# the tests), npm (fetches the SQLite amalgamation), GoogleTest's source, NSIS (makensis).
#
#   scripts/build-windows.sh [options] [-DOPTION=VALUE...]    extra options go to CMake
#
# Options for a vendor's installer (docs/packaging.md):
#   --application <htdocs folder>     the practice application, with its seed database
#                                     app/db/molavestra.db, in place of the demo's
#   --server <bin folder>             the server: frankenphp.exe, libwatcher-c.dll,
#                                     Caddyfile, php.ini (and the VC++ runtime DLLs)
#   --sign <certificate.pfx | cert.pem>  sign the programs, the DLL and the installer
#   --sign-key <key.pem>              the key of a PEM certificate
#   --sign-password-file <file>       the password of the certificate or key
#   --sign-timestamp <url>            a time-stamping server
#   --webview2-installer <file>       Microsoft's Evergreen Standalone Installer of the
#                                     WebView2 runtime, run by the installer when the
#                                     machine has no runtime
# A folder missing what the program relies on is refused, with the list of what is
# missing, before anything is built. Without these options: the demo, unsigned.
# Then: scripts/test.sh windows (the tests under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake_args=()
application= server= certificate= key= password_file= timestamp= webview2_installer=
# Each option's value made absolute: CMake runs in another folder.
absolute() {
  if [[ ! -e $1 ]]; then
    echo "[build-windows] $1 does not exist" >&2
    exit 2
  fi
  realpath "$1"
}
while (($#)); do
  case $1 in
    --application | --server | --sign | --sign-key | --sign-password-file | --sign-timestamp | --webview2-installer)
      if (($# < 2)); then
        echo "[build-windows] $1 needs a value" >&2
        exit 2
      fi ;;
  esac
  case $1 in
    --application) application=$(absolute "$2") ;;
    --server) server=$(absolute "$2") ;;
    --sign) certificate=$(absolute "$2") ;;
    --sign-key) key=$(absolute "$2") ;;
    --sign-password-file) password_file=$(absolute "$2") ;;
    --sign-timestamp) timestamp=$2 ;;
    --webview2-installer) webview2_installer=$(absolute "$2") ;;
    *) cmake_args+=("$1"); shift; continue ;;
  esac
  shift 2
done
# Given every time: an option left out goes back to its default (the demo, unsigned)
# rather than staying in CMake's cache from an earlier build.
cmake_args+=("-DMOLAVESTRA_VENDOR_APPLICATION=$application" "-DMOLAVESTRA_VENDOR_SERVER=$server"
  "-DMOLAVESTRA_SIGN_CERTIFICATE=$certificate" "-DMOLAVESTRA_SIGN_KEY=$key"
  "-DMOLAVESTRA_SIGN_PASSWORD_FILE=$password_file" "-DMOLAVESTRA_SIGN_TIMESTAMP=$timestamp"
  "-DMOLAVESTRA_WEBVIEW2_INSTALLER=$webview2_installer")
if [[ -n $application || -n $server ]]; then
  cmake -DAPPLICATION="$application" -DSERVER="$server" -DSYSTEM=Windows -P packaging/vendor_folders.cmake
fi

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
if ! command -v osslsigncode >/dev/null; then missing+=(osslsigncode); fi
if ((${#missing[@]})); then
  echo "[build-windows] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build-windows -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
cmake --build build-windows -j "$(nproc)"
ls -l build-windows/bin/molavestra_corvane.dll
# (The target list read whole: grep -q leaving early would break the pipe under pipefail.)
targets=$(cmake --build build-windows --target help)
if grep -qx '\.\.\. molavestra_installer' <<<"$targets"; then
  cmake --build build-windows --target molavestra_installer
  ls -l build-windows/MolavestraViza-*-setup.exe
fi
