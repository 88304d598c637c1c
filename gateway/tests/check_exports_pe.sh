#!/bin/sh
# The DLL exports exactly its three C functions (read from its PE export table).
#   check_exports_pe.sh <objdump> <molavestra_corvane.dll>
set -eu
objdump=$1
dll=$2
# The table's rows: "[Ordinal/Name Pointer] Table" then "\t[   0] +base[   1] name".
got=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] *\(+base\[ *[0-9]*\] *\)\{0,1\}\([A-Za-z_][A-Za-z0-9_@]*\)$/\2/p' | sort)
want=$(printf '%s\n' corvane_execute_write corvane_free_string corvane_version)
if [ "$got" != "$want" ]; then
  echo "exported symbols of $dll:"
  echo "$got"
  echo "expected:"
  echo "$want"
  exit 1
fi
echo "exports ok"
