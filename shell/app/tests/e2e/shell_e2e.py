#!/usr/bin/env python3
"""End-to-end runs of molavestra-viza under Xvfb, with an XEmbed tray host (trayer),
xdotool for the pointer and keyboard, and the demo installation's server stand-in.

Run inside xvfb-run (the CTest registration does that):
    shell_e2e.py <scenario> --program P --install DIR --close-helper X --screenshots DIR

Scenarios:
    tray      splash -> application, close hides, tray click shows, "Redemarrer le
              serveur" restarts and shows the hidden main window, diagnostic window
              (one, report shows the server active, comes back as it was after a
              close), "Quitter" stops the server, leaves one backup, status 0.
    bridge    a page of the local server gets nothing from the bridge; a download
              lands in the temporary profile's Downloads and is opened by its path.
              Runs without any tray host: the program must keep running all the same.
    indicator with a StatusNotifierWatcher on the session bus (a stand-in), the tray
              is a StatusNotifierItem: identity, five entries, "Diagnostic", "Quitter".
    cookies   a persistent cookie of the practice application survives a restart.
    nodisplay without a display: "erreur au lancement de MolavestraViza", failure status.
    flood     a page of the local server posts commands to the native handler in 30 ms
              bursts: the tray menu opens meanwhile, the diagnostic page reached from it
              works, "Quitter" ends with status 0.
    downloads downloads into the desktop's download folder under free numbered names,
              documents only opened, notifications (with "Ouvrir le dossier") through a
              stand-in service on a private bus, a restart from the tray notified; no
              GLib/GTK/GDK warning on standard error.
    single    on a private session bus, a second launch exits 0 at once and brings the
              first one's hidden main window back, shown and focused.
    sessionend SIGTERM (sent twice) and, on a second launch, SIGHUP run the quit sequence:
              server stopped, one quit backup (the newest), status 0. The first launch,
              finding no backup, makes an automatic one once the server answers; the
              second, finding a fresh one, does not.
    daily     with the test-only interval shortened to 2 s, automatic backups follow each
              other while the server keeps answering; the quit's backup is the last.
    nobus     the same with no session bus configured.

The program reports what it does through its test hook (MOLAVESTRA_TEST_EVENTS): one
line per event, e.g. "page-loaded main http://127.0.0.1:5051/login.php"; creating
"<events>.dump" makes it write each window's text.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WAIT = 25.0  # seconds for one expected event; generous for a loaded 2-core machine
TRAY_X, TRAY_Y = 16, 16  # the only icon in trayer's 64x32 panel at the top-left corner


class Failure(Exception):
    pass


def port_answers():
    try:
        with socket.create_connection(("127.0.0.1", 5051), timeout=0.5):
            return True
    except OSError:
        return False


def server_pids(marker):
    """Processes named frankenphp whose environment mentions our temporary folder."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0]
            if os.path.basename(argv0) != b"frankenphp":
                continue
            if marker.encode() in (entry / "environ").read_bytes():
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


