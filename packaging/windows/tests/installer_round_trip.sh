#!/usr/bin/env bash
# The Windows installer's round trip under Wine, beside a practice's data: silent install,
# silent reinstall (no folder given: it goes where the last one is), silent uninstall
# through the registered QuietUninstallString, for each install folder of the table below.
# After each install: bin\ and htdocs\ byte for byte as staged, the program, the console
# tool, the webview loader and the uninstaller beside them, the Start-menu shortcut starting the installed
# program, the uninstall key. After the uninstall: no shortcut, no key, the install folder
# as it was before (gone, or holding only what was there), and ProgramData\MolavestraViza
# byte for byte as it was made before the first install.
#
# A Wine prefix of its own (the installer writes per machine: Program Files, ProgramData,
# HKLM), made afresh in a temporary folder, with a persistent, warmed-up wineserver.
#
#   installer_round_trip.sh <wine-run.sh> <mv_installer_probe.exe> <staged folder>
#                           <molavestra-ctl.exe or ""> <makensis> [makensis options...] <script.nsi>
set -uo pipefail
runner=$1 probe=$2 stage=$3 ctl=$4 makensis=$5
shift 5
nsis_args=("${@:1:$#-1}")
nsi=${!#}
version= loader=
for arg in "${nsis_args[@]}"; do
  if [[ $arg == -DVERSION=* ]]; then version=${arg#-DVERSION=}; fi
  if [[ $arg == -DLOADER_DLL=* ]]; then loader=${arg#-DLOADER_DLL=}; fi
done

started=$(date +%s%N)
work=$(mktemp -d)
export MOLAVESTRA_WINEPREFIX=$work/prefix WINEPREFIX=$work/prefix
# No entries in the Linux desktop's menus for the shortcuts the installer makes; no
# display: a silent installer shows nothing.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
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
  [[ -f $dir/Uninstall.exe ]] || fail "no Uninstall.exe"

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
  expected=$(LC_ALL=C sort <<EOF
DisplayIcon=$folder\\molavestra-viza.exe
DisplayName=MolavestraViza
DisplayVersion=$version
InstallLocation=$folder
NoModify=1
NoRepair=1
Publisher=Molavestra
QuietUninstallString="$folder\\Uninstall.exe" /S
UninstallString="$folder\\Uninstall.exe"
EOF
  )
  [[ $got == "$expected" ]] || fail "uninstall key:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"
}

# name | install folder given with /D= on the first install (empty: the default one) |
# a file of the practice's own put into the installation, which the uninstall must leave
cases=(
  "default folder||no"
  "folder with spaces and accents|C:\\Logiciels é\\Cabinet Viza|yes"
  "the data folder itself|C:\\ProgramData\\MolavestraViza|no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name target own <<<"$row"
  folder=${target:-'C:\Program Files\MolavestraViza'}
  dir=$(unix_of "$folder")
  expected_after=$(snapshot "$dir")
  own_file="$dir/notes du cabinet.txt"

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

  quiet=$(probe uninstall-key MolavestraViza | sed -n 's/^QuietUninstallString=//p')
  probe run "$quiet" >/dev/null || fail "the uninstaller failed: $quiet"
  probe shortcut "$shortcut" >/dev/null 2>&1
  [[ $? == 3 && ! -e $shortcut_folder ]] || fail "the shortcut or its folder is still there"
  probe uninstall-key MolavestraViza >/dev/null 2>&1
  [[ $? == 3 ]] || fail "the uninstall key is still there"
  got=$(snapshot "$dir")
  [[ $got == "$expected_after" ]] || fail "install folder after the uninstall:"$'\n'"$(diff <(echo "$expected_after") <(echo "$got"))"
  got=$(snapshot "$data")
  [[ $got == "$data_before" ]] || fail "ProgramData\\MolavestraViza changed:"$'\n'"$(diff <(echo "$data_before") <(echo "$got"))"
  echo "[$case_name] done"
done

ended=$(date +%s%N)
echo "installer $(stat -c %s "$setup") bytes; prefix $(((made - started) / 1000000)) ms;" \
  "3 round trips (install, reinstall, uninstall) $(((ended - made) / 1000000)) ms"
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installer round trip ok"
