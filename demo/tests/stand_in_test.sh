#!/usr/bin/env bash
# The server stand-in of the demo installation: started as the shell starts it
# (`frankenphp run -c Caddyfile` from the bin folder), it serves the application on
# 127.0.0.1:5051 and never hands out the application's internal folder (libraries,
# seed database), however the address is written. It preloads the write gateway's
# FFI declarations when the library loads, and still serves when it does not.
# Usage: stand_in_test.sh <demo-install folder>. Uses port 5051 (run under its lock).
set -euo pipefail
install=$1
log=$(mktemp)
broken=$(mktemp -d)
cleanup() {
  [[ -n ${server:-} ]] && kill -9 -- "-$server" 2>/dev/null || true
  pkill -9 -x frankenphp 2>/dev/null || true
  rm -rf "$log" "$broken"
}
trap cleanup EXIT

start() {  # start <bin folder>: the stand-in started there, as the shell does
  (cd "$1" && exec setsid ./frankenphp run -c Caddyfile >"$log" 2>&1) &
  server=$!
  disown
  for _ in $(seq 100); do
    curl -s -o /dev/null -m 1 http://127.0.0.1:5051/ && break
    sleep 0.1
  done
}
stop() {
  kill -9 -- "-$server" 2>/dev/null || true
  for _ in $(seq 100); do
    curl -s -o /dev/null -m 1 http://127.0.0.1:5051/ || break
    sleep 0.1
  done
}
preloaded() {  # the server's preloaded library, or nothing
  tr '\0' '\n' </proc/"$server"/cmdline | grep -q '^ffi.preload=.*/corvane_preload\.h$' || return 0
  tr '\0' '\n' </proc/"$server"/environ | sed -n 's/^MOLAVESTRA_CORVANE_PRELOADED=//p'
}

failures=0
check() {  # check <what> <got> <expected>
  if [[ $2 == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: '$2', expected '$3'"; failures=$((failures + 1)); fi
}

# A trial of the preload that passed is remembered in the server's temporary folder;
# a library that then cannot be loaded is tried again: served all the same, without
# preloading, and nothing remembered.
mkdir "$broken/bin" "$broken/tmp"
cp -r "$install/bin/." "$broken/bin/"
ln -s "$(readlink -f "$install/htdocs")" "$broken/htdocs"
export MOLAVESTRA_TMP_DIR=$broken/tmp
if [[ -f $install/bin/libmolavestra_corvane.so ]]; then
  start "$broken/bin"
  check "trial remembered" "$([[ -f $broken/tmp/frankenphp-preload.ok ]] && echo yes)" yes
  stop
  start "$broken/bin"
  check "preloaded on the remembered trial" "$(preloaded)" "$(readlink -f "$broken/bin")/libmolavestra_corvane.so"
  stop
fi
echo "not a library" >"$broken/bin/libmolavestra_corvane.so"
start "$broken/bin"
check "served with a broken library" "$(curl -s -o /dev/null -m 5 -w '%{http_code}' http://127.0.0.1:5051/assets/style.css)" 200
check "nothing preloaded with a broken library" "$(preloaded)" ""
check "nothing remembered with a broken library" "$([[ -e $broken/tmp/frankenphp-preload.ok ]] && echo yes)" ""
stop
unset MOLAVESTRA_TMP_DIR

start "$install/bin"
if [[ -f $install/bin/libmolavestra_corvane.so ]]; then
  check "gateway preloaded" "$(preloaded)" "$(readlink -f "$install/bin")/libmolavestra_corvane.so"
fi
expect() {  # expect <status> <path>
  local got
  got=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:5051$2")
  if [[ $got == "$1" ]]; then echo "ok   $1 $2"; else echo "FAIL $2: $got, expected $1"; failures=$((failures + 1)); fi
}
expect 200 /assets/style.css
expect 303 /
expect 404 /app/db/molavestra.db
expect 404 /app/lib/Corvane.php
expect 404 /app/
expect 404 /%61pp/db/molavestra.db
expect 404 //app/db/molavestra.db
expect 404 /./app/db/molavestra.db
expect 404 /assets/../app/db/molavestra.db
expect 404 /APP/../app/lib/Corvane.php?x=1
expect 404 /app%2Fdb/molavestra.db
expect 404 /%00
expect 404 /index.php%00.txt
# Only the names the application is served on are answered.
expect_host() {  # expect_host <status> <Host header>
  local got
  got=$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H "Host: $2" http://127.0.0.1:5051/login.php)
  if [[ $got == "$1" ]]; then echo "ok   $1 Host: $2"; else echo "FAIL Host: $2: $got, expected $1"; failures=$((failures + 1)); fi
}
expect_host 421 attaquant.example:5051
expect_host 421 127.0.0.1

if ((failures)); then
  echo "server output:"; cat "$log"
  exit 1
fi
echo "stand-in: all checks passed"