class Run:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.tmp = Path(tempfile.mkdtemp(prefix=f"mv-e2e-{name}-"))
        self.events_path = self.tmp / "events"
        self.events_path.touch()
        self.stderr_path = self.tmp / "stderr.log"
        self.processes = []
        self.program = None
        self.env = dict(os.environ)
        for variable in ("USERPROFILE", "XDG_DATA_HOME", "XDG_CACHE_HOME", "MOLAVESTRA_BIN_DIR"):
            self.env.pop(variable, None)
        (self.tmp / "home").mkdir()
        self.env.update({
            "PROGRAMDATA": str(self.tmp / "programdata"),
            "HOME": str(self.tmp / "home"),
            "MOLAVESTRA_TEST_EVENTS": str(self.events_path),
            # No session bus: the tray is the XEmbed status icon, and nothing autolaunches a bus.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(self.tmp / "no-bus"),
            "NO_AT_BRIDGE": "1",
        })
        self.screenshots = Path(args.screenshots)
        self.screenshots.mkdir(parents=True, exist_ok=True)

    # ---- processes ----------------------------------------------------------------

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def start_tray_host(self):
        self.start(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                    "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--expand", "false"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_program(self):
        self.stderr_file = open(self.stderr_path, "w")
        self.program = self.start([self.args.program], stdout=self.stderr_file, stderr=self.stderr_file)

    def cleanup(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        deadline = time.time() + 5
        while time.time() < deadline:
            pids = server_pids(str(self.tmp))
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        if os.environ.get("MOLAVESTRA_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- observation --------------------------------------------------------------

    def events(self):
        return self.events_path.read_text(errors="replace").splitlines()

    def wait_event(self, predicate, what, timeout=WAIT, poke=False):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.events():
                if predicate(line):
                    return line
            if self.program and self.program.poll() is not None:
                raise Failure(f"program ended ({self.program.returncode}) while waiting for {what}")
            if poke:  # the hook then writes the pages' text
                Path(str(self.events_path) + ".dump").touch()
            time.sleep(0.25 if poke else 0.05)
        raise Failure(f"timed out waiting for {what}")

    def stderr_lines(self):
        return self.stderr_path.read_text(errors="replace").splitlines() if self.stderr_path.exists() else []

    def wait_stderr(self, predicate, what, timeout=WAIT):
        """Waits until the program's standard error, as a list of lines, satisfies `predicate`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate(self.stderr_lines()):
                return
            if self.program and self.program.poll() is not None:
                raise Failure(f"program ended ({self.program.returncode}) while waiting for {what}")
            time.sleep(0.05)
        raise Failure(f"timed out waiting for {what}")

    def expect_exit_zero(self, after):
        """Waits for the program to end after `after` (the quit request) with status 0."""
        try:
            code = self.program.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end after {after}")
        if code != 0:
            raise Failure(f"exit status {code} after {after}, expected 0")

    def screenshot(self, name):
        subprocess.run(["import", "-window", "root", str(self.screenshots / f"{name}.png")], check=False,
                       env=self.env, timeout=20)

    def windows(self, title):
        """Visible top-level windows with this exact title (the tray icon's small window
        carries the product name too: only windows larger than an icon count)."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, env=self.env)
        windows = []
        for window in found.stdout.split():
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                      capture_output=True, text=True, env=self.env).stdout
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) > 100 and int(values.get("HEIGHT", "0")) > 100:
                windows.append(window)
        return windows

    def xdotool(self, *argv):
        subprocess.run(["xdotool", *argv], check=True, env=self.env)

    def tray_menu(self, downs):
        """Right click on the tray icon, then pick the entry `downs` steps down."""
        shown = self.events().count("menu-shown")
        self.xdotool("mousemove", str(TRAY_X), str(TRAY_Y), "click", "3")
        self.wait_event(lambda l: self.events().count("menu-shown") > shown, "the tray menu")
        time.sleep(0.2)  # the menu takes the keyboard once mapped
        self.xdotool("key", *(["Down"] * downs), "Return")

    def report(self):
        # The last lines only, without repeated page-text dumps.
        lines, seen = [], set()
        for line in self.events():
            if line.startswith("text "):
                if line in seen:
                    continue
                seen.add(line)
                line = line[:400]
            lines.append(line)
        sys.stderr.write(f"--- events ({self.name})\n" + "\n".join(lines[-60:]) + "\n")
        if self.stderr_path.exists():
            sys.stderr.write(f"--- program stderr\n{self.stderr_path.read_text(errors='replace')}\n")


def starts(prefix):
    return lambda line: line.startswith(prefix)


def app_page(line):
    return line.startswith("page-loaded main http://127.0.0.1:5051/")


# ---- scenarios --------------------------------------------------------------------

def scenario_tray(run):
    run.start_tray_host()
    run.start_program()

    run.wait_event(starts("page-committed main molavestra://localhost/index.html"), "the splash page")
    try:  # the picture only: the splash may already be gone when the server is quick
        run.wait_event(starts("title main MolavestraViza"), "the splash page's title", timeout=5)
        time.sleep(0.3)
    except Failure:
        pass
    run.screenshot("splash")
    run.wait_event(app_page, "the practice application in the main window")
    if not port_answers():
        raise Failure("the application is shown but the port does not answer")
    run.screenshot("application")
    app_loads = sum(1 for line in run.events() if line.startswith("page-loaded main"))

    # Close the main window: hidden, not destroyed; the program goes on.
    run.wait_event(starts("tray-embedded"), "the tray icon in the tray host")
    main_ids = run.windows("MolavestraViza")
    if len(main_ids) != 1:
        raise Failure(f"expected one main window, found {main_ids}")
    subprocess.run([run.args.close_helper, main_ids[0]], check=True, env=run.env)
    run.wait_event(starts("window-hidden main"), "the main window hidden by its close button")
    time.sleep(0.3)
    if run.windows("MolavestraViza") or run.program.poll() is not None:
        raise Failure("the main window is still visible, or the program ended")

    # A left click on the tray brings it back with its page as it was.
    run.xdotool("mousemove", str(TRAY_X), str(TRAY_Y), "click", "1")
    run.wait_event(lambda l: l == "window-shown main" and run.events().count("window-hidden main") == 1,
                   "the main window shown again")
    if len(run.windows("MolavestraViza")) != 1:
        raise Failure("the main window did not come back")
    if sum(1 for line in run.events() if line.startswith("page-loaded main")) != app_loads:
        raise Failure("the main window was reloaded")

    # Hidden again, then "Redemarrer le serveur": a new server, then the main window is shown.
    servers_before = set(server_pids(str(run.tmp)))
    subprocess.run([run.args.close_helper, main_ids[0]], check=True, env=run.env)
    run.wait_event(lambda l: run.events().count("window-hidden main") == 2, "the main window hidden again")
    run.tray_menu(2)
    run.wait_event(lambda l: run.events().count("window-shown main") == 3, "the main window after the restart")
    if not port_answers() or not set(server_pids(str(run.tmp))) - servers_before:
        raise Failure("no new server answering after the restart")
    if sum(1 for line in run.events() if line.startswith("page-loaded main")) != app_loads:
        raise Failure("the main window was reloaded by the restart")

    # Right click -> "Diagnostic": one window whose report shows the server active.
    run.tray_menu(3)
    run.wait_event(starts("page-loaded diagnostic molavestra://localhost/diagnostic.html"), "the diagnostic window")
    run.wait_event(lambda l: l.startswith("text diagnostic") and "SERVEUR ACTIF" in l.upper(),
                   "a diagnostic report with the server active", poke=True)
    run.screenshot("diagnostic")
    # Chosen again: still one window, not reloaded.
    run.tray_menu(3)
    time.sleep(1.0)
    if len(run.windows("MolavestraViza - Diagnostic")) != 1:
        raise Failure("expected exactly one diagnostic window")
    if sum(1 for line in run.events() if line.startswith("page-loaded diagnostic")) != 1:
        raise Failure("the diagnostic window was created or loaded twice")
    # Closed, then chosen again: the same window comes back as it was.
    diagnostic_ids = run.windows("MolavestraViza - Diagnostic")
    subprocess.run([run.args.close_helper, diagnostic_ids[0]], check=True, env=run.env)
    run.wait_event(starts("window-hidden diagnostic"), "the diagnostic window hidden by its close button")
    run.tray_menu(3)
    run.wait_event(lambda l: run.events().count("window-shown diagnostic") == 2, "the diagnostic window back")
    if run.windows("MolavestraViza - Diagnostic") != diagnostic_ids:
        raise Failure("not the same diagnostic window")
    if sum(1 for line in run.events() if line.startswith("page-loaded diagnostic")) != 1:
        raise Failure("the diagnostic window was reloaded")

    # "Quitter": server stopped, the quit's backup after the automatic one, status 0.
    run.tray_menu(4)
    run.expect_exit_zero("Quitter")
    if port_answers() or server_pids(str(run.tmp)):
        raise Failure("the server still runs after Quitter")
    expect_quit_backup(run, automatic=1)
    expect_no_toolkit_warnings(run)


AUTOMATIC_LINE = "[backup] sauvegarde automatique creee : "
QUIT_LINE = "[backup] sauvegarde creee : "


def backup_folders(run):
    backups = run.tmp / "programdata" / "MolavestraViza" / "backups"
    return sorted(p for p in backups.iterdir() if p.is_dir()) if backups.is_dir() else []


def expect_quit_backup(run, automatic):
    """After the quit: `automatic` automatic backups and one quit backup, each its own
    folder holding the database; the quit's is the newest and its line the last."""
    lines = run.stderr_lines()
    backup_lines = [l for l in lines if l.startswith("[backup]")]
    automatic_lines = [l for l in backup_lines if l.startswith(AUTOMATIC_LINE)]
    quit_lines = [l for l in backup_lines if l.startswith(QUIT_LINE)]
    if len(automatic_lines) != automatic or len(quit_lines) != 1 or backup_lines[-1] != quit_lines[0]:
        raise Failure(f"expected {automatic} automatic backup(s), then one quit backup: {backup_lines}")
    folders = backup_folders(run)
    named = [Path(l.split(" : ", 1)[1]) for l in automatic_lines + quit_lines]
    # Never out of order, each in a folder of its own.
    if sorted(named) != named or folders[-1] != named[-1]:
        raise Failure(f"the quit's backup is not the newest: lines {named}, folders {folders}")
    for folder in named:
        if folder not in folders or not (folder / "molavestra.db").is_file():
            raise Failure(f"no database in the backup {folder}")


def scenario_sessionend(run):
    for number, sig in enumerate([signal.SIGTERM, signal.SIGHUP]):
        name = signal.Signals(sig).name
        run.start_program()
        run.wait_event(app_page, f"the practice application ({name} run)")
        if number == 0:
            # No backup yet: one as soon as the server answers, the server running on.
            run.wait_stderr(lambda ls: any(l.startswith(AUTOMATIC_LINE) for l in ls), "the automatic backup")
            if not port_answers():
                raise Failure("the server stopped for the automatic backup")
            time.sleep(1.1)  # the quit's backup in a second of its own, so in a folder of its own
        before = len(backup_folders(run))
        run.program.send_signal(sig)
        if number == 0:
            # A second request while the quit runs (it lasts at least its 800 ms pause) starts nothing.
            run.wait_event(lambda l: l == "session-end", f"{name} as a session end")
            run.program.send_signal(sig)
        run.expect_exit_zero(name)
        if port_answers() or server_pids(str(run.tmp)):
            raise Failure(f"the server still runs after {name}")
        if run.events().count("session-end") != (2 if number == 0 else 1):
            raise Failure(f"{name} did not reach the program as a session end each time")
        expect_quit_backup(run, automatic=1 if number == 0 else 0)
        if len(backup_folders(run)) != before + 1:
            raise Failure(f"{name}: not exactly one new backup folder")
        run.events_path.write_text("")


def scenario_daily(run):
    run.env["MOLAVESTRA_TEST_BACKUP_INTERVAL_S"] = "2"
    run.start_program()
    run.wait_event(app_page, "the practice application")
    run.wait_stderr(lambda ls: sum(l.startswith(AUTOMATIC_LINE) for l in ls) >= 2, "a second automatic backup")
    if not port_answers():
        raise Failure("the server stopped for the automatic backups")
    run.program.send_signal(signal.SIGTERM)
    run.expect_exit_zero("SIGTERM")
    automatic = sum(l.startswith(AUTOMATIC_LINE) for l in run.stderr_lines())
    expect_quit_backup(run, automatic=automatic)


PROBE_PAGE = r"""<?php header('Content-Type: text/html; charset=utf-8'); ?><!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>
<p>Sonde du pont de commandes</p>
<script>
(async function () {
  const r = {};
  r.molavestra = typeof window.molavestra;
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.molavestra;
  r.handler = typeof h;
  async function post(message) {
    // A post in flight when the handler goes away may never settle.
    const silence = new Promise(function (resolve) { setTimeout(resolve, 2000); });
    try {
      const answer = await Promise.race([h.postMessage(message), silence]);
      return answer === undefined ? "no answer" : JSON.stringify(answer);
    } catch (e) {
      return "rejected: " + e;
    }
  }
  if (h) {
    r.invoke = await post({kind: "invoke", name: "arreter_serveur", args: {}});
    r.open = await post({kind: "open", url: "https://example.org/"});
  }
  // The handler may be there for an instant after the page commits, never later.
  await new Promise(function (resolve) { setTimeout(resolve, 500); });
  const later = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.molavestra;
  r.later = typeof later;
  document.title = "probe " + JSON.stringify(r);
  if (!sessionStorage.getItem("download")) {
    sessionStorage.setItem("download", "1");
    setTimeout(function () { location.href = "download.php"; }, 200);
  }
})();
</script></body></html>
"""

DOWNLOAD_NAME = "facture 12 & (co)'$x.pdf"
DOWNLOAD_PAGE = r"""<?php
header('Content-Type: application/pdf');
header('Content-Disposition: attachment; filename="facture 12 & (co)\'$x.pdf"');
echo "%PDF-1.4\n% molavestra e2e\n%%EOF\n";
"""

FAKE_XDG_OPEN = """#!/bin/sh
# Records its arguments, one per line, instead of opening anything.
for a in "$@"; do printf '%s\\n' "$a"; done >> "$MOLAVESTRA_E2E_OPENED"
"""


def scenario_bridge(run):
    # A private copy of the installation whose application pages are the probe.
    private_install(run, {"index.php": PROBE_PAGE, "login.php": PROBE_PAGE, "download.php": DOWNLOAD_PAGE})
    fake_bin = run.tmp / "fakebin"
    fake_bin.mkdir()
    (fake_bin / "xdg-open").write_text(FAKE_XDG_OPEN)
    (fake_bin / "xdg-open").chmod(0o755)
    opened = run.tmp / "opened"
    run.env.update({
        "PATH": f"{fake_bin}:{run.env['PATH']}",
        "MOLAVESTRA_E2E_OPENED": str(opened),
    })

    run.start_program()
    line = run.wait_event(starts("title main probe "), "the probe page's findings")
    findings = json.loads(line[len("title main probe "):])
    print(f"probe page findings: {findings}")
    if findings.get("molavestra") != "undefined":
        raise Failure(f"the script interface reached the local server's page: {findings}")
    for key in ("invoke", "open"):
        if key in findings:
            # Refused by the native side, or no handler any more (WebKit rejects or drops the post).
            answer = findings[key]
            if answer != "no answer" and not answer.startswith("rejected") and json.loads(answer).get("ok") is not False:
                raise Failure(f"the bridge answered the local server's page ({key}): {answer}")
    if findings.get("later") != "undefined":
        raise Failure(f"the native handler stays reachable from the local server's page: {findings}")
    if not any(l.startswith("page-loaded main http://127.0.0.1:5051/") for l in run.events()):
        raise Failure("no application page loaded")

    finished = run.wait_event(starts("download-"), "the end of the download")
    expected = run.tmp / "home" / "Downloads" / DOWNLOAD_NAME
    if finished != f"download-finished {expected}":
        raise Failure(f"unexpected download outcome: {finished}")
    if not expected.read_bytes().startswith(b"%PDF-1.4"):
        raise Failure("the downloaded file is not the served PDF")
    deadline = time.time() + WAIT
    while time.time() < deadline and not opened.exists():
        time.sleep(0.05)
    time.sleep(0.2)
    if not opened.exists() or opened.read_text().splitlines() != [str(expected)]:
        raise Failure(f"the open request did not carry the file's path as one argument: "
                      f"{opened.read_text() if opened.exists() else 'nothing opened'}")
    if not port_answers():
        raise Failure("arreter_serveur from the local server's page stopped the server")
    if any(l.startswith("bridge main arreter_serveur") for l in run.events()):
        raise Failure("a command from the local server's page reached the dispatcher")


COOKIE_PAGE = r"""<?php
$had = isset($_COOKIE['mv_e2e']) ? 'yes' : 'no';
// What each request found, in order: the splash and the startup task each send the
// window here, and the window may show only the later page.
file_put_contents(__DIR__ . '/cookie.log', $had . "\n", FILE_APPEND | LOCK_EX);
setcookie('mv_e2e', '1', ['expires' => time() + 86400, 'path' => '/', 'samesite' => 'Lax']);
?><!doctype html><html><head><meta charset="utf-8"><title>cookie <?= $had ?></title></head><body></body></html>
"""


def private_install(run, pages):
    """A copy of the installation whose application pages are replaced by `pages`."""
    install = run.tmp / "install"
    shutil.copytree(Path(run.args.install) / "bin", install / "bin", symlinks=True)
    shutil.copytree(Path(run.args.install) / "htdocs", install / "htdocs", symlinks=True)
    for name, text in pages.items():
        (install / "htdocs" / name).write_text(text)
    run.env["MOLAVESTRA_BIN_DIR"] = str(install / "bin")
    return install


def scenario_cookies(run):
    """A persistent cookie of the practice application survives a restart of the shell
    (the "rester connecte" login), because WebKit keeps its data in the user's folder."""
    install = private_install(run, {"index.php": COOKIE_PAGE, "login.php": COOKIE_PAGE})
    log = install / "htdocs" / "cookie.log"
    run.start_tray_host()
    for launch, expected in (("first", "no"), ("second", "yes")):
        log.unlink(missing_ok=True)
        run.events_path.write_text("")
        run.start_program()
        run.wait_event(starts("tray-embedded"), f"the tray icon ({launch} launch)")
        run.wait_event(lambda l: l.startswith("title main cookie "), f"the cookie page ({launch} launch)")
        found = log.read_text().split()
        if found[:1] != [expected]:
            raise Failure(f"{launch} launch: the requests found the cookie {found}, the first expected {expected}")
        run.tray_menu(4)  # Quitter
        run.expect_exit_zero(f"Quitter ({launch} launch)")
    data = run.tmp / "home" / ".local" / "share" / "molavestra-viza"
    if not (data / "cookies.sqlite").is_file():
        raise Failure(f"no cookie store in {data}")


def scenario_indicator(run):
    """Where a StatusNotifierWatcher is on the session bus, the tray is a
    StatusNotifierItem with the same identifier, title and five entries, and its
    entries work (a stand-in watcher clicks them as a desktop's tray would)."""
    bus = run.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE, text=True)
    run.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    report = run.tmp / "watcher"
    report.touch()
    run.start([sys.executable, str(Path(__file__).with_name("fake_sni_watcher.py")), str(report), str(run.tmp)])

    def wait_report(line, what):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if line in report.read_text().splitlines():
                return
            time.sleep(0.05)
        raise Failure(f"timed out waiting for {what}; watcher saw: {report.read_text()!r}")

    wait_report("ready", "the stand-in watcher")
    run.start_program()
    run.wait_event(starts("tray-indicator"), "the tray as a StatusNotifierItem")
    wait_report("item id=molavestra-tray title=MolavestraViza", "the item's identity")
    wait_report("menu Ouvrir Molavestra|Redemarrer le serveur|Diagnostic|-|Quitter", "the item's menu")
    run.wait_event(app_page, "the practice application in the main window")

    (run.tmp / "click").write_text("Diagnostic")
    run.wait_event(starts("page-loaded diagnostic molavestra://localhost/diagnostic.html"), "the diagnostic window")
    (run.tmp / "click").write_text("Quitter")
    run.expect_exit_zero("Quitter")


