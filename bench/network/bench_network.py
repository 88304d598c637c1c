#!/usr/bin/env python3
"""Practice network under load: simulated workstations against the main PC on this machine.

Starts the demo installation as the main PC (molavestra-ctl turns the network side on at
127.0.0.2 on a free port, then starts the server: PHP's built-in server on 127.0.0.1:5051
behind Debian's Caddy for HTTPS), in a scratch data root with a copy of the seed base.
Then, for each level of workstations, every workstation is an HTTPS client that trusts the
practice's root certificate alone and uses the practice's name (SNI and Host), as a
workstation's window does: it logs in once, then once a second, in turn, lists the
patients, opens one of them, and adds an appointment for that patient (the form's POST with
its CSRF token, then the page it is sent to, as a browser follows it). A write fails when
its answer is not the appointments page saying it was recorded, or when its row is not in
the base afterwards. Each level runs for a fixed time; the server is stopped at the end.

Holds /tmp/molavestra-port5051.lock (the demo server uses port 5051) from start to end.
Only loopback addresses are used. Run by hand, never as a test:

    python3 bench/network/bench_network.py --ctl build/molavestra-ctl --install build/demo-install
"""

import argparse
import fcntl
import http.client
import json
import math
import os
import random
import re
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timedelta

ADDRESS = "127.0.0.2"
LOCAL = ("127.0.0.1", 5051)
LOCK = "/tmp/molavestra-port5051.lock"
USER, PASSWORD = "dr.martin", "molavestra2026"
CSRF = re.compile(r'name="csrf" value="([0-9a-f]+)"')
PATIENT_LINK = re.compile(r'href="patient\.php\?id=(\d+)"')
# Appointments of the benchmark: 5 minutes each, one after the other from this date, so
# that none overlaps another (an overlap is refused until confirmed, by design).
FIRST_SLOT = datetime(2031, 1, 6, 0, 0)


def percentile(values, p):
    if not values:
        return float("nan")
    # Nearest rank: the smallest value with at least p % of the values at or below it.
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


class Target:
    """Where the workstations connect: the network side over TLS, or (for comparison)
    the local server directly over plain HTTP, bypassing Caddy."""

    def __init__(self, direct, port, name, root_pem):
        self.direct = direct
        self.port = port
        self.name = name
        self.context = None if direct else ssl.create_default_context(cadata=root_pem)
        self.host = f"127.0.0.1:{LOCAL[1]}" if direct else f"{name}:{port}"
        self.origin = ("http://" if direct else "https://") + self.host

    def connection(self):
        if self.direct:
            return http.client.HTTPConnection(*LOCAL, timeout=30)
        target = self

        class Workstation(http.client.HTTPSConnection):
            def connect(self):
                raw = socket.create_connection((ADDRESS, target.port), self.timeout)
                self.sock = target.context.wrap_socket(raw, server_hostname=target.name)

        return Workstation(ADDRESS, self.port, context=self.context, timeout=30)


