#!/usr/bin/env bash
# End to end through the desktop program under Xvfb, on the demo installation:
# the splash page hands over to the practice application, the user logs in with
# "rester connecté", adds a patient, sees it in the list, downloads an invoice (saved
# in the profile's Downloads and handed to the default application), quits from the
# tray, and the new patient is in the backup that the quit made. A second launch
# opens the dashboard directly (remembered login) and quits again.
#
#   e2e_demo.sh <path of molavestra-viza in the demo installation>
# Uses port 5051 (run under its lock); writes only into a temporary folder.
set -euo pipefail
program=$(readlink -f "$1")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=lib/desktop_session.sh
source "$here/lib/desktop_session.sh"

tmp=$(mktemp -d /tmp/molavestra-e2e-demo.XXXXXX)
export PROGRAMDATA=$tmp/programdata HOME=$tmp/home USERPROFILE=$tmp/home
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
mkdir -p "$PROGRAMDATA" "$HOME" "$tmp/bin"
root=$PROGRAMDATA/MolavestraViza
events=
log=$tmp/molavestra-viza.log
program_pid=

# No PDF reader here: a stand-in default application records what it was given.
cat >"$tmp/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$tmp/opened.txt"
SH
chmod +x "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  local status=$?
  if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  desktop_kill_servers_of "$root"
  desktop_stop
  if ((status != 0)); then
    echo "--- program log ---" >&2
    tail -n 40 "$log" >&2 2>/dev/null || true
    echo "--- events ---" >&2
    grep -v '^text ' "$tmp"/events-*.log >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT

step() { echo "== $*"; }
# Waits for the main window to load a page of the application whose path matches.
wait_page() {
  desktop_wait_new_event "$events" "$1" "^page-loaded main http://127\\.0\\.0\\.1:5051/$2" "${3:-30}" >/dev/null
}
# Presses a key in the main window and waits for the page it leads to.
key_to_page() {
  local from
  from=$(desktop_event_count "$events")
  desktop_focus_main
  xdotool key --clearmodifiers "$1"
  wait_page "$from" "$2"
}

# launch <events file>: starts the program with its test hook.
launch() {
  events=$1
  MOLAVESTRA_TEST_EVENTS=$events "$program" >>"$log" 2>&1 &
  program_pid=$!
}

# quit_from_tray: "Quitter" in the tray menu; the program ends with status 0.
quit_from_tray() {
  desktop_quit_from_tray "$events" || fail "Quitter from the tray did not end the program"
  wait "$program_pid" || true
  program_pid=
}

# The program uses any server that already answers on 5051: this run needs its own.
desktop_wait_port_free || exit 1

desktop_start_x "$tmp"
desktop_start_tray "$tmp"
launch "$tmp/events-1.log"

step "the splash page hands over to the login page"
wait_page 0 'login\.php' 90

step "log in with the demo account"
from=$(desktop_event_count "$events")
desktop_focus_main
sleep 0.5
xdotool type --delay 20 'dr.martin'
xdotool key Tab
xdotool type --delay 20 'molavestra2026'
xdotool key Tab space   # tick "rester connecté"
sleep 0.3
xdotool key shift+Tab Return   # submit from the password field
wait_page "$from" 'index\.php'
text=$(desktop_page_text "$events" "$program_pid" main)
[[ $text == *"Bonjour Dr Claire Martin"* ]] || fail "dashboard text: $text"

step "add a patient"
key_to_page alt+p 'patients\.php'
key_to_page alt+n 'patient_form\.php'
from=$(desktop_event_count "$events")
sleep 0.3
xdotool type --delay 20 'Vasseur'
xdotool key Tab
xdotool type --delay 20 'Ondine'
xdotool key Return
wait_page "$from" 'patient\.php\?id=[0-9]+'
text=$(desktop_page_text "$events" "$program_pid" main)
[[ $text == *"Patient Ondine Vasseur enregistré."* ]] || fail "confirmation text: $text"

step "the patient is in the list"
key_to_page alt+p 'patients\.php'
text=$(desktop_page_text "$events" "$program_pid" main)
[[ $text == *Vasseur*Ondine* ]] || fail "patients list: $text"

step "download the latest invoice"
key_to_page alt+f 'factures\.php'
from=$(desktop_event_count "$events")
desktop_focus_main
xdotool key --clearmodifiers alt+d
if line=$(desktop_wait_new_event "$events" "$from" '^download-(finished|failed) ' 30); then
  saved=${line#download-finished }
  [[ $line == download-finished* ]] || fail "download failed: $line"
  [[ $saved == "$HOME/Downloads/facture-"*.pdf ]] || fail "saved as $saved"
  [[ -f $saved && $(head -c 5 "$saved") == "%PDF-" ]] || fail "not a PDF: $saved"
  for _ in $(seq 50); do [[ -s $tmp/opened.txt ]] && break; sleep 0.1; done
  grep -qxF "$saved" "$tmp/opened.txt" 2>/dev/null || fail "not handed to the default application"
  [[ -n $(ls "$root/documents/facture/"facture-*.pdf 2>/dev/null) ]] || fail "no copy in the documents folder"
else
  fail "no download"
fi

step "quit from the tray; the backup holds the new patient"
quit_from_tray
backup=$(ls -1d "$root"/backups/*/ 2>/dev/null | sort | tail -n 1)
if [[ -n $backup && -f ${backup}molavestra.db ]]; then
  count=$(sqlite3 "${backup}molavestra.db" "SELECT count(*) FROM patients WHERE nom = 'Vasseur' AND prenom = 'Ondine'")
  [[ $count == 1 ]] || fail "patient not in the backup (count $count)"
  tokens=$(sqlite3 "${backup}molavestra.db" "SELECT count(*) FROM jetons_connexion")
  [[ $tokens == 1 ]] || fail "remembered login not stored (tokens: $tokens)"
else
  fail "no backup in $root/backups"
fi
if curl -s -o /dev/null -m 2 http://127.0.0.1:5051/; then
  fail "the server still answers after Quitter"
fi

step "a second launch opens the dashboard directly (remembered login)"
# Sessions are gone (as after a reboot): only the remembered-login cookie can open it.
compgen -G "$root/tmp/sessions-$(id -u)/sess_*" >/dev/null || fail "no PHP session in the server account's session folder"
cookies=$(sqlite3 "$HOME/.local/share/molavestra-viza/cookies.sqlite" \
  "SELECT count(*) FROM moz_cookies WHERE name = 'molavestra_souvenir'" 2>&1 || true)
[[ $cookies == 1 ]] || fail "remembered-login cookie not kept by the program: $cookies"
rm -f "$root"/tmp/sessions-*/sess_*
launch "$tmp/events-2.log"
wait_page 0 'index\.php' 90
text=$(desktop_page_text "$events" "$program_pid" main)
[[ $text == *"Bonjour Dr Claire Martin"* ]] || fail "second launch: $text"
quit_from_tray
# The first launch's automatic backup (no backup yet when its server answered), then one
# per quit; the second launch found a fresh backup and made none of its own.
(($(ls -1d "$root"/backups/*/ | wc -l) == 3)) || fail "an automatic backup and one backup per quit expected"

((failures == 0)) || exit 1
echo "ok"
