#!/usr/bin/env bash
# The main PC on the practice network, simulated on loopback: molavestra-ctl turns the
# network side on (127.0.0.2, a free port), starts the demo installation's server, and
# the application's login page is then served over TLS with a certificate that chains
# to the root whose fingerprint `molavestra-ctl reseau` prints (checked with that root
# as the only authority). Stopping the server by its name stops the network side too.
# Also each failure text of `reseau`. Usage: network_e2e.sh <molavestra-ctl> <demo-install>.
# Uses port 5051 (run under its lock).
set -euo pipefail
ctl=$1
install=$2
work=$(mktemp -d)
export PROGRAMDATA=$work/pd MOLAVESTRA_BIN_DIR=$install/bin
root=$PROGRAMDATA/MolavestraViza
cleanup() {
  "$ctl" arreter_serveur >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run <expected exit> <expected text on stderr or stdout> <ctl arguments...>
run() {
  local want_rc=$1 want_text=$2 rc=0
  shift 2
  "$ctl" "$@" >"$work/out" 2>"$work/err" || rc=$?
  [[ $rc == "$want_rc" ]] || fail "molavestra-ctl $*: exit $rc, expected $want_rc ($(cat "$work/err"))"
  grep -qF -- "$want_text" "$work/out" "$work/err" || fail "molavestra-ctl $*: no \"$want_text\" in: $(cat "$work/out" "$work/err")"
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')

# The failure texts, and nothing stored by a refused command.
run 1 'Port invalide : "0"' reseau activer --port 0
run 1 'Adresse IPv4 invalide : "accueil"' reseau activer --adresse accueil
run 1 'Argument inattendu : --port' reseau activer --port 6000 --port 6001
run 1 'Argument inattendu : --port' reseau activer --port
run 1 'Argument inattendu : bof' reseau bof
run 1 'Argument inattendu : maintenant' reseau desactiver maintenant
[[ ! -e $root/reseau.conf ]] || fail "a refused command stored reseau.conf"
run 0 '"actif":false' reseau
mkdir -p "$root"
printf 'actif=oui\nport=cinq\n' >"$root/reseau.conf"
run 1 "Reglages du reseau illisibles ($root/reseau.conf) : ligne 2 : Port invalide" reseau
run 0 '"actif":false' reseau desactiver
printf 'adresse=https://accueil:5443/\nempreinte=%s\n' "$(printf '%064d' 0)" >"$root/poste.conf"
run 1 'molavestra-ctl poste quitter' reseau activer
rm "$root/poste.conf"

# On: the server started by ctl also serves the practice network.
run 0 '"actif":true' reseau activer --adresse 127.0.0.2 --port "$port"
mkdir -p "$root/data"
cp "$install/htdocs/app/db/molavestra.db" "$root/data/molavestra.db"
run 0 '"frankenphp_actif":true' initialiser

crt=$root/reseau/pki/authorities/local/root.crt
for _ in $(seq 150); do
  [[ -f $crt ]] && curl -s -o /dev/null -m 1 --cacert "$crt" "https://127.0.0.2:$port/" && break
  sleep 0.2
done
state=$("$ctl" reseau)
printf '%s\n' "$state" >"$work/state.json"
python3 - "$work/state.json" "$crt" "$port" <<'PY' || fail "the network side as a workstation sees it"
import hashlib, http.client, json, ssl, sys
state = json.load(open(sys.argv[1]))
pem = open(sys.argv[2]).read()
port = int(sys.argv[3])
der = ssl.PEM_cert_to_DER_cert(pem)
digest = hashlib.sha256(der).hexdigest().upper()
grouped = " ".join(digest[i:i + 4] for i in range(0, 64, 4))
assert state["empreinte"] == grouped, (state["empreinte"], grouped)
assert state["repond"] is True, state
name = state["noms"][0]
assert state["url"] == f"https://{name}:{port}/", state
# The printed root as the only authority, the name a workstation types.
context = ssl.create_default_context(cadata=pem)
for host in (name, name + ".local", "127.0.0.2"):
    conn = http.client.HTTPSConnection("127.0.0.2", port, context=context, timeout=10)
    conn.sock = context.wrap_socket(__import__("socket").create_connection(("127.0.0.2", port), 10),
                                    server_hostname=host)
    conn.request("GET", "/login.php", headers={"Host": f"{host}:{port}"})
    answer = conn.getresponse()
    body = answer.read().decode()
    assert answer.status == 200 and "Se connecter" in body, (host, answer.status, body[:300])
    conn.close()
# The root's key is never served, only the root.
conn = http.client.HTTPSConnection("127.0.0.2", port, context=context, timeout=10)
conn.request("GET", "/.well-known/molavestra/racine.pem")
assert conn.getresponse().read().decode() == pem
PY
run 0 'Empreinte du certificat racine : ' reseau --texte
run 0 "https://" reseau --texte
# What IT reads on the diagnostic page: the same address and fingerprint, and the answer.
print=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["empreinte"])' "$work/state.json")
url=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["url"])' "$work/state.json")
run 0 "\"libelle\":\"Reseau du cabinet : empreinte du certificat racine\",\"ok\":true,\"valeur\":\"$print\"" diagnostic_complet
run 0 "\"libelle\":\"Reseau du cabinet : adresse des postes\",\"ok\":true,\"valeur\":\"$url\"" diagnostic_complet
run 0 "\"libelle\":\"Reseau du cabinet : reponse\",\"ok\":true" diagnostic_complet

# The stop by name stops both sides.
run 0 'null' arreter_serveur
if curl -sk -o /dev/null -m 2 "https://127.0.0.2:$port/"; then fail "the network side outlived the stop"; fi

# Off: the next start serves this PC alone.
run 0 '"actif":false' reseau desactiver
run 0 '"frankenphp_actif":true' initialiser
if curl -sk -o /dev/null -m 2 "https://127.0.0.2:$port/"; then fail "the network side served while off"; fi
"$ctl" diagnostic_complet >"$work/out"
if grep -q "Reseau du cabinet" "$work/out"; then fail "network lines in the report of a PC on its own"; fi

((failures == 0)) && echo "network e2e: ok"
exit $((failures > 0))