class Browser:
    """One workstation's window: a kept-alive connection and its cookies."""

    def __init__(self, target):
        self.target = target
        self.conn = target.connection()
        self.cookies = {}
        self.csrf = ""

    def request(self, method, path, form=None):
        headers = {"Host": self.target.host, "Accept-Encoding": "identity"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            headers["Origin"] = self.target.origin
        for attempt in (0, 1):
            try:
                self.conn.request(method, path, body=body, headers=headers)
                answer = self.conn.getresponse()
                text = answer.read().decode("utf-8", "replace")
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # A kept-alive connection the server closed meanwhile: once more on a new one.
                self.conn.close()
                if attempt:
                    raise
        for cookie in answer.msg.get_all("Set-Cookie") or []:
            name, _, rest = cookie.partition("=")
            value = rest.split(";", 1)[0]
            if value in ("", "deleted"):
                self.cookies.pop(name.strip(), None)
            else:
                self.cookies[name.strip()] = value
        found = CSRF.search(text)
        if found:
            self.csrf = found.group(1)
        return answer.status, answer.getheader("Location"), text

    def login(self):
        self.request("GET", "/login.php")
        status, location, _ = self.request(
            "POST", "/login.php", {"csrf": self.csrf, "identifiant": USER, "mot_de_passe": PASSWORD})
        if status != 303 or location != "index.php":
            raise RuntimeError(f"login refused: {status} {location}")
        self.request("GET", "/index.php")
        if not self.csrf:
            raise RuntimeError("no CSRF token after login")


class Level:
    """Shared state of one level: the schedule, the slots and what was measured."""

    def __init__(self, tag, count, seconds, slot_base):
        self.tag = tag
        self.count = count
        self.seconds = seconds
        self.lock = threading.Lock()
        self.next_slot = slot_base
        self.actions = []  # (kind, latency s, ok)
        self.posts = []  # latency s of the write's POST alone (without the page it leads to)
        self.http = 0
        self.writes = []  # (motif, answered ok)
        self.late = 0
        self.errors = []
        # Logins a few at a time, as staff arrive: the application counts each attempt
        # on an identifiant as a failure until its password is found right, so five at
        # the same instant on the one demo account would make the next ones wait.
        self.logins = threading.Semaphore(3)
        self.logins_refused = 0
        self.ready = threading.Barrier(count + 1)
        self.go = threading.Event()
        self.start = 0.0

    def slot(self):
        with self.lock:
            slot = self.next_slot
            self.next_slot += 1
        return FIRST_SLOT + timedelta(minutes=5 * slot)


def workstation(level, target, index):
    browser = Browser(target)
    try:
        with level.logins:
            browser.login()
    except Exception as error:  # noqa: BLE001 - counted, the level goes on
        level.errors.append(f"workstation {index}: {error}")
        with level.lock:
            level.logins_refused += 1
        browser = None
    level.ready.wait()
    level.go.wait()
    if browser is None:
        return
    rng = random.Random(index)
    due = level.start + rng.random()
    end = level.start + level.seconds
    patients = []
    patient = None
    step = 0
    written = 0
    while due < end:
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        kind = ("liste", "fiche", "ecriture")[step % 3]
        begin = time.monotonic()
        ok = False
        requests = 0
        try:
            if kind == "liste":
                status, _, text = browser.request("GET", "/patients.php")
                requests = 1
                patients = PATIENT_LINK.findall(text) or patients
                ok = status == 200 and bool(patients)
            elif kind == "fiche":
                patient = rng.choice(patients) if patients else "1"
                status, _, text = browser.request("GET", f"/patient.php?id={patient}")
                requests = 1
                ok = status == 200
            else:
                slot = level.slot()
                motif = f"banc {level.tag}-{index}-{written}"
                written += 1
                status, location, _ = browser.request("POST", "/rendez_vous.php", {
                    "csrf": browser.csrf, "action": "ajouter", "patient_id": patient or "1",
                    "date": slot.strftime("%Y-%m-%d"), "heure": slot.strftime("%H:%M"),
                    "duree_minutes": "5", "motif": motif})
                requests = 1
                with level.lock:
                    level.posts.append(time.monotonic() - begin)
                if status == 303 and location == "rendez_vous.php":
                    status, _, text = browser.request("GET", "/rendez_vous.php")
                    requests = 2
                    said = f"Rendez-vous du {slot.strftime('%d/%m/%Y %H:%M')} enregistré."
                    ok = status == 200 and said in text
                with level.lock:
                    level.writes.append((motif, ok))
        except Exception as error:  # noqa: BLE001 - a failed action, counted
            level.errors.append(f"workstation {index} {kind}: {error!r}")
            browser.conn.close()
        latency = time.monotonic() - begin
        with level.lock:
            level.actions.append((kind, latency, ok))
            level.http += requests
        step += 1
        due += 1.0
        if due < time.monotonic():
            # Behind: the next action goes at once, without a burst to catch up.
            level.late += 1
            due = time.monotonic()
    browser.conn.close()


def process_cpu():
    """CPU seconds of the server's processes (all run under the name frankenphp), by
    program: caddy (TLS and the proxy) and php (the application's workers)."""
    ticks = os.sysconf("SC_CLK_TCK")
    totals = {"caddy": 0.0, "php": 0.0, "php_processes": 0}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0]
            if os.path.basename(argv0) != b"frankenphp":
                continue
            program = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        key = "caddy" if program.startswith("caddy") else "php"
        # utime and stime of each live process (the PHP workers are processes of their own).
        totals[key] += (int(fields[11]) + int(fields[12])) / ticks
        totals["php_processes"] += key == "php"
    return totals


