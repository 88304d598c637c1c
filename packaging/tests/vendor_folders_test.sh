#!/usr/bin/env bash
# A vendor's application and server folders, checked before anything is packed: complete
# folders pass, a folder missing what the program relies on is refused with the list of
# what is missing, and both build scripts refuse such folders before they build anything.
#
#   vendor_folders_test.sh <repository root>
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL [$case_name] $*"
  failures=$((failures + 1))
}

# A complete vendor folder pair for <system> in <folder>.
make_vendor() { # <folder> <Windows|Linux>
  local folder=$1 system=$2
  mkdir -p "$folder/htdocs/app/db" "$folder/bin"
  printf '<?php echo "connexion";\n' >"$folder/htdocs/login.php"
  printf 'SQLite format 3\0' >"$folder/htdocs/app/db/molavestra.db"
  printf ':5051\n' >"$folder/bin/Caddyfile"
  printf 'ffi.enable=1\n' >"$folder/bin/php.ini"
  if [[ $system == Windows ]]; then
    for f in frankenphp.exe libwatcher-c.dll VCRUNTIME140.dll VCRUNTIME140_1.dll MSVCP140.dll; do
      printf 'MZ' >"$folder/bin/$f"
    done
  else
    printf '#!/bin/sh\n' >"$folder/bin/frankenphp"
    chmod +x "$folder/bin/frankenphp"
  fi
}
check() { # <system> <application> <server>: status, output in $work/out
  cmake -DAPPLICATION="$2" -DSERVER="$3" -DSYSTEM="$1" -P "$root/packaging/vendor_folders.cmake" >"$work/out" 2>&1
}

# name | system | what is done to a complete pair | passes? | texts the output must hold (;-separated)
cases=(
  "complete Windows folders|Windows||yes|"
  "complete Linux folders|Linux||yes|"
  "Windows server without the watcher and the configuration|Windows|rm bin/libwatcher-c.dll bin/Caddyfile|no|lacks: Caddyfile, libwatcher-c.dll"
  "the Linux server is not frankenphp.exe|Linux|rm bin/frankenphp; printf MZ >bin/frankenphp.exe|no|lacks: frankenphp"
  "application without its seed or entry page|Windows|rm htdocs/app/db/molavestra.db htdocs/login.php|no|lacks: login.php, app/db/molavestra.db"
  "a folder in the place of the seed|Linux|rm htdocs/app/db/molavestra.db; mkdir htdocs/app/db/molavestra.db|no|lacks: app/db/molavestra.db"
  "a link in the place of php.ini|Windows|rm bin/php.ini; ln -s /etc/hostname bin/php.ini|no|lacks: php.ini"
  "no VC++ runtime: a warning only|Windows|rm bin/VCRUNTIME140_1.dll|yes|VCRUNTIME140_1.dll"
  "a server folder that does not exist|Linux|rm -r bin|no|does not exist"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name system change passes texts <<<"$row"
  folder=$work/case
  rm -rf "$folder"
  make_vendor "$folder" "$system"
  (cd "$folder" && eval "$change")
  check "$system" "$folder/htdocs" "$folder/bin"
  status=$?
  if [[ $passes == yes ]]; then
    ((status == 0)) || fail "refused: $(cat "$work/out")"
  else
    ((status != 0)) || fail "accepted"
  fi
  IFS=';' read -ra wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    tr -s ' \n' ' ' <"$work/out" | grep -qF -- "$text" || fail "no '$text' in: $(cat "$work/out")"
  done
done

case_name="one folder alone: the other stays the demo's"
make_vendor "$work/alone" Windows
check Windows "$work/alone/htdocs" "" || fail "application alone refused: $(cat "$work/out")"
check Windows "" "$work/alone/bin" || fail "server alone refused: $(cat "$work/out")"

# The scripts refuse before they install, configure or build anything.
case_name="the build scripts refuse"
make_vendor "$work/partial" Windows
rm "$work/partial/bin/frankenphp.exe" "$work/partial/htdocs/app/db/molavestra.db"
for script in build-windows.sh package.sh; do
  copy=$work/repository-$script
  mkdir -p "$copy/scripts" "$copy/packaging"
  cp "$root/scripts/$script" "$copy/scripts/"
  cp "$root/packaging/vendor_folders.cmake" "$copy/packaging/"
  bash "$copy/scripts/$script" --application "$work/partial/htdocs" --server "$work/partial/bin" >"$work/out" 2>&1
  status=$?
  ((status != 0)) || fail "$script accepted the folders"
  tr -s ' \n' ' ' <"$work/out" | grep -qF 'app/db/molavestra.db' || fail "$script: no list in: $(cat "$work/out")"
  [[ ! -e $copy/build-windows && ! -e $copy/build-package ]] || fail "$script built something"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "vendor folders ok"
