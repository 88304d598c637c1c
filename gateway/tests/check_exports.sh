#!/bin/sh
# The library exports exactly its three C functions, and stays loaded once loaded
# (a PHP server worker would otherwise load it anew for every request).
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
if ! readelf -d "$lib" | grep -q 'Flags:.*NODELETE'; then
  echo "$lib is not linked with -z nodelete"
  exit 1
fi
echo "exports ok"
