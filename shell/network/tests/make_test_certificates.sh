#!/usr/bin/env bash
# Makes the certificates of the trust tests with the openssl tool, into <folder>: a
# practice's root and intermediate as Caddy makes them, the main PC's own certificate,
# and the wrong ones a workstation must refuse. Run at build time (also for the Windows
# build, whose tests read them under Wine).
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
cat >ext.cnf <<'CNF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[leaf]
basicConstraints=critical,CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:pcprincipal,DNS:pcprincipal.local,IP:127.0.0.2
[notca]
basicConstraints=critical,CA:FALSE
CNF
key() { echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key"; }
root() { # <name> <common name>
  # shellcheck disable=SC2046
  openssl req -x509 $(key "$1") -out "$1.crt" -subj "/CN=$2" -days 3650 -extensions ca -config ext.cnf -batch 2>/dev/null
}
signed() { # <name> <common name> <issuer> <extensions> <days>
  # shellcheck disable=SC2046
  openssl req -new $(key "$1") -out "$1.csr" -subj "/CN=$2" -batch 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days "$5" -extfile ext.cnf \
    -extensions "$4" -out "$1.crt" 2>/dev/null
}
root root "Cabinet Root"
root other_root "Autre Root"
signed inter "Cabinet Intermediate" root ca 30
signed leaf pcprincipal inter leaf 1
signed other_inter "Autre Intermediate" other_root ca 30
signed other_leaf pcprincipal other_inter leaf 1
signed direct_leaf pcprincipal root leaf 1
# An intermediate that may not sign: a leaf under it must be refused.
signed notca_inter "Pas une autorite" root notca 30
signed under_notca pcprincipal notca_inter leaf 1
# shellcheck disable=SC2046
openssl req -x509 $(key self) -out self.crt -subj /CN=pcprincipal -days 1 -extensions leaf -config ext.cnf -batch 2>/dev/null
touch done.stamp