def run_level(target, database, count, seconds, slot_base):
    tag = f"{count}p{os.getpid()}"
    level = Level(tag, count, seconds, slot_base)
    threads = [threading.Thread(target=workstation, args=(level, target, i), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    # Logged in first (each login checks a bcrypt hash): the measure starts together.
    level.ready.wait()
    load_before = os.getloadavg()[0]
    cpu_before, own_before = process_cpu(), os.times()
    level.start = time.monotonic() + 0.1
    level.go.set()
    for thread in threads:
        thread.join(seconds + 120)
    elapsed = time.monotonic() - level.start
    cpu_after, own_after = process_cpu(), os.times()
    load_after = os.getloadavg()[0]

    # Every write in the base once, whatever its answer said.
    db = sqlite3.connect(database, timeout=30)
    try:
        stored = dict(db.execute("SELECT motif, count(*) FROM rendez_vous WHERE motif LIKE ? GROUP BY motif",
                                 (f"banc {tag}-%",)))
    finally:
        db.close()
    answered_failed = sum(1 for _, ok in level.writes if not ok)
    missing = sum(1 for motif, ok in level.writes if ok and stored.get(motif, 0) != 1)
    written_anyway = sum(1 for motif, ok in level.writes if not ok and stored.get(motif, 0) > 0)

    def p95(kind=None):
        return percentile([lat for k, lat, _ in level.actions if kind in (None, k)], 95) * 1000

    return {
        "workstations": count,
        "seconds": round(elapsed, 1),
        "actions_per_s": round(len(level.actions) / elapsed, 2),
        "http_per_s": round(level.http / elapsed, 2),
        "p50_ms": round(percentile([lat for _, lat, _ in level.actions], 50) * 1000, 1),
        "p95_ms": round(p95(), 1),
        "p95_list_ms": round(p95("liste"), 1),
        "p95_open_ms": round(p95("fiche"), 1),
        "p95_write_ms": round(p95("ecriture"), 1),
        "p50_post_ms": round(percentile(level.posts, 50) * 1000, 1),
        "p95_post_ms": round(percentile(level.posts, 95) * 1000, 1),
        "max_ms": round(max((lat for _, lat, _ in level.actions), default=0) * 1000, 1),
        "logins_refused": level.logins_refused,
        "failed_actions": sum(1 for _, _, ok in level.actions if not ok),
        "writes": len(level.writes),
        "failed_writes": answered_failed + missing,
        "written_despite_failure": written_anyway,
        "late": level.late,
        "cpu_caddy_s": round(cpu_after["caddy"] - cpu_before["caddy"], 2),
        "cpu_php_s": round(cpu_after["php"] - cpu_before["php"], 2),
        "cpu_client_s": round((own_after.user + own_after.system) - (own_before.user + own_before.system), 2),
        "load": f"{load_before:.1f}-{load_after:.1f}",
        "php_processes": cpu_after["php_processes"],
        "errors": level.errors[:5],
    }, level.next_slot


def ctl(program, env, *args):
    answer = subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=120)
    if answer.returncode != 0:
        raise RuntimeError(f"molavestra-ctl {' '.join(args)}: {answer.stderr.strip() or answer.stdout.strip()}")
    return answer.stdout


def add_patients(database, count):
    """A practice's size of list: extra patients in the working base (before the start)."""
    rng = random.Random(7)
    names = ["Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois", "Moreau", "Laurent",
             "Simon", "Michel", "Lefebvre", "Leroy", "Roux", "David", "Bertrand", "Morel", "Fournier", "Girard"]
    first = ["Lucie", "Hugo", "Emma", "Louis", "Jade", "Gabriel", "Louise", "Arthur", "Alice", "Jules"]
    with sqlite3.connect(database) as db:
        db.executemany(
            "INSERT INTO patients (nom, prenom, date_naissance, telephone, email, adresse) VALUES (?, ?, ?, ?, ?, ?)",
            [(rng.choice(names), rng.choice(first), f"{rng.randint(1930, 2020)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
              f"06 {rng.randint(10, 99)} {rng.randint(10, 99)} {rng.randint(10, 99)} {rng.randint(10, 99)}",
              f"patient{i}@example.fr", f"{rng.randint(1, 120)} rue de la Paix, 69002 Lyon") for i in range(count)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ctl", required=True, help="molavestra-ctl of the build")
    parser.add_argument("--install", required=True, help="the demo installation (build/demo-install)")
    parser.add_argument("--levels", default="1,5,10,20", help="numbers of workstations, in order")
    parser.add_argument("--seconds", type=float, default=20, help="duration of each level")
    parser.add_argument("--patients", type=int, default=0, help="extra patients added to the seed base")
    parser.add_argument("--direct", action="store_true",
                        help="connect to the local server over HTTP on 127.0.0.1:5051 instead (no Caddy, no TLS)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    levels = [int(n) for n in args.levels.split(",")]
    ctl_path = os.path.abspath(args.ctl)
    install = os.path.abspath(args.install)

    # Python opens files close-on-exec: the lock is not held by the server it starts
    # (as `flock -o`), and goes with this process.
    lock = open(LOCK, "a")
    print(f"waiting for {LOCK} ...", file=sys.stderr)
    fcntl.flock(lock, fcntl.LOCK_EX)

    work = tempfile.mkdtemp(prefix="molavestra-netbench-")
    env = dict(os.environ, PROGRAMDATA=f"{work}/pd", MOLAVESTRA_BIN_DIR=f"{install}/bin")
    root = f"{work}/pd/MolavestraViza"
    database = f"{root}/data/molavestra.db"
    results = []
    try:
        probe = socket.socket()
        probe.bind((ADDRESS, 0))
        port = probe.getsockname()[1]
        probe.close()
        ctl(ctl_path, env, "reseau", "activer", "--adresse", ADDRESS, "--port", str(port))
        os.makedirs(f"{root}/data")
        shutil.copyfile(f"{install}/htdocs/app/db/molavestra.db", database)
        if args.patients:
            add_patients(database, args.patients)
        ctl(ctl_path, env, "initialiser")
        crt = f"{root}/reseau/pki/authorities/local/root.crt"
        deadline = time.monotonic() + 30
        while not os.path.exists(crt) and time.monotonic() < deadline:
            time.sleep(0.2)
        state = json.loads(ctl(ctl_path, env, "reseau"))
        pem = open(crt).read()
        target = Target(args.direct, port, state["noms"][0], pem)
        while True:
            try:
                Browser(target).request("GET", "/login.php")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        print(f"main PC: https://{target.name}:{port}/ on {ADDRESS}"
              + (" (measured directly on 127.0.0.1:5051)" if args.direct else ""), file=sys.stderr)

        slot = 0
        for count in levels:
            result, slot = run_level(target, database, count, args.seconds, slot)
            results.append(result)
            print(json.dumps(result, ensure_ascii=False), file=sys.stderr)
            time.sleep(2)
    finally:
        try:
            ctl(ctl_path, env, "arreter_serveur")
        except Exception as error:  # noqa: BLE001 - the stop is tried, the figures stay
            print(f"stop: {error}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        lock.close()

    columns = ["workstations", "actions_per_s", "http_per_s", "p50_ms", "p95_ms", "p95_list_ms", "p95_open_ms",
               "p95_write_ms", "p50_post_ms", "p95_post_ms", "max_ms", "writes", "failed_writes", "failed_actions", "logins_refused", "late", "cpu_caddy_s",
               "cpu_php_s", "cpu_client_s", "load"]
    print(" | ".join(columns))
    for r in results:
        print(" | ".join(str(r[c]) for c in columns))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)
    goal = next((r for r in results if r["workstations"] == 10), None)
    if goal is not None:
        met = goal["p95_ms"] <= 200 and goal["failed_writes"] == 0
        print(f"goal (10 workstations, p95 <= 200 ms, no failed write): {'met' if met else 'not met'}")


if __name__ == "__main__":
    main()
