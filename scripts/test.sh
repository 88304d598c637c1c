#!/usr/bin/env bash
# Builds MolavestraViza and runs every test:
#   1. the full build (shell, gateway, demo) and all its CTest tests, the browser
#      tests of the embedded pages and the end-to-end runs under Xvfb included;
#   2. the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the write gateway's fuzz target for a bounded time;
#   4. the Debian packages: built, checked by lintian, installed, run end to end as
#      an ordinary user under Xvfb, then removed (packaging/tests/installed_e2e.sh).
# Installs what is missing first (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/deps.sh

step() { echo; echo "=== $* ==="; }

step "build"
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMOLAVESTRA_SANITIZE=ON \
  -DMOLAVESTRA_GUI=OFF -DMOLAVESTRA_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

step "build the fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOLAVESTRA_FUZZ=ON -DMOLAVESTRA_GUI=OFF -DMOLAVESTRA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target molavestra_fuzz_targets

status=0
step "sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L sanitize --output-on-failure -j "$jobs") || status=1

step "fuzzing"
(cd build-fuzz && ctest -L fuzz --output-on-failure) || status=1

# The Debian packages as a practice gets them: built from a clean configure, checked
# by lintian (no error), then installed, used by an ordinary user and removed.
step "Debian packages"
if scripts/package.sh; then
  lintian --fail-on error build-package/*.deb || status=1
  packaged=0
  packaging/tests/installed_e2e.sh build-package || packaged=$?
  case $packaged in
    0) ;;
    77) echo "installed_e2e.sh skipped (needs root on a machine without MolavestraViza)" ;;
    *) status=1 ;;
  esac
else
  status=1
fi

# The full suite last: its closing line is the summary of the whole run.
step "tests"
(cd build && ctest --output-on-failure -j "$jobs") || status=1

exit $status
