#!/usr/bin/env bash
# The user's side of installed_e2e.sh, run as that ordinary user inside its own
# session bus (dbus-run-session): starts the installed program with the launch
# command of its desktop entry under Xvfb, waits until the splash page has handed
# over to the practice application, logs in, downloads an invoice into the user's
# Downloads, and quits through the tray's "Quitter".
#
#   installed_session.sh <run folder, writable by this user> [outsider]
# With "outsider" (a user outside the group "molavestra"): the splash page hands over
# to the diagnostic page, which says that the data folder cannot be written; then
# "Quitter".
set -euo pipefail
run=$1
mode=${2:-member}
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=../../demo/tests/lib/desktop_session.sh
source "$here/desktop_session.sh"

entry=/usr/share/applications/com.molavestra.viza.desktop
events=$run/events.log
log=$run/molavestra-viza.log
program_pid=

finish() {
  local status=$?
  if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  desktop_stop
  exit "$status"
}
trap finish EXIT

step() { echo "== [$(id -un)] $*"; }
wait_page() {
  desktop_wait_new_event "$events" "$1" "^page-loaded main http://127\\.0\\.0\\.1:5051/$2" "${3:-30}" >/dev/null
}
# settle: waits until no event has come for a second (at most 15 s). The splash page
# and the startup task both send the window to the login page: typing into the
# first of the two loads would be lost.
settle() {
  local count last_change=$SECONDS deadline=$((SECONDS + 15)) seen
  seen=$(desktop_event_count "$events")
  while ((SECONDS < deadline)); do
    sleep 0.25
    count=$(desktop_event_count "$events")
    if ((count != seen)); then
      seen=$count
      last_change=$SECONDS
    elif ((SECONDS - last_change >= 1)); then
      return 0
    fi
  done
}
key_to_page() {
  local from
  from=$(desktop_event_count "$events")
  desktop_focus_main
  xdotool key --clearmodifiers "$1"
  wait_page "$from" "$2"
}

# The program is single-instance on the session bus: keep the bus that
# dbus-run-session gave us (the helper drops it for tests without one).
bus=${DBUS_SESSION_BUS_ADDRESS:-}
desktop_start_x "$run"
[[ -n $bus ]] && export DBUS_SESSION_BUS_ADDRESS=$bus
desktop_start_tray "$run"

# The launch command of the desktop entry, without its field codes.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
read -r -a command <<<"$(sed -E 's/ ?%[fFuUick]//g' <<<"$exec_line")"
step "launch: ${command[*]}"
MOLAVESTRA_TEST_EVENTS=$events "${command[@]}" >"$log" 2>&1 &
program_pid=$!

if [[ $mode == outsider ]]; then
  step "the splash page hands over to the diagnostic page"
  desktop_wait_event "$events" '^page-loaded main molavestra://localhost/diagnostic\.html' 60 >/dev/null
  text=
  for _ in $(seq 20); do
    text=$(desktop_page_text "$events" "$program_pid" main)
    [[ $text == *"Impossible d'ecrire dans /var/lib/MolavestraViza/data"* ]] && break
    sleep 0.5
  done
  printf '%s\n' "$text" >"$run/diagnostic.txt"
  step "Quitter from the tray"
  desktop_quit_from_tray "$events"
  wait "$program_pid" || true
  program_pid=
  exit 0
fi

step "the splash page hands over to the login page"
wait_page 0 'login\.php' 90

step "log in with the demo account"
# log_in: types the demo account into the focused login form (each field emptied
# first) and waits for the dashboard. A loaded machine may lose the first try.
log_in() {
  local from
  settle
  from=$(desktop_event_count "$events")
  desktop_focus_main
  sleep 0.5
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 'dr.martin'
  xdotool key Tab ctrl+a
  xdotool type --delay 20 'molavestra2026'
  xdotool key Return
  wait_page "$from" 'index\.php'
}
if ! log_in; then
  echo "login page after a first try: $(desktop_page_text "$events" "$program_pid" main)" >&2
  log_in
fi

step "download the latest invoice into ~/Downloads"
key_to_page alt+f 'factures\.php'
from=$(desktop_event_count "$events")
desktop_focus_main
xdotool key --clearmodifiers alt+d
line=$(desktop_wait_new_event "$events" "$from" '^download-(finished|failed) ' 30)
[[ $line == download-finished* ]] || { echo "download failed: $line" >&2; exit 1; }
saved=${line#download-finished }
[[ $saved == "$HOME/Downloads/facture-"*.pdf && $(head -c 5 "$saved") == "%PDF-" ]] || {
  echo "not a PDF in the user's Downloads: $saved" >&2
  exit 1
}
echo "$saved" >"$run/download.txt"

step "Quitter from the tray"
desktop_quit_from_tray "$events"
wait "$program_pid" || true
program_pid=
grep '^\[backup\]' "$log" || true
