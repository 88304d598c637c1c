#!/usr/bin/env bash
# The Debian packages as a practice would use them, on a machine that root may change
# (CI's fresh machine): installs both packages with apt-get, creates ordinary users,
# runs the installed program as a member of the group "molavestra" under Xvfb with the
# launch command of its desktop entry (installed_session.sh), checks the data root,
# lets a second member and a non-member use molavestra-ctl, then removes and purges
# the packages and checks that the data root is kept. Leaves the machine as it found
# it: packages, users, group and data root are removed at the end.
#
#   installed_e2e.sh <folder holding the two .deb files>
# Holds /tmp/molavestra-port5051.lock while the installed program may run.
set -euo pipefail
debs=$(readlink -f "$1")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
source_root=$(readlink -f "$here/../..")

data=/var/lib/MolavestraViza
group=molavestra
member=mv-essai
member2=mv-essai2
outsider=mv-essai-hors
packages=(molavestra-viza-demo molavestra-viza)
export DEBIAN_FRONTEND=noninteractive

# 77: skipped (not root, or a real installation is here).
[[ $(id -u) == 0 ]] || { echo "installed_e2e.sh: needs root (it installs packages)" >&2; exit 77; }
main_deb=$(ls "$debs"/molavestra-viza_*.deb)
demo_deb=$(ls "$debs"/molavestra-viza-demo_*.deb)
# Never on a machine where the program is really used.
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    echo "installed_e2e.sh: $p is installed here; not touching a real installation" >&2
    exit 77
  fi
done
if [[ -e $data ]] || getent group "$group" >/dev/null; then
  echo "installed_e2e.sh: $data or the group $group exists; not touching a real installation" >&2
  exit 77
fi

tmp=$(mktemp -d /tmp/molavestra-installed.XXXXXX)
chmod 755 "$tmp"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

