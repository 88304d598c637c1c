#!/bin/sh
# The library exports exactly its three C functions.
set -eu
lib=$1
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
want=$(printf '%s\n' corvane_execute_write corvane_free_string corvane_version)
if [ "$got" != "$want" ]; then
  echo "exported symbols of $lib:"
  echo "$got"
  echo "expected:"
  echo "$want"
  exit 1
fi
echo "exports ok"
