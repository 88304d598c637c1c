#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine: the CROSSCOMPILING_EMULATOR of
# build-windows/ (cmake/toolchains/mingw-w64.cmake), so CTest runs tests and lists
# GoogleTest cases through it.
#
# The Wine prefix is the build's own (build-windows/wine-prefix, or $MOLAVESTRA_WINEPREFIX),
# made on first use. Start `wineserver -p` for that prefix before many runs (scripts/test.sh
# does): a first program under a fresh wineserver can hang for a minute.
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

ready=$WINEPREFIX/.molavestra-ready
if [[ ! -f $ready ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Tests run in parallel: one of them makes the prefix, the others wait for it.
  (
    flock 9
    if [[ ! -f $ready ]]; then
      "$wine" wineboot -i >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

if (($# == 0)); then
  echo "usage: $0 program.exe [arguments...]" >&2
  exit 2
fi

# A console program's text-mode stdout ends lines with CR LF; CTest reads the GoogleTest
# case listing line by line and would keep the CR in suite names.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then
    "$wine" "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
exec "$wine" "$@"