finish() {
  local status=$?
  local u pid
  for u in "$member" "$member2" "$outsider"; do
    if getent passwd "$u" >/dev/null; then
      # Whatever a failed run left behind, of these test users only, by process id.
      for pid in $(pgrep -u "$u" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      userdel -r "$u" >/dev/null 2>&1 || true
    fi
  done
  apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$data"
  getent group "$group" >/dev/null && groupdel "$group"
  if ((status != 0)); then
    echo "--- program log ---" >&2
    tail -n 40 "$tmp/run/molavestra-viza.log" >&2 2>/dev/null || true
    echo "--- events ---" >&2
    grep -v '^text ' "$tmp/run/events.log" >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT

# The installed program uses port 5051: wait for the lock and for the port to be free.
exec 9>>/tmp/molavestra-port5051.lock
flock 9
for _ in $(seq 120); do
  curl -s -o /dev/null -m 1 http://127.0.0.1:5051/ || break
  sleep 0.5
done
if curl -s -o /dev/null -m 1 http://127.0.0.1:5051/; then
  echo "port 5051 is held by another server" >&2
  exit 1
fi

step "apt-get install both packages"
# Their dependencies come from Debian: a machine without package lists gets them first.
apt-cache show adduser >/dev/null 2>&1 || apt-get update -qq
apt-get install -y -qq --no-install-recommends "$main_deb" "$demo_deb" >"$tmp/apt-install.log" 2>&1 || {
  cat "$tmp/apt-install.log" >&2
  exit 1
}

step "the data root and the desktop entry"
[[ $(stat -c '%U:%G %a' "$data") == "root:$group 2770" ]] || fail "data root: $(stat -c '%U:%G %a' "$data")"
[[ $(getfacl -cp "$data" 2>/dev/null | grep '^default:other::') == "default:other::---" ]] ||
  fail "default ACL of the data root: $(getfacl -cp "$data" 2>&1)"
grep -q "adduser <compte> $group" "$tmp/apt-install.log" || fail "installing does not say how to add accounts"
[[ -s /usr/share/doc/molavestra-viza/README.Debian ]] &&
  grep -q "adduser <account> $group" /usr/share/doc/molavestra-viza/README.Debian || fail "README.Debian"
desktop-file-validate /usr/share/applications/com.molavestra.viza.desktop || fail "desktop entry"
for size in 32 128 256; do
  [[ -f /usr/share/icons/hicolor/${size}x${size}/apps/molavestra-viza.png ]] || fail "icon ${size}x${size}"
done

useradd -m -s /bin/bash -G "$group" "$member"
useradd -m -s /bin/bash -G "$group" "$member2"
useradd -m -s /bin/bash "$outsider"
# as <user> <command...>: a login-like environment of that user, nothing of root's.
as() {
  local user=$1 home
  shift
  home=$(getent passwd "$user" | cut -d: -f6)
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
    PATH="$tmp/bin:/usr/local/bin:/usr/bin:/bin" "$@"
}

# The session's helpers and a stand-in for the desktop's default application.
cp "$here/installed_session.sh" "$source_root/demo/tests/lib/desktop_session.sh" "$tmp/"
mkdir -p "$tmp/bin" "$tmp/run" "$tmp/run-outsider"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/xdg-open"
chmod 755 "$tmp/bin/xdg-open" "$tmp"/*.sh
chown "$member" "$tmp/run"
chown "$outsider" "$tmp/run-outsider"

step "a user outside the group gets a French message"
out=$(as "$outsider" molavestra-ctl initialiser 2>&1) || true
[[ $out == *"demarrage echoue : Impossible d'ecrire dans le dossier de donnees $data : Permission denied. Verifiez les droits."* &&
  $out == *'"frankenphp_actif":false'* ]] || fail "molavestra-ctl initialiser for a non-member: $out"
as "$outsider" dbus-run-session -- bash "$tmp/installed_session.sh" "$tmp/run-outsider" outsider ||
  fail "session of $outsider"
text=$(cat "$tmp/run-outsider/diagnostic.txt" 2>/dev/null || true)
[[ $text == *"Impossible d'ecrire dans $data/data"* && $text == *"membre du groupe $group"* &&
  $text == *"personne qui s'occupe de ce PC"* ]] || fail "diagnostic page for a non-member: $text"
[[ -z $(find "$data" -mindepth 1 -print -quit) ]] || fail "a non-member left files in $data"

step "the installed program, run by a member of the group"
as "$member" dbus-run-session -- bash "$tmp/installed_session.sh" "$tmp/run" || fail "session of $member"

step "the data root after Quitter"
backup=$(ls -1d "$data"/backups/*/ 2>/dev/null | sort | tail -n 1 || true)
[[ -n $backup && -s ${backup}molavestra.db ]] || fail "no backup in $data/backups"
saved=$(cat "$tmp/run/download.txt" 2>/dev/null || true)
[[ $saved == "/home/$member/Downloads/facture-"*.pdf ]] || fail "download: $saved"
owned_by_root=$(find "$data" -mindepth 1 -user root)
[[ -z $owned_by_root ]] || fail "files of root under $data: $owned_by_root"
other_group=$(find "$data" -mindepth 1 ! -group "$group")
[[ -z $other_group ]] || fail "files outside the group $group: $other_group"
# Shared with the other members (the server keeps its account's sessions private).
not_shared=$(find "$data" -mindepth 1 ! -perm -g+w ! -path "$data/tmp/sessions-*")
[[ -z $not_shared ]] || fail "not writable by the group: $not_shared"
# No folder open to others, and an account outside the group reads nothing.
open_to_others=$(find "$data" -type d -perm /o=rwx)
[[ -z $open_to_others ]] || fail "folders open to others: $open_to_others"
# The server's sessions: its account's own folder (setgid kept from the data root).
sessions=$(find "$data/tmp" -mindepth 1 -maxdepth 1 -name 'sessions-*' -printf '%u %m\n')
[[ $sessions == "$member 2700" ]] || fail "session folder: $sessions"
seen_by_outsider() { as "$outsider" find "$data" -readable 2>/dev/null || true; }
[[ -z $(seen_by_outsider) ]] || fail "readable by a non-member: $(seen_by_outsider)"
as "$outsider" cat "$data/data/molavestra.db" >/dev/null 2>&1 && fail "a non-member reads the database"

step "a second member starts the server, stops it and makes a backup"
as "$member2" molavestra-ctl initialiser >/dev/null || fail "initialiser as $member2"
[[ -s $data/logs/frankenphp.log ]] || fail "the second member's server log is empty"
as "$member2" molavestra-ctl arreter_serveur >/dev/null || fail "arreter_serveur as $member2"
as "$member2" molavestra-ctl sauvegarde >/dev/null || fail "sauvegarde as $member2"
[[ -n $(ls -1d "$data"/backups/*/ 2>/dev/null || true) ]] || fail "no backup by $member2"

step "an upgrade closes a data root that an older version left open to others"
# The rights of an older version: others could read and enter every folder. A
# member plants a link to a file outside the data root on the way.
chmod 2775 "$data"
chmod -R o+rX "$data"
find "$data" -type d -exec setfacl -m d:o::rx {} +
outside=$tmp/hors-donnees.txt
echo "hors" >"$outside"
chmod 644 "$outside"
as "$member" ln -s "$outside" "$data/documents/lien"
[[ -n $(seen_by_outsider) ]] || fail "the old rights were not made for the upgrade test"
apt-get install -y -qq --reinstall "$main_deb" >"$tmp/apt-reinstall.log" 2>&1 || {
  cat "$tmp/apt-reinstall.log" >&2
  fail "reinstall"
}
[[ $(stat -c '%a' "$data") == 2770 ]] || fail "data root after the upgrade: $(stat -c '%a' "$data")"
open_to_others=$(find "$data" ! -type l -perm /o=rwx)
[[ -z $open_to_others ]] || fail "still open to others after the upgrade: $open_to_others"
while IFS= read -r -d '' dir; do
  [[ $(getfacl -cp "$dir" 2>/dev/null | grep '^default:other::') == "default:other::---" ]] ||
    fail "default ACL after the upgrade: $dir"
done < <(find "$data" -type d -print0)
[[ -z $(seen_by_outsider) ]] || fail "readable by a non-member after the upgrade: $(seen_by_outsider)"
[[ $(stat -c '%a' "$outside") == 644 ]] || fail "the upgrade changed a file outside the data root through a link"
rm -f "$data/documents/lien"
as "$member" touch "$data/documents/nouveau"
[[ $(stat -c '%a' "$data/documents/nouveau") == 660 ]] ||
  fail "a member's new file: $(stat -c '%a' "$data/documents/nouveau")"

step "removing and purging the packages keeps the data root"
apt-get remove -y -qq "${packages[@]}" >/dev/null 2>&1 || fail "apt-get remove"
[[ -s ${backup}molavestra.db && -s $data/data/molavestra.db ]] || fail "data lost by apt-get remove"
purge=$(apt-get purge -y "${packages[@]}" 2>&1) || fail "apt-get purge"
[[ $purge == *"conservees dans $data"* ]] || fail "purge does not say that the data is kept: $purge"
[[ -s ${backup}molavestra.db && -s $data/data/molavestra.db ]] || fail "data lost by apt-get purge"

((failures == 0)) || exit 1
echo "ok"
