#!/usr/bin/env bash
# Two PCs of one practice, simulated on loopback, each a desktop program under an Xvfb
# of its own: the main PC (the demo installation, its network side on 127.0.0.2) and a
# workstation (its own data root, HOME and session bus). The workstation shows the main
# PC's application over TLS, logs in, adds a patient that the main PC's application then
# shows, and downloads an invoice into its own Downloads; it starts no server and keeps
# no base. A workstation with a wrong fingerprint shows the certificate message and
# never the application. When the main PC quits, the workstation says "PC principal
# injoignable"; its "Quitter" just ends it.
#
#   e2e_workstation.sh <molavestra-viza of the demo installation> <molavestra-ctl>
# Uses port 5051 (run under its lock); writes only into a temporary folder.
set -euo pipefail
program=$(readlink -f "$1")
ctl=$(readlink -f "$2")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=lib/desktop_session.sh
source "$here/lib/desktop_session.sh"

tmp=$(mktemp -d /tmp/molavestra-e2e-poste.XXXXXX)
mkdir -p "$tmp/bin"
log=$tmp/programs.log
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
address=https://127.0.0.2:$port/
address_re="https://127\\.0\\.0\\.2:$port/"
bus_pids=()
program_pids=()

# No PDF reader here: a stand-in default application records what it was given.
cat >"$tmp/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$tmp/opened.txt"
SH
chmod +x "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# One PC: its data root, its HOME, its events file and its display.
pc_env() { # <name>
  echo "PROGRAMDATA=$tmp/$1/programdata HOME=$tmp/$1/home USERPROFILE=$tmp/$1/home"
}
root_of() { echo "$tmp/$1/programdata/MolavestraViza"; }

