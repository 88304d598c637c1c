#!/usr/bin/env bash
# Optional signing (sign.sh with osslsigncode) on a certificate made for this test only:
# a .pfx with its password in a file, a PEM certificate with its key, what is refused,
# and an installer signed through makensis (!finalize) that osslsigncode verifies.
#
#   signing_test.sh <sign.sh> <a Windows program> <makensis> [makensis options...] <script.nsi>
set -uo pipefail
sign=$1 program=$2 makensis=$3
shift 3
nsis_args=("${@:1:$#-1}")
nsi=${!#}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL [$case_name] $*"
  failures=$((failures + 1))
}
verified() { osslsigncode verify -CAfile cert.pem -in "$1" >"$work/verify.log" 2>&1; }

case_name=certificate
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Cabinet dentaire de test/O=Molavestra" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" 2>/dev/null || exit 1
printf 'mot de passe' >password
printf 'autre chose' >wrong
openssl pkcs12 -export -in cert.pem -inkey key.pem -out cert.pfx -passout file:password || exit 1

case_name=unsigned
cp "$program" unsigned.exe
verified unsigned.exe && fail "an unsigned program passes verification"

# name | sign.sh options | signed?
cases=(
  "pfx with its password|--certificate cert.pfx --password-file password|yes"
  "PEM certificate and key|--certificate cert.pem --key key.pem|yes"
  "pfx with a wrong password|--certificate cert.pfx --password-file wrong|no"
  "PEM certificate without its key|--certificate cert.pem|no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name options expected <<<"$row"
  cp "$program" target.exe
  read -ra opts <<<"$options"
  bash "$sign" "${opts[@]}" target.exe >/dev/null 2>&1
  status=$?
  if [[ $expected == yes ]]; then
    ((status == 0)) || fail "sign.sh failed ($status)"
    verified target.exe || fail "not verified: $(tail -3 verify.log)"
  else
    ((status != 0)) || fail "sign.sh succeeded"
    cmp -s "$program" target.exe || fail "the file changed"
  fi
  [[ -z $(find . -name 'target.exe.signing.*') ]] || fail "a temporary file was left"
done

case_name="signed installer"
printf '#!/usr/bin/env bash\nexec bash %q --certificate %q --password-file %q "$1"\n' \
  "$sign" "$work/cert.pfx" "$work/password" >sign-file.sh
if "$makensis" "${nsis_args[@]}" -DSIGN_SCRIPT="$work/sign-file.sh" -DPROGRAM_EXE="$program" \
  -DOUTFILE="$work/MolavestraViza-signed.exe" "$nsi" >makensis.log 2>&1; then
  verified MolavestraViza-signed.exe || fail "the installer is not verified: $(tail -3 verify.log)"
else
  fail "makensis: $(tail -5 makensis.log)"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "signing ok"
