#!/usr/bin/env bash
# Builds the Debian packages of MolavestraViza into build-package/ from a clean
# configure (RelWithDebInfo with Debian's hardening flags, GUI on):
#   build-package/molavestra-viza_<version>_<arch>.deb
#   build-package/molavestra-viza-demo_<version>_all.deb
# Installs what is missing first (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-package

scripts/deps.sh

rm -rf "$out"
# Debian's own compiler and linker flags (fortify, stack protector, relro, now).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# Only what the packages hold is built: no tests, no benchmarks.
cmake -S . -B "$out" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLAVESTRA_GUI=ON \
  -DMOLAVESTRA_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target molavestra-viza molavestra-ctl molavestra_corvane molavestra_demo_install
(cd "$out" && cpack -G DEB >/dev/null)
ls -1 "$out"/*.deb