finish() {
  local status=$? pid
  for pid in "${program_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${bus_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  desktop_kill_servers_of "$(root_of main)"
  desktop_stop
  if ((status != 0 || failures != 0)); then
    echo "--- programs' log ---" >&2
    tail -n 60 "$log" >&2 2>/dev/null || true
    echo "--- events ---" >&2
    grep -v '^text ' "$tmp"/*/events.log >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT

step() { echo "== $*"; }

# new_pc <name>: its folders and an Xvfb with a tray host; DISPLAY_<name> holds the display.
new_pc() {
  mkdir -p "$tmp/$1/programdata" "$tmp/$1/home"
  : >"$tmp/$1/events.log"
  desktop_start_x "$tmp/$1"
  desktop_start_tray "$tmp/$1"
  printf -v "DISPLAY_$1" '%s' "$DISPLAY"
}

# on <name> <command...>: runs a command on that PC's display and with its folders.
on() {
  local name=$1 display_var="DISPLAY_$1"
  shift
  # shellcheck disable=SC2046
  env $(pc_env "$name") DISPLAY="${!display_var}" "$@"
}

ctl_on() { # <name> <ctl arguments...>
  local name=$1
  shift
  on "$name" env MOLAVESTRA_BIN_DIR="$(dirname "$program")/bin" "$ctl" "$@"
}

# launch <name> [bus address]: the program on that PC; PID_<name> holds its id.
launch() {
  local name=$1 bus=${2:-unix:path=$tmp/$1/no-bus}
  on "$name" env MOLAVESTRA_TEST_EVENTS="$tmp/$name/events.log" DBUS_SESSION_BUS_ADDRESS="$bus" NO_AT_BRIDGE=1 \
    "$program" >>"$log" 2>&1 &
  printf -v "PID_$name" '%s' "$!"
  program_pids+=($!)
}

events_of() { echo "$tmp/$1/events.log"; }
count() { desktop_event_count "$(events_of "$1")"; }
wait_line() { # <name> <from> <regex> [seconds]
  desktop_wait_new_event "$(events_of "$1")" "$2" "$3" "${4:-40}" >/dev/null
}
page_text() { # <name> <window>
  desktop_page_text "$(events_of "$1")" 0 "$2"
}
key_to_page() { # <name> <key> <regex of the page>
  local from
  from=$(count "$1")
  on "$1" bash -c "source '$here/lib/desktop_session.sh'; desktop_focus_main; xdotool key --clearmodifiers $2"
  wait_line "$1" "$from" "^page-loaded main $3"
}
type_on() { # <name> <xdotool arguments...>
  local name=$1
  shift
  on "$name" xdotool "$@"
}
focus_main() {
  on "$1" bash -c "source '$here/lib/desktop_session.sh'; desktop_focus_main"
}
log_in() { # <name> <regex of the application's address>
  local from
  from=$(count "$1")
  focus_main "$1"
  sleep 0.5
  type_on "$1" type --delay 20 'dr.martin'
  type_on "$1" key Tab
  type_on "$1" type --delay 20 'molavestra2026'
  type_on "$1" key Return
  wait_line "$1" "$from" "^page-loaded main $2index\\.php"
}
quit_from_tray() { # <name>
  on "$1" bash -c "source '$here/lib/desktop_session.sh'; desktop_quit_from_tray '$(events_of "$1")'" ||
    fail "$1: Quitter from the tray did not end the program"
}
server_of() { # <root>: the server processes of that data root
  local pid
  for pid in $(pgrep -x frankenphp 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "MOLAVESTRA_LOG_DIR=$1/logs" && echo "$pid"
  done
  return 0
}

# A private session bus for a workstation; its address in BUS.
session_bus() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  bus_pids+=("$(sed -n 2p <<<"$out")")
  BUS=$(sed -n 1p <<<"$out")
}

# The program uses any server that already answers on 5051: this run needs its own.
desktop_wait_port_free || exit 1

step "the main PC shares the application on 127.0.0.2:$port"
new_pc main
ctl_on main reseau activer --adresse 127.0.0.2 --port "$port" >/dev/null
launch main
wait_line main 0 '^page-loaded main http://127\.0\.0\.1:5051/login\.php' 90
fingerprint=
for _ in $(seq 150); do
  state=$(ctl_on main reseau 2>/dev/null || true)
  fingerprint=$(python3 -c 'import json,sys; s = json.loads(sys.argv[1]); print(s["empreinte"] if s.get("repond") and s.get("empreinte") else "")' "$state" 2>/dev/null || true)
  [[ -n $fingerprint ]] && break
  sleep 0.2
done
[[ -n $fingerprint ]] || { echo "the main PC's network side never answered: $state" >&2; exit 1; }

step "a PC with a wrong fingerprint never shows the application"
new_pc intrus
wrong=$(tr '0123456789ABCDEF' '123456789ABCDEF0' <<<"$fingerprint")
ctl_on intrus poste rejoindre "$address" "$wrong" >/dev/null
session_bus
launch intrus "$BUS"
wait_line intrus 0 '^page-loaded main molavestra://localhost/diagnostic\.html' 60 ||
  fail "no diagnostic page with a wrong fingerprint"
text=$(page_text intrus main || true)
[[ $text == *"Certificat refuse"* ]] || fail "no certificate message on the diagnostic page: $text"
grep -q "^page-loaded main https://" "$(events_of intrus)" && fail "the application was shown with a wrong fingerprint"
[[ -z $(server_of "$(root_of intrus)") && ! -e $(root_of intrus)/data/molavestra.db ]] ||
  fail "a workstation started a server or made a base"
quit_from_tray intrus

step "the workstation shows the main PC's application over TLS"
new_pc poste
ctl_on poste poste rejoindre "$address" "$fingerprint" >/dev/null
session_bus
launch poste "$BUS"
wait_line poste 0 "^page-loaded main ${address_re}login\\.php" 90
grep -q "^tls-allowed main 127.0.0.2$" "$(events_of poste)" || fail "the certificate was not decided by the program"
[[ -z $(server_of "$(root_of poste)") && ! -e $(root_of poste)/data/molavestra.db ]] ||
  fail "the workstation started a server or made a base"

step "log in and add a patient on the workstation"
log_in poste "$address_re"
key_to_page poste alt+p "${address_re}patients\\.php"
key_to_page poste alt+n "${address_re}patient_form\\.php"
from=$(count poste)
sleep 0.3
type_on poste type --delay 20 'Vasseur'
type_on poste key Tab
type_on poste type --delay 20 'Ondine'
type_on poste key Return
wait_line poste "$from" "^page-loaded main ${address_re}patient\\.php\\?id=[0-9]+"
text=$(page_text poste main)
[[ $text == *"Patient Ondine Vasseur enregistr"* ]] || fail "confirmation text: $text"

step "the main PC's application shows that patient"
log_in main 'http://127\.0\.0\.1:5051/'
key_to_page main alt+p 'http://127\.0\.0\.1:5051/patients\.php'
text=$(page_text main main)
[[ $text == *Vasseur*Ondine* ]] || fail "patients list of the main PC: $text"

step "an invoice downloaded on the workstation goes to its own Downloads"
key_to_page poste alt+f "${address_re}factures\\.php"
from=$(count poste)
focus_main poste
type_on poste key --clearmodifiers alt+d
if line=$(desktop_wait_new_event "$(events_of poste)" "$from" '^download-(finished|failed) ' 30); then
  saved=${line#download-finished }
  [[ $line == download-finished* ]] || fail "download failed: $line"
  [[ $saved == "$tmp/poste/home/Downloads/facture-"*.pdf ]] || fail "saved as $saved"
  [[ -f $saved && $(head -c 5 "$saved") == "%PDF-" ]] || fail "not a PDF: $saved"
else
  fail "no download"
fi

step "the main PC quits: the workstation says it cannot reach it"
quit_from_tray main
[[ -z $(server_of "$(root_of main)") ]] || fail "the main PC's server still runs"
from=$(count poste)
key_to_page poste alt+p 'molavestra://localhost/diagnostic\.html' || fail "no diagnostic page after the main PC quit"
text=
for _ in $(seq 20); do
  text=$(page_text poste main || true)
  [[ $text == *"PC principal injoignable"* ]] && break
  sleep 0.5
done
[[ $text == *"PC principal injoignable"* ]] || fail "diagnostic text: $text"

step "Quitter on the workstation just ends it"
quit_from_tray poste
[[ ! -e $(root_of poste)/backups ]] || fail "the workstation made a backup"

((failures == 0)) || exit 1
echo "workstation end to end: OK"
