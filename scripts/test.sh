#!/usr/bin/env bash
# Builds MolavestraViza and runs every test:
#   1. the full build (shell, gateway, demo) and all its CTest tests, the browser
#      tests of the embedded pages and the end-to-end runs under Xvfb included;
#   2. the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the write gateway's fuzz target for a bounded time;
#   4. the Debian packages: built, checked by lintian, installed, run end to end as
#      an ordinary user under Xvfb, then removed (packaging/tests/installed_e2e.sh);
#   5. the C and C++ sources checked against .clang-format (scripts/format.sh --check);
#   6. the Windows cross-build (scripts/build-windows.sh) and its tests under Wine.
# Installs what is missing first (scripts/deps.sh).
#
# With arguments, only a part of it:
#   scripts/test.sh --linux            everything but the Windows stage (steps 1 to 5)
#   scripts/test.sh windows            the Windows stage alone (step 6)
#   scripts/test.sh --quick            the full build and its tests (step 1 only)
#   scripts/test.sh server [storage]   one area (or several) of the full build: the CTest
#                                      tests whose names start with <area>_
#   scripts/test.sh gui                one label of the full build (gui, browser, port5051)
#   scripts/test.sh sanitize           the sanitizer build and its tests (step 2)
#   scripts/test.sh fuzz               the fuzz build and the fuzzer (step 3)
# Areas: gateway platform server storage diagnostic network commands ctl pages webview app
#        shell_e2e demo cmake. One case: cd build && ctest -R '^server_supervisor_test\.'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

areas=(gateway platform server storage diagnostic network commands ctl pages webview app shell_e2e demo cmake)
labels=(gui browser port5051)

usage() { sed -n '/^# With arguments/,/^#  *shell_e2e demo/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

# What to do: everything by default.
full=0 do_build=0 do_asan=0 do_fuzz=0 all_tests=0 do_windows=0
if (($# == 0)); then full=1 do_windows=1; fi
selected_areas=() selected_labels=()
for arg in "$@"; do
  case $arg in
    --linux) full=1 ;;
    windows) do_windows=1 ;;
    --quick) do_build=1 all_tests=1 ;;
    sanitize) do_asan=1 ;;
    fuzz) do_fuzz=1 ;;
    -h|--help) usage ;;
    *)
      if [[ " ${areas[*]} " == *" $arg "* ]]; then
        do_build=1 selected_areas+=("$arg")
      elif [[ " ${labels[*]} " == *" $arg "* ]]; then
        do_build=1 selected_labels+=("$arg")
      else
        echo "unknown area or label: $arg" >&2
        usage
      fi ;;
  esac
done
if ((full)); then do_build=1 do_asan=1 do_fuzz=1 all_tests=1; fi

scripts/deps.sh

step() { echo; echo "=== $* === (at ${SECONDS}s)"; }

status=0
if ((full)); then
  step "format"
  scripts/format.sh --check || status=1
fi

if ((do_build)); then
  step "build"
  # The options are stated, not left to the cache: a build/ once configured without the
  # GUI (or with a sanitizer) would otherwise silently drop tests from every later run.
  cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOLAVESTRA_GUI=ON -DMOLAVESTRA_SANITIZE=OFF -DMOLAVESTRA_FUZZ=OFF -DMOLAVESTRA_BENCH=ON >/dev/null
  cmake --build build -j "$jobs"
fi

if ((do_asan)); then
  step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMOLAVESTRA_SANITIZE=ON \
    -DMOLAVESTRA_GUI=OFF -DMOLAVESTRA_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
fi

if ((do_fuzz)); then
  step "build the fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOLAVESTRA_FUZZ=ON -DMOLAVESTRA_GUI=OFF -DMOLAVESTRA_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target molavestra_fuzz_targets
fi

# Tests that use port 5051 or start processes named frankenphp must never run beside
# another run's on this machine: the test runs hold the shared port lock (so do not run
# this script under that lock yourself: it would wait for itself).
port_lock=/tmp/molavestra-port5051.lock
# -o: the lock is held by flock itself, not inherited by the tests' children, so that a
# process a test leaves behind (an orphaned Xvfb) never keeps every later run waiting.
locked_ctest() { flock -o "$port_lock" ctest "$@"; }

if ((do_asan)); then
  step "sanitizer tests"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    locked_ctest -L sanitize --output-on-failure -j "$jobs") || status=1
fi

if ((do_fuzz)); then
  step "fuzzing"
  (cd build-fuzz && ctest -L fuzz --output-on-failure) || status=1
fi

for area in "${selected_areas[@]}"; do
  step "tests: $area"
  (cd build && locked_ctest -R "^${area}_" --no-tests=error --output-on-failure -j "$jobs") || status=1
done
for label in "${selected_labels[@]}"; do
  step "tests: label $label"
  (cd build && locked_ctest -L "^${label}\$" --no-tests=error --output-on-failure -j "$jobs") || status=1
done

# The Debian packages as a practice gets them: built from a clean configure, checked
# by lintian (no error), then installed, used by an ordinary user and removed.
if ((full)); then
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
fi

# The full suite last of the Linux part: its closing line is the summary of that part.
linux_status=$status
if ((all_tests)); then
  step "tests"
  (cd build && locked_ctest --output-on-failure -j "$jobs") || linux_status=1
fi

# Windows: the cross-build, then its tests under Wine (scripts/wine-run.sh runs each
# program) on one persistent, warmed-up wineserver of the build's own Wine prefix. Wine
# needs a display for windows and the notification area, and a wineserver started
# without one cannot make windows later: the server, the tests and its stop all run
# inside one xvfb-run.
windows_status=0
if ((do_windows)); then
  step "Windows: cross-build"
  if scripts/build-windows.sh; then
    step "Windows: tests under Wine"
    export jobs port_lock
    xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
      status=0
      if scripts/wine-run.sh --start; then
        flock -o "$port_lock" ctest --test-dir build-windows --output-on-failure -j "$jobs" || status=1
      else
        status=1
      fi
      scripts/wine-run.sh --stop
      exit $status' || windows_status=1
  else
    windows_status=1
  fi
  if ((all_tests)); then
    step "summary"
    echo "Linux: $( ((linux_status)) && echo FAILED || echo passed ), Windows: $( ((windows_status)) && echo FAILED || echo passed )"
  fi
fi

exit $((linux_status || windows_status))