FLOOD_PAGE = r"""<?php header('Content-Type: text/html; charset=utf-8'); ?><!doctype html>
<html><head><meta charset="utf-8"><title>flood</title></head><body>
<p>Page hostile : rafales de commandes vers le pont</p>
<script>
// Bursts of "arreter_serveur" straight to the native message handler every 30 ms;
// once go.txt exists on the server, the window is sent to the embedded diagnostic page.
let posted = 0, answered = 0, thrown = 0;
function burst() {
  for (let i = 0; i < 500; i++) {
    try {
      posted++;
      window.webkit.messageHandlers.molavestra.postMessage({kind: "invoke", name: "arreter_serveur", args: {}})
        .then(function () { answered++; }, function () { answered++; });
    } catch (e) {
      thrown++;
    }
  }
}
setInterval(burst, 30);
setInterval(function () {
  document.title = "flood posted=" + posted + " answered=" + answered + " thrown=" + thrown;
  fetch("go.txt", {cache: "no-store"}).then(function (r) {
    if (r.ok) location.href = "molavestra://localhost/diagnostic.html";
  }, function () {});
}, 250);
</script></body></html>
"""


def scenario_flood(run):
    """A page of the local server floods the bridge in 30 ms bursts: the tray menu
    opens during the flood; the page then sends the window to the embedded diagnostic
    page, whose report still comes through the bridge and shows the server active; and
    "Quitter" ends the program with status 0."""
    install = private_install(run, {"index.php": FLOOD_PAGE, "login.php": FLOOD_PAGE})
    run.start_tray_host()
    run.start_program()
    run.wait_event(starts("tray-embedded"), "the tray icon in the tray host")
    def flooding(line):  # a few seconds of bursts, as in the runs that left the menu unopenable
        return line.startswith("title main flood posted=") and int(line.split("posted=")[1].split()[0]) >= 30000
    run.wait_event(flooding, "the hostile page flooding the bridge")
    run.tray_menu(1)  # "Ouvrir Molavestra", while the page floods
    (install / "htdocs" / "go.txt").write_text("go")
    run.wait_event(starts("page-loaded main molavestra://localhost/diagnostic.html"),
                   "the diagnostic page, reached from the hostile page")
    flood = [l for l in run.events() if l.startswith("title main flood posted=")][-1]
    print(f"hostile page, last count: {flood[len('title main '):]}")
    run.wait_event(lambda l: l.startswith("text main") and "SERVEUR ACTIF" in l.upper(),
                   "a diagnostic report with the server active", poke=True)
    run.screenshot("flood")
    if any(l.startswith("bridge main arreter_serveur") for l in run.events()):
        raise Failure("a command of the local server's page reached the dispatcher")
    run.tray_menu(4)  # Quitter
    run.expect_exit_zero("Quitter after the flood")


