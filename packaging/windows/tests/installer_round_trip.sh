#!/usr/bin/env bash
# The Windows installer's round trip under Wine, beside a practice's data: silent install,
# silent reinstall (no folder given: it goes where the last one is), silent uninstall
# through the registered QuietUninstallString, for each install folder of the table below.
# After each install: bin\ and htdocs\ byte for byte as staged, the program, the console
# tool, the webview loader, the notices and the uninstaller beside them, the Start-menu
# shortcut starting the installed program, the uninstall key, and the one rights command
# run on the data root (icacls is replaced by a recorder: Wine keeps no rights). After the
# uninstall, which has finished when its command returns: no shortcut, no key, the install
# folder as it was before once Windows has restarted (gone, or holding only what was
# there), and ProgramData\MolavestraViza byte for byte as it was made before the first
# install. Installing into the data root itself is refused.
#
# Then with the program running (the probe on the real window shell, claiming the
# program's id): a reinstall and an uninstall make it quit and replace or remove its
# files; a program that does not quit fails them with status 2 and nothing changed.
#
# A Wine prefix of its own (the installer writes per machine: Program Files, ProgramData,
# HKLM), made afresh in a temporary folder, with a persistent, warmed-up wineserver.
#
#   installer_round_trip.sh <wine-run.sh> <mv_installer_probe.exe> <staged folder>
#                           <molavestra-ctl.exe or ""> <makensis> [makensis options...] <script.nsi>
set -uo pipefail
# The running program makes a window (hidden): Wine needs a display for that.
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
runner=$1 probe=$2 stage=$3 ctl=$4 makensis=$5
shift 5
nsis_args=("${@:1:$#-1}")
nsi=${!#}
version= loader= notices=
for arg in "${nsis_args[@]}"; do
  if [[ $arg == -DVERSION=* ]]; then version=${arg#-DVERSION=}; fi
  if [[ $arg == -DLOADER_DLL=* ]]; then loader=${arg#-DLOADER_DLL=}; fi
  if [[ $arg == -DNOTICES=* ]]; then notices=${arg#-DNOTICES=}; fi
done

started=$(date +%s%N)
work=$(mktemp -d)
export MOLAVESTRA_WINEPREFIX=$work/prefix WINEPREFIX=$work/prefix
# No entries in the Linux desktop's menus for the shortcuts the installer makes; the
# recorder in the place of icacls.exe, not Wine's own.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=;icacls.exe=n"
unset WAYLAND_DISPLAY
cleanup() {
  "$runner" --stop
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$case_name] $*"
  failures=$((failures + 1))
}
# C:\a\b -> <prefix>/drive_c/a/b, and a Linux path -> Z:\...
unix_of() {
  local path=${1#C:\\}
  printf '%s\n' "$WINEPREFIX/drive_c/${path//\\//}"
}
windows_of() { printf 'Z:%s\n' "${1//\//\\}"; }
probe() { "$runner" "$probe" "$@" | tr -d '\r'; }
# Every folder and every file with its SHA-256, or "absent".
snapshot() {
  if [[ ! -e $1 ]]; then
    echo absent
    return
  fi
  (cd "$1" && find . -mindepth 1 -type d | LC_ALL=C sort | sed 's/^/folder /' &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}

case_name=setup
setup=$work/MolavestraViza-test-setup.exe
if ! "$makensis" "${nsis_args[@]}" -DPROGRAM_EXE="$probe" -DOUTFILE="$setup" "$nsi" >"$work/makensis.log"; then
  cat "$work/makensis.log"
  exit 1
fi
"$runner" --start || exit 1
made=$(date +%s%N)
system32=$(unix_of 'C:\windows\system32')
cp "$probe" "$system32/icacls.exe" || exit 1
calls=$system32/icacls-calls.txt
expected_grant='"C:\windows\system32\icacls.exe" "C:\ProgramData\MolavestraViza" /grant *S-1-5-32-545:(OI)(CI)M /T /L'

# A practice's data, as the program leaves it: working base, a backup, a log, an invoice.
data=$(unix_of 'C:\ProgramData\MolavestraViza')
mkdir -p "$data/data" "$data/backups/2026-12-01_18-30-00" "$data/logs" "$data/documents/facture"
sqlite3 "$data/data/molavestra.db" \
  "CREATE TABLE patients(id INTEGER PRIMARY KEY, nom TEXT); INSERT INTO patients(nom) VALUES ('Durand');" || exit 1
cp "$data/data/molavestra.db" "$data/backups/2026-12-01_18-30-00/molavestra.db"
printf 'frankenphp: serveur pret\r\n' >"$data/logs/frankenphp.log"
printf '%%PDF-1.4\n%% facture 2026-0001\n' >"$data/documents/facture/2026-0001.pdf"
data_before=$(snapshot "$data")

shortcut='MolavestraViza\MolavestraViza.lnk'
shortcut_folder=$(unix_of 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\MolavestraViza')

check_installed() { # <install folder, Windows> <its Linux path>
  local folder=$1 dir=$2 got expected
  for part in bin htdocs; do
    diff -r "$stage/$part" "$dir/$part" >/dev/null || fail "$part differs from the staged one: $(diff -rq "$stage/$part" "$dir/$part" 2>&1 | head -3)"
  done
  cmp -s "$probe" "$dir/molavestra-viza.exe" || fail "molavestra-viza.exe is not the packed program"
  if [[ -n $ctl ]]; then cmp -s "$ctl" "$dir/molavestra-ctl.exe" || fail "molavestra-ctl.exe missing or different"; fi
  if [[ -n $loader ]]; then cmp -s "$loader" "$dir/WebView2Loader.dll" || fail "WebView2Loader.dll missing or different"; fi
  if [[ -n $notices ]]; then cmp -s "$notices" "$dir/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt missing or different"; fi
  [[ -f $dir/Uninstall.exe ]] || fail "no Uninstall.exe"
  # Rights: one grant per run, by SID, on the data root, which exists.
  got=$(tr -d '\r' <"$calls" 2>/dev/null)
  [[ $got == "$expected_grant" ]] || fail "rights: got '$got', expected '$expected_grant'"
  [[ -d $data ]] || fail "no data root"
  rm -f "$calls"

  got=$(probe shortcut "$shortcut")
  expected=$(printf 'target=%s\nfolder=%s' "$folder\\molavestra-viza.exe" "$folder")
  [[ $got == "$expected" ]] || fail "shortcut: got '$got', expected '$expected'"
  # The program found by the shortcut's path is the installed one: it says where it runs from.
  local program
  program=$(sed -n 's/^target=//p' <<<"$got")
  if [[ -n $program ]]; then
    got=$("$runner" "$program" | tr -d '\r')
    [[ $got == "$folder\\molavestra-viza.exe" ]] || fail "the shortcut's program runs from '$got'"
  fi

  got=$(probe uninstall-key MolavestraViza | LC_ALL=C sort)
  # The estimated size, in KiB, is what was installed (the uninstaller aside).
  local size installed
  size=$(sed -n 's/^EstimatedSize=//p' <<<"$got")
  installed=$(find "$dir" -type f ! -name Uninstall.exe ! -name 'notes du cabinet.txt' -printf '%s\n' |
    awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  ((size > 0 && size >= installed * 9 / 10 && size <= installed * 11 / 10 + 8)) ||
    fail "EstimatedSize $size KiB for $installed KiB installed"
  got=$(grep -v '^EstimatedSize=' <<<"$got")
  expected=$(LC_ALL=C sort <<EOF
DisplayIcon=$folder\\molavestra-viza.exe
DisplayName=MolavestraViza
DisplayVersion=$version
InstallLocation=$folder
NoModify=1
NoRepair=1
Publisher=Molavestra
QuietUninstallString="$folder\\Uninstall.exe" /S _?=$folder
UninstallString="$folder\\Uninstall.exe"
EOF
  )
  [[ $got == "$expected" ]] || fail "uninstall key:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"
}

# Windows removes what an uninstaller run in place could not delete (itself, then its
# folder) when it starts again.
restart_windows() { "$runner" wineboot -r >/dev/null 2>&1; }
# The quiet uninstall as a deployment tool runs it: the registered line, waiting for that
# process only. Answers its status.
quiet_uninstall() {
  local quiet
  quiet=$(probe uninstall-key MolavestraViza | sed -n 's/^QuietUninstallString=//p')
  [[ -n $quiet ]] || return 99
  "$runner" "$probe" run-alone "$quiet" >/dev/null
}
# Once an uninstall has returned: no shortcut, no key, nothing of ours but the uninstaller
# waiting for the restart; after it, the folder as it was.
check_uninstalled() { # <install folder, Linux> <its expected snapshot>
  local dir=$1 expected_after=$2 got
  probe shortcut "$shortcut" >/dev/null 2>&1
  [[ $? == 3 && ! -e $shortcut_folder ]] || fail "the shortcut or its folder is still there"
  probe uninstall-key MolavestraViza >/dev/null 2>&1
  [[ $? == 3 ]] || fail "the uninstall key is still there"
  got=$(cd "$dir" 2>/dev/null && find . -mindepth 1 ! -name Uninstall.exe ! -name 'notes du cabinet.txt' | head -3)
  [[ -z $got ]] || fail "files left when the uninstall returned: $got"
  restart_windows
  got=$(snapshot "$dir")
  [[ $got == "$expected_after" ]] || fail "install folder after the uninstall:"$'\n'"$(diff <(echo "$expected_after") <(echo "$got"))"
}

# name | install folder given with /D= on the first install (empty: the default one) |
# a file of the practice's own put into the installation, which the uninstall must leave |
# what the install does: installs, or is refused (a folder every user may modify)
cases=(
  "default folder||no|installs"
  "folder with spaces and accents|C:\\Logiciels é\\Cabinet Viza|yes|installs"
  "the data folder itself|C:\\ProgramData\\MolavestraViza|no|refused"
  "a folder inside the data folder|C:\\ProgramData\\MolavestraViza\\programme|no|refused"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name target own outcome <<<"$row"
  folder=${target:-'C:\Program Files\MolavestraViza'}
  dir=$(unix_of "$folder")
  expected_after=$(snapshot "$dir")
  own_file="$dir/notes du cabinet.txt"

  if [[ $outcome == refused ]]; then
    probe run "\"$(windows_of "$setup")\" /S /D=$target" >/dev/null
    status=$?
    [[ $status == 2 ]] || fail "installed into $target (status $status)"
    probe uninstall-key MolavestraViza >/dev/null 2>&1
    [[ $? == 3 ]] || fail "an uninstall key was written"
    [[ ! -e $dir/molavestra-viza.exe && ! -e $dir/bin ]] || fail "files were written into $target"
    rm -f "$calls"
    got=$(snapshot "$data")
    [[ $got == "$data_before" ]] || fail "ProgramData\\MolavestraViza changed:"$'\n'"$(diff <(echo "$data_before") <(echo "$got"))"
    echo "[$case_name] done"
    continue
  fi

  for round in install reinstall; do
    command="\"$(windows_of "$setup")\" /S"
    if [[ $round == install && -n $target ]]; then command+=" /D=$target"; fi
    probe run "$command" >/dev/null || fail "$round: the installer failed"
    check_installed "$folder" "$dir"
    if [[ $round == install && $own == yes ]]; then
      printf 'rappel : commander des gants\r\n' >"$own_file"
      expected_after=$(
        echo "$expected_after" | grep -v '^absent$'
        (cd "$dir" && sha256sum "./notes du cabinet.txt")
      )
    fi
  done

  quiet_uninstall || fail "the uninstaller failed"
  check_uninstalled "$dir" "$expected_after"
  got=$(snapshot "$data")
  [[ $got == "$data_before" ]] || fail "ProgramData\\MolavestraViza changed:"$'\n'"$(diff <(echo "$data_before") <(echo "$got"))"
  echo "[$case_name] done"
done

# ---- with the program running
folder='C:\Program Files\MolavestraViza'
dir=$(unix_of "$folder")
events=$work/events.txt
serving=
# Starts the installed program, which claims the program's id, and waits until it runs.
start_program() { # [refuse]
  rm -f "$events"
  "$runner" "$dir/molavestra-viza.exe" serve "$(windows_of "$events")" "$@" >/dev/null 2>&1 &
  serving=$!
  for _ in $(seq 300); do
    grep -q '^setup-done' "$events" 2>/dev/null && return 0
    kill -0 "$serving" 2>/dev/null || break
    sleep 0.1
  done
  fail "the program did not start"
  return 1
}
has_ended() { ! kill -0 "$serving" 2>/dev/null; }
# The program's events, one a line (Windows ends them with CR LF).
events() { tr -d '\r' <"$events"; }
setup_line="\"$(windows_of "$setup")\" /S"

case_name="running program, reinstall"
probe run "$setup_line" >/dev/null || fail "the installer failed"
rm -f "$calls"
if start_program; then
  # Marks the installed program: a reinstall that skipped it would leave the mark.
  printf 'marque' >>"$dir/molavestra-viza.exe"
  probe run "$setup_line" >/dev/null || fail "the reinstall failed while the program ran"
  wait "$serving"
  events | grep -qx 'quit-request' || fail "the program was not asked to quit"
  events | grep -qx 'exit 0' || fail "the program did not run its quit: $(events | tr '\n' ' ')"
  check_installed "$folder" "$dir"
fi
echo "[$case_name] done"

case_name="running program that does not quit"
if start_program refuse; then
  printf 'marque' >>"$dir/molavestra-viza.exe"
  before=$(snapshot "$dir")
  probe run "$setup_line" >/dev/null
  status=$?
  [[ $status == 2 ]] || fail "reinstall: status $status, expected 2"
  has_ended && fail "the program ended"
  [[ $(snapshot "$dir") == "$before" ]] || fail "the reinstall changed the installation"
  quiet_uninstall
  status=$?
  [[ $status == 2 ]] || fail "uninstall: status $status, expected 2"
  probe uninstall-key MolavestraViza >/dev/null 2>&1 || fail "the uninstall key went"
  [[ $(snapshot "$dir") == "$before" ]] || fail "the uninstall changed the installation"
  events | grep -cx 'quit-request' | grep -qx 2 || fail "the program was not asked twice"
  probe run "taskkill /F /IM molavestra-viza.exe" >/dev/null 2>&1
  wait "$serving"
fi
echo "[$case_name] done"

case_name="running program, uninstall"
rm -f "$calls"
probe run "$setup_line" >/dev/null || fail "the installer failed"
rm -f "$calls"
if start_program; then
  quiet_uninstall || fail "the uninstall failed while the program ran"
  has_ended || fail "the program still runs after the uninstall returned"
  wait "$serving"
  events | grep -qx 'exit 0' || fail "the program did not run its quit: $(events | tr '\n' ' ')"
  check_uninstalled "$dir" absent
fi
got=$(snapshot "$data")
[[ $got == "$data_before" ]] || fail "ProgramData\\MolavestraViza changed:"$'\n'"$(diff <(echo "$data_before") <(echo "$got"))"
echo "[$case_name] done"

# ---- the WebView2 runtime: Wine has none
case_name="webview2 runtime"
probe webview2 >/dev/null 2>&1
[[ $? == 3 ]] || fail "a runtime before any installation"
probe run "$setup_line" >/dev/null || fail "the installer failed without a runtime"
probe webview2 >/dev/null 2>&1
[[ $? == 3 ]] || fail "a runtime without a standalone installer"
# With the vendor's standalone installer (the probe stands in for it): run silently once,
# then never again once the runtime is there.
setup_webview2=$work/MolavestraViza-webview2-setup.exe
if "$makensis" "${nsis_args[@]}" -DPROGRAM_EXE="$probe" -DWEBVIEW2_INSTALLER="$probe" -DOUTFILE="$setup_webview2" \
  "$nsi" >"$work/makensis.log"; then
  for round in 1 2; do
    probe run "\"$(windows_of "$setup_webview2")\" /S" >/dev/null || fail "round $round: the installer failed"
    got=$(probe webview2 | tr '\n' ' ')
    [[ $got == "pv=131.0.2903.40 runs=1 " ]] || fail "round $round: $got"
  done
else
  fail "makensis: $(tail -5 "$work/makensis.log")"
fi
quiet_uninstall || fail "the uninstaller failed"
echo "[$case_name] done"

ended=$(date +%s%N)
echo "installer $(stat -c %s "$setup") bytes; prefix $(((made - started) / 1000000)) ms;" \
  "round trips $(((ended - made) / 1000000)) ms"
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installer round trip ok"
