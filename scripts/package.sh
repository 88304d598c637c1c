#!/usr/bin/env bash
# Builds the Debian packages of MolavestraViza into build-package/ from a clean
# configure (RelWithDebInfo with Debian's hardening flags, GUI on):
#   build-package/molavestra-viza_<version>_<arch>.deb
#   build-package/molavestra-viza-demo_<version>_all.deb
# Installs what is missing first (scripts/deps.sh).
#
# A vendor's own practice application and server in place of the demo (docs/packaging.md):
#   scripts/package.sh --application <htdocs folder> --server <bin folder>
# makes build-package/molavestra-viza-cabinet_<version>_<arch>.deb in place of the demo
# package. A folder missing what the program relies on (htdocs: login.php,
# app/db/molavestra.db; bin: frankenphp, Caddyfile, php.ini) is refused with the list.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-package

application= server=
while (($#)); do
  case $1 in
    --application | --server)
      if (($# < 2)) || [[ ! -e $2 ]]; then
        echo "[package] $1 needs an existing folder" >&2
        exit 2
      fi
      if [[ $1 == --application ]]; then application=$(realpath "$2"); else server=$(realpath "$2"); fi
      shift 2 ;;
    *)
      echo "usage: scripts/package.sh [--application <htdocs folder>] [--server <bin folder>]" >&2
      exit 2 ;;
  esac
done
if [[ -n $application || -n $server ]]; then
  cmake -DAPPLICATION="$application" -DSERVER="$server" -DSYSTEM=Linux -P packaging/vendor_folders.cmake
fi

scripts/deps.sh

rm -rf "$out"
# Debian's own compiler and linker flags (fortify, stack protector, relro, now).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# Only what the packages hold is built: no tests, no benchmarks.
cmake -S . -B "$out" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLAVESTRA_GUI=ON \
  -DMOLAVESTRA_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DMOLAVESTRA_VENDOR_APPLICATION="$application" -DMOLAVESTRA_VENDOR_SERVER="$server" >/dev/null
cmake --build "$out" -j "$(nproc)" --target molavestra-viza molavestra-ctl molavestra_corvane molavestra_demo_install
(cd "$out" && cpack -G DEB >/dev/null)
ls -1 "$out"/*.deb