def start_session_bus(run):
    """A private session bus for this run (the default leaves the program without one)."""
    bus = run.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE, text=True)
    run.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()


def second_launch_brings_first_forward(run):
    """With the program running and its main window hidden by its close button, a
    second launch exits with status 0 without preparing or starting anything, and the
    first one's main window comes back shown and focused; still one main window and one
    tray icon."""
    run.wait_event(starts("tray-embedded"), "the tray icon in the tray host")
    run.wait_event(app_page, "the practice application in the main window")
    main_ids = run.windows("MolavestraViza")
    if len(main_ids) != 1:
        raise Failure(f"expected one main window, found {main_ids}")
    subprocess.run([run.args.close_helper, main_ids[0]], check=True, env=run.env)
    run.wait_event(starts("window-hidden main"), "the main window hidden by its close button")
    servers = set(server_pids(str(run.tmp)))

    # The second launch gets its own data root and event file: it must touch neither.
    second_env = dict(run.env)
    second_env.update({"PROGRAMDATA": str(run.tmp / "programdata-second"),
                       "MOLAVESTRA_TEST_EVENTS": str(run.tmp / "events-second")})
    began = time.monotonic()
    try:
        second = subprocess.run([run.args.program], env=second_env, capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("the second launch did not end")
    print(f"second launch ended with status {second.returncode} after {time.monotonic() - began:.2f} s")
    if second.returncode != 0:
        raise Failure(f"the second launch ended with status {second.returncode}: {second.stderr!r}")

    run.wait_event(starts("second-launch"), "the first launch asked to come forward")
    run.wait_event(lambda l: l == "window-shown main" and run.events().count("window-shown main") == 2,
                   "the main window shown again")
    shown = run.windows("MolavestraViza")
    if shown != main_ids:
        raise Failure(f"expected the first main window {main_ids} shown, found {shown}")
    state = subprocess.run(["xwininfo", "-id", main_ids[0]], capture_output=True, text=True, env=run.env).stdout
    if "IsViewable" not in state:
        raise Failure(f"the main window is not viewable: {state}")
    focus = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True, env=run.env).stdout.split()
    if focus != main_ids:
        raise Failure(f"the keyboard focus is on {focus}, not on the main window {main_ids[0]}")
    named = subprocess.run(["xdotool", "search", "--name", "^MolavestraViza$"], capture_output=True, text=True,
                           env=run.env).stdout.split()
    if len(named) != 2:  # the main window and the tray icon's window
        raise Failure(f"expected one main window and one tray icon, found windows {named}")
    if (run.tmp / "programdata-second").exists() or (run.tmp / "events-second").exists():
        raise Failure("the second launch prepared storage or started a shell")
    if set(server_pids(str(run.tmp))) != servers or not port_answers():
        raise Failure("the second launch touched the server")
    if run.events().count("setup-done") != 1:
        raise Failure("a second setup ran")


