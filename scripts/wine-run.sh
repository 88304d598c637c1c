#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine: the CROSSCOMPILING_EMULATOR of
# build-windows/ (cmake/toolchains/mingw-w64.cmake), so CTest runs tests and lists
# GoogleTest cases through it.
#
#   scripts/wine-run.sh program.exe [arguments...]
#   scripts/wine-run.sh --start     before a series of runs: a persistent, warmed-up wineserver
#   scripts/wine-run.sh --stop      after it
#
# The Wine prefix is the build's own (build-windows/wine-prefix, or $MOLAVESTRA_WINEPREFIX),
# made on first use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${MOLAVESTRA_WINEPREFIX:-$root/build-windows/wine-prefix}
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompt when the prefix is made: nothing here needs them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Debian's `wine` wrapper warns on every run when the 32-bit Wine is missing; our
# programs are 64-bit, so call wine64 itself.
wine=$(command -v wine64 || true)
if [[ -z $wine && -x /usr/lib/wine/wine64 ]]; then wine=/usr/lib/wine/wine64; fi
wine=${wine:-wine}

if [[ ${1:-} == --stop ]]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

# The stamp names what the prefix holds: a prefix made before a setting was added is
# brought up to date once.
ready=$WINEPREFIX/.molavestra-ready-unmanaged
if [[ ! -f $ready ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Tests run in parallel: one of them makes the prefix, the others wait for it.
  (
    flock 9
    if [[ ! -f $ready ]]; then
      "$wine" wineboot -i >/dev/null 2>&1
      # Windows that no X window manager manages: with none running (Xvfb), Wine
      # otherwise waits 2 s for one at every hide and every destroy of a window.
      "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

case ${1:-} in
  "")
    echo "usage: $0 program.exe [arguments...] | --start | --stop" >&2
    exit 2 ;;
  --start)
    # One persistent wineserver for a series of runs, warmed up by a first program:
    # without it a run may meet a server that is just quitting, or wait a minute.
    # A server left by an interrupted series (persistent, so it never ends by itself)
    # or by the prefix's making goes first: this prefix is the build's own.
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p
    "$wine" cmd /c exit
    exit 0 ;;
esac

# A console program's text-mode stdout ends lines with CR LF; CTest reads the GoogleTest
# case listing line by line and would keep the CR in suite names.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then
    "$wine" "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
# The output goes through files, never straight to the caller: processes that Wine or the
# program start and that outlive it (explorer.exe for the desktop when a window is first
# made, a server a test leaves running for the next one) inherit the program's Unix
# output, and would hold the caller's pipe open long after the program ended: CTest waits
# for that pipe to close, and the test times out.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine" "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
