#!/usr/bin/env bash
# Signs one Windows program, DLL or installer in place (Authenticode, SHA-256) with
# osslsigncode, so that Windows names its publisher instead of "Editeur inconnu".
#
#   sign.sh --certificate <file.pfx | cert.pem> [--key <key.pem>] [--password-file <file>]
#           [--timestamp <url>] <file>
#
# A .pfx/.p12 holds the certificate and its key; a PEM certificate needs --key. The
# password is read from a file, never given on a command line that other users can see.
# Without --timestamp the signature ends with the certificate.
set -euo pipefail
certificate= key= password_file= timestamp=
while (($# > 1)); do
  case $1 in
    --certificate) certificate=$2 ;;
    --key) key=$2 ;;
    --password-file) password_file=$2 ;;
    --timestamp) timestamp=$2 ;;
    *) echo "sign.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
file=${1:-}
if [[ -z $certificate || -z $file ]]; then
  echo "usage: sign.sh --certificate <file> [--key <key.pem>] [--password-file <file>] [--timestamp <url>] <file>" >&2
  exit 2
fi
args=(sign -h sha256 -n MolavestraViza)
case ${certificate,,} in
  *.pfx | *.p12) args+=(-pkcs12 "$certificate") ;;
  *)
    if [[ -z $key ]]; then
      echo "sign.sh: a PEM certificate needs --key" >&2
      exit 2
    fi
    args+=(-certs "$certificate" -key "$key") ;;
esac
if [[ -n $password_file ]]; then args+=(-readpass "$password_file"); fi
if [[ -n $timestamp ]]; then args+=(-ts "$timestamp"); fi
signed=$(mktemp "$file.signing.XXXXXX")
trap 'rm -f "$signed"' EXIT
# osslsigncode writes a new file; the original stays as it was when signing fails.
rm -f "$signed"
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null
mv -f "$signed" "$file"
