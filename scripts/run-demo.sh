#!/usr/bin/env bash
# Builds MolavestraViza and runs it on the demo installation (build/demo-install:
# the program beside bin/ and htdocs/). Everything it writes stays in build/:
#   build/demo-programdata  the machine data folder (PROGRAMDATA): base, logs, backups
#   build/demo-home         the user profile (HOME, USERPROFILE): Downloads, WebKit data
#
# With a display it just starts the program. Without one ($DISPLAY unset) it runs it
# under Xvfb with a tray host, waits until the practice application has replaced the
# splash page, saves a screenshot, quits through the tray menu's "Quitter" (which
# stops the server and makes a backup) and prints where the screenshot and the
# backup are.
#
# MOLAVESTRA_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${MOLAVESTRA_BUILD_DIR:-$root/build}")
install=$build/demo-install
program=$install/molavestra-viza

scripts/deps.sh

echo "[demo] construction dans $build"
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target molavestra-viza molavestra_corvane molavestra_demo_install
[[ -x $program ]] || { echo "[demo] programme introuvable : $program" >&2; exit 1; }

export PROGRAMDATA=$build/demo-programdata
export HOME=$build/demo-home
export USERPROFILE=$HOME
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
mkdir -p "$PROGRAMDATA" "$HOME"

if [[ -n ${DISPLAY:-} ]]; then
  echo "[demo] lancement de $program"
  exec "$program"
fi

# ---- without a display ------------------------------------------------------------
# shellcheck source=../demo/tests/lib/desktop_session.sh
source "$root/demo/tests/lib/desktop_session.sh"
run=$build/demo-run
rm -rf "$run"
mkdir -p "$run"
events=$run/events.log
program_pid=

finish() {
  local status=$?
  if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    # A program that did not quit leaves its server behind: end that one only.
    desktop_kill_servers_of "$PROGRAMDATA/MolavestraViza"
  fi
  desktop_stop
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

if curl -s -o /dev/null -m 1 http://127.0.0.1:5051/; then
  echo "[demo] un serveur repond deja sur 127.0.0.1:5051 : le programme l'utilisera" >&2
fi
desktop_start_x "$run"
desktop_start_tray "$run"
echo "[demo] affichage virtuel $DISPLAY, journal du programme : $run/molavestra-viza.log"
MOLAVESTRA_TEST_EVENTS=$events "$program" >"$run/molavestra-viza.log" 2>&1 &
program_pid=$!

# The splash page hands over to http://127.0.0.1:5051/... once the server answers.
if ! desktop_wait_event "$events" '^page-loaded main http://127\.0\.0\.1:5051/' 90 >/dev/null; then
  echo "[demo] l'application ne s'est pas affichee ; dernieres lignes :" >&2
  tail -n 20 "$run/molavestra-viza.log" "$events" >&2 || true
  exit 1
fi
status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5051/login.php || true)
echo "[demo] application affichee (login.php : HTTP $status)"
sleep 1   # let the page paint before the screenshot
import -window root "$run/screenshot.png"
echo "[demo] capture d'ecran : $run/screenshot.png"

echo "[demo] Quitter par la zone de notification"
desktop_wait_event "$events" '^tray-embedded' 20 >/dev/null || echo "[demo] icone non signalee par trayer" >&2
desktop_tray_menu_last
if ! desktop_wait_event "$events" '^exit ' 30 >/dev/null; then
  echo "[demo] le programme ne s'est pas arrete" >&2
  exit 1
fi
wait "$program_pid" || true
program_pid=
grep '^\[backup\]' "$run/molavestra-viza.log" || true
backup=$(ls -1d "$PROGRAMDATA"/MolavestraViza/backups/*/ 2>/dev/null | sort | tail -n 1)
if [[ -z $backup ]]; then
  echo "[demo] aucune sauvegarde trouvee dans $PROGRAMDATA/MolavestraViza/backups" >&2
  exit 1
fi
echo "[demo] sauvegarde : ${backup%/}"
