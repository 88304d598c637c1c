#!/bin/sh
# A base whose name has accents, spaces and characters outside any code page, written by
# the Windows gateway under Wine into a Linux folder (through the Z: drive) and read back
# from Linux: the file carries exactly that name in UTF-8 and holds the row.
#   utf8_path_under_wine.sh <wine-run.sh> <gateway_write_test.exe>
set -eu
runner=$1
tests=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
CORVANE_TEST_KEEP_DIR="Z:$dir" "$runner" "$tests" \
  --gtest_filter=Gateway.PathsKeepAccentsSpacesAndCharactersOutsideTheCodePage --gtest_color=no
name='é ü 中 ✓.db'
got=$(ls -A "$dir")
if [ "$got" != "$name" ]; then
  echo "files in $dir:"
  ls -A "$dir" | od -c
  exit 1
fi
rows=$(sqlite3 "$dir/$name" "SELECT a FROM t")
if [ "$rows" != "$name" ]; then
  echo "rows: $rows"
  exit 1
fi
echo "utf-8 path ok"