def scenario_single(run):
    """One program per user session, on a private session bus."""
    start_session_bus(run)
    run.start_tray_host()
    run.start_program()
    second_launch_brings_first_forward(run)
    run.tray_menu(4)  # Quitter
    run.expect_exit_zero("Quitter")


def processes_named(names, marker):
    """Processes with one of these names whose environment mentions `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "comm").read_text().strip() in names and marker.encode() in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def scenario_nobus(run):
    """No session bus configured (no address, no user bus socket): the program starts,
    and launches on the same display still find each other through the bus that GLib
    autolaunches for it; "Quitter" ends it with status 0."""
    del run.env["DBUS_SESSION_BUS_ADDRESS"]
    (run.tmp / "runtime").mkdir(mode=0o700)
    run.env["XDG_RUNTIME_DIR"] = str(run.tmp / "runtime")
    try:
        run.start_tray_host()
        run.start_program()
        second_launch_brings_first_forward(run)
        run.tray_menu(4)  # Quitter
        run.expect_exit_zero("Quitter")
    finally:
        # The autolaunched bus (and the accessibility bus it started) outlive the program.
        for pid in processes_named({"dbus-launch", "dbus-daemon", "at-spi-bus-laun", "at-spi2-registr"}, str(run.tmp)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def scenario_nodisplay(run):
    """Without a display the application cannot be built: the fixed message, a failure
    status, and nothing started."""
    env = dict(run.env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    done = subprocess.run([run.args.program], env=env, capture_output=True, text=True, timeout=WAIT)
    if done.returncode == 0 or "erreur au lancement de MolavestraViza" not in done.stderr:
        raise Failure(f"status {done.returncode}, stderr: {done.stderr!r}")
    if port_answers() or (run.tmp / "programdata").exists():
        raise Failure("something was started or created before the failure")


DOWNLOADS_PAGE = r"""<?php header('Content-Type: text/html; charset=utf-8'); ?><!doctype html>
<html><head><meta charset="utf-8"><title>telechargements</title></head><body>
<script>
// The same invoice twice, then a script, once each: the splash and the startup task
// may each send the window here, so the next one to start is kept in the tab.
const downloads = ["facture.php", "facture.php", "outil.php"];
function next() {
  const i = Number(sessionStorage.getItem("downloads") || "0");
  if (i >= downloads.length) return;
  sessionStorage.setItem("downloads", String(i + 1));
  location.href = downloads[i];
  setTimeout(next, 1500);
}
setTimeout(next, 1500);
</script></body></html>
"""

INVOICE = b"%PDF-1.4\n% facture e2e\n%%EOF\n"
INVOICE_PAGE = r"""<?php
header('Content-Type: application/pdf');
header('Content-Disposition: attachment; filename="facture-2026-0002.pdf"');
echo "%PDF-1.4\n% facture e2e\n%%EOF\n";
"""
TOOL_NAME = "outil & co.sh"
TOOL_PAGE = r"""<?php
header('Content-Type: application/x-sh');
header('Content-Disposition: attachment; filename="outil & co.sh"');
echo "#!/bin/sh\necho e2e\n";
"""


def start_notification_service(run):
    """A private session bus with the stand-in notification service on it; answers a
    function that waits for the report lines (JSON ones parsed) matching a predicate."""
    start_session_bus(run)
    report = run.tmp / "notifications"
    report.touch()
    run.start([sys.executable, str(Path(__file__).with_name("fake_notifications.py")), str(report), str(run.tmp)])

    def notifications(predicate, what, count=1):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            lines = report.read_text().splitlines()
            found = [json.loads(l) if l.startswith("{") else l for l in lines]
            found = [f for f in found if predicate(f)]
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise Failure(f"timed out waiting for {what}; the service saw: {report.read_text()!r}")

    notifications(lambda l: l == "ready", "the stand-in notification service")
    return notifications


def scenario_downloads(run):
    """Downloads go to the desktop's own download folder (user-dirs.dirs); a name that
    is taken (the user's own file, an earlier copy) gives a numbered one and the file
    there stays as it was; only documents are opened; each saved file is named in a
    notification whose action opens its folder; a restart from the tray says how it
    ended; and the whole run prints no GLib, GTK or GDK warning."""
    private_install(run, {"index.php": DOWNLOADS_PAGE, "login.php": DOWNLOADS_PAGE, "facture.php": INVOICE_PAGE,
                          "outil.php": TOOL_PAGE})
    home = run.tmp / "home"
    (home / ".config").mkdir()
    (home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Telechargements"\n')
    folder = home / "Telechargements"
    folder.mkdir()
    (folder / "facture-2026-0002.pdf").write_bytes(b"mine")
    fake_bin = run.tmp / "fakebin"
    fake_bin.mkdir()
    (fake_bin / "xdg-open").write_text(FAKE_XDG_OPEN)
    (fake_bin / "xdg-open").chmod(0o755)
    opened = run.tmp / "opened"
    run.env.update({"PATH": f"{fake_bin}:{run.env['PATH']}", "MOLAVESTRA_E2E_OPENED": str(opened),
                    "G_DEBUG": "fatal-criticals"})
    notifications = start_notification_service(run)
    run.start_tray_host()
    run.start_program()
    run.wait_event(starts("tray-embedded"), "the tray icon in the tray host")

    saved = notifications(lambda n: isinstance(n, dict) and n["summary"] == "Telechargement termine",
                          "three download notifications", count=3)
    invoices = [folder / "facture-2026-0002 (1).pdf", folder / "facture-2026-0002 (2).pdf"]
    files = sorted(p.name for p in folder.iterdir())
    if files != sorted(["facture-2026-0002.pdf", invoices[0].name, invoices[1].name, TOOL_NAME]):
        raise Failure(f"unexpected files in the download folder: {files}")
    if (folder / "facture-2026-0002.pdf").read_bytes() != b"mine":
        raise Failure("the user's own file was replaced")
    if any(p.read_bytes() != INVOICE for p in invoices):
        raise Failure("a saved invoice is not the served PDF")
    if (home / "Downloads").exists():
        raise Failure("a download went to ~/Downloads, not to the desktop's download folder")
    bodies = sorted(n["body"] for n in saved)
    expected = sorted([f"{invoices[0].name} enregistre dans {folder}", f"{invoices[1].name} enregistre dans {folder}",
                       f"outil &amp; co.sh enregistre dans {folder}. "
                       "Ce type de fichier n'est pas ouvert automatiquement."])
    if bodies != expected:
        raise Failure(f"unexpected notification texts: {bodies}")
    if any(n["actions"] != ["ouvrir", "Ouvrir le dossier"] or n["app"] != "MolavestraViza" for n in saved):
        raise Failure(f"unexpected notification actions or name: {saved}")
    time.sleep(0.3)
    if sorted(opened.read_text().splitlines()) != sorted(str(p) for p in invoices):
        raise Failure(f"only the two invoices should be opened: {opened.read_text()!r}")

    # The user picks "Ouvrir le dossier" in the first bubble: the folder opens.
    (run.tmp / "invoke").write_text(f"{saved[0]['id']} ouvrir")
    run.wait_event(starts(f"notification-action {saved[0]['id']}"), "the notification's action")
    deadline = time.time() + WAIT
    while time.time() < deadline and str(folder) not in opened.read_text().splitlines():
        time.sleep(0.05)
    if opened.read_text().splitlines()[-1:] != [str(folder)]:
        raise Failure(f"the folder was not opened: {opened.read_text()!r}")

    # "Redemarrer le serveur" from the tray: a notification says it worked.
    run.tray_menu(2)
    notifications(lambda n: isinstance(n, dict) and n["summary"] == "Serveur redemarre", "the restart notification")

    run.tray_menu(4)  # Quitter
    run.expect_exit_zero("Quitter")
    expect_no_toolkit_warnings(run)


def expect_no_toolkit_warnings(run):
    """A clean run prints no GLib, GObject, GTK or GDK warning or critical."""
    noisy = [l for l in run.stderr_path.read_text(errors="replace").splitlines()
             if ("CRITICAL" in l or "WARNING" in l) and any(d in l for d in ("Gdk", "Gtk", "GLib", "GLib-GObject", "GLib-GIO"))]
    if noisy:
        raise Failure("toolkit warnings on standard error:\n" + "\n".join(noisy[:20]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["tray", "indicator", "bridge", "cookies", "nodisplay", "flood", "single", "nobus",
                                                 "sessionend", "daily", "downloads"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--install", required=True)
    parser.add_argument("--close-helper", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()

    if port_answers():
        print("port 5051 is already in use: another server runs; stop it first", file=sys.stderr)
        return 1
    return run_scenario(args, args.scenario, {
        "tray": scenario_tray, "bridge": scenario_bridge, "cookies": scenario_cookies,
        "nodisplay": scenario_nodisplay, "indicator": scenario_indicator,
        "flood": scenario_flood, "single": scenario_single,
        "nobus": scenario_nobus, "sessionend": scenario_sessionend,
        "daily": scenario_daily, "downloads": scenario_downloads}[args.scenario])


def run_scenario(args, name, scenario):
    """Runs one scenario in a fresh Run; 0 when it passed, 1 with the program's report otherwise."""
    run = Run(args, name)
    try:
        scenario(run)
        print(f"{name}: ok")
        return 0
    except Failure as failure:
        print(f"{name}: FAILED: {failure}", file=sys.stderr)
        run.report()
        return 1
    finally:
        run.cleanup()


if __name__ == "__main__":
    sys.exit(main())
