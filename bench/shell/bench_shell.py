#!/usr/bin/env python3
"""Shell benchmark, all figures taken side by side in one run (the machine is shared).

  1. launch -> first page script: molavestra-viza (the splash page's first command,
     `initialiser`) against a minimal WebKitGTK program (bench_minimal_webkit, one
     window, one-line page), with the launch timeline of each (median milliseconds
     since launch at which each program marked a point: load requested, window shown,
     page started, first page served from the page store, page committed, first
     message of the page);
  2. resident memory of each with all its WebKit processes (the local server's
     processes excluded), summed RSS and summed PSS, taken 1.5 s after the page in
     view has loaded (the splash or one-line page for the minimal program, the
     practice application for the shell);
  3. server answering -> main window showing the practice application (page loaded);
     the timeline also gives both moments in ms since launch (server-answering,
     application-loaded), so that a change that moves the server's start can be seen not
     to delay the application's arrival.

Both programs get the same environment: a fresh HOME (so a fresh WebKit profile) at
every launch, no XDG folder variables, no session bus (DBUS_SESSION_BUS_ADDRESS
names a socket that does not exist), no accessibility bridge (NO_AT_BRIDGE=1),
software rendering, the same X server. Only the shell's own variables
(PROGRAMDATA, MOLAVESTRA_TEST_EVENTS) are added for it.

Run under Xvfb, holding the port lock, from the build folder, at normal priority (under
real-time scheduling a WebKit process once spun on both cores for minutes here):
  flock /tmp/molavestra-port5051.lock xvfb-run -a -s "-screen 0 1920x1080x24" \
    python3 ../bench/shell/bench_shell.py --program demo-install/molavestra-viza \
      --minimal bench/shell/bench_minimal_webkit [--runs 15] [--before <other build>/molavestra-viza]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

EXCLUDED = {"frankenphp", "php", "bash"}


def port_answers():
    try:
        with socket.create_connection(("127.0.0.1", 5051), timeout=0.2):
            return True
    except OSError:
        return False


def cpu_model():
    """The processor's model name and the number of logical processors, from /proc/cpuinfo."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return "unknown"
    names = [line.split(":", 1)[1].strip() for line in text.splitlines()
             if line.startswith("model name") and ":" in line]
    return f"{names[0]} ({len(names)} logical processors)" if names else "unknown"


def load_average():
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


def children_map():
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry.name))
        except (OSError, ValueError):
            continue
    return children


def tree_memory(root):
    """(RSS, PSS) in MiB of `root` and its descendants, without the server's processes."""
    children = children_map()
    todo, rss, pss = [root], 0, 0
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            name = Path(f"/proc/{pid}/comm").read_text().strip()
            if name in EXCLUDED:
                continue
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            continue
    return rss / 1024, pss / 1024


def kill_tree(process):
    children = children_map()
    todo, pids = [process.pid], []
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    process.wait()


def kill_servers(marker):
    for _ in range(50):
        found = False
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0]
                if os.path.basename(argv0) == b"frankenphp" and marker.encode() in (entry / "environ").read_bytes():
                    os.kill(int(entry.name), signal.SIGKILL)
                    found = True
            except OSError:
                continue
        if not found and not port_answers():
            return
        time.sleep(0.1)


def launch_environment(tmp):
    """The environment both programs are launched with (see the module's docstring)."""
    env = dict(os.environ)
    for variable in ("USERPROFILE", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                     "MOLAVESTRA_BIN_DIR", "AT_SPI_BUS_ADDRESS", "PROGRAMDATA", "MOLAVESTRA_TEST_EVENTS"):
        env.pop(variable, None)
    (tmp / "home").mkdir()
    env.update({"HOME": str(tmp / "home"), "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(tmp / "no-bus"),
                "NO_AT_BRIDGE": "1"})
    return env


def timeline(text, start):
    """{point: ms since `start`} from "time <ms> <point> <label>" lines (first of each point)."""
    points = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0] == "time":
            points.setdefault(parts[2], float(parts[1]) - start * 1000)
    return points


def run_minimal(program):
    tmp = Path(tempfile.mkdtemp(prefix="mv-bench-minimal-"))
    env = launch_environment(tmp)
    try:
        with open(tmp / "stderr", "w") as stderr:
            start = time.monotonic()
            process = subprocess.Popen([program, "--hw-never"], stdout=subprocess.PIPE, text=True, env=env,
                                       stderr=stderr)
        try:
            line = process.stdout.readline()
            if line.strip() != "first-script":
                raise RuntimeError("minimal program gave no first-script line")
            time.sleep(1.5)
            memory = tree_memory(process.pid)
        finally:
            kill_tree(process)
        points = timeline((tmp / "stderr").read_text(), start)
        return points["first-message"] / 1000, memory, points
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_shell(program):
    tmp = Path(tempfile.mkdtemp(prefix="mv-bench-shell-"))
    events = tmp / "events"
    events.touch()
    env = launch_environment(tmp)
    env.update({"PROGRAMDATA": str(tmp / "pd"), "MOLAVESTRA_TEST_EVENTS": str(events)})
    port_at = []
    stop = threading.Event()

    def watch_port():
        while not stop.is_set():
            if port_answers():
                port_at.append(time.monotonic())
                return
            time.sleep(0.01)

    start = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = threading.Thread(target=watch_port)
    watcher.start()
    app = seen = None
    try:
        deadline = start + 40
        while time.monotonic() < deadline and app is None:
            # The shell marks each page load just before its event line; a build without
            # the marks (--before) is timed when its events are seen.
            text = events.read_text()
            if seen is None and "bridge main initialiser" in text:
                seen = time.monotonic() - start
            lines = text.splitlines()
            for index, line in enumerate(lines):
                if line.startswith("page-loaded main http://127.0.0.1:5051/"):
                    marked = index > 0 and lines[index - 1].startswith("time ")
                    app = float(lines[index - 1].split()[1]) / 1000 if marked else time.monotonic()
                    break
            # The shell's own marks time it; polling its events often would only take
            # CPU from the launch being timed (the minimal program is never polled).
            time.sleep(0.01)
        text = events.read_text()
        points = timeline(text, start)
        if seen is None or app is None or not port_at:
            raise RuntimeError("the shell did not reach the application: " + text)
        points["server-answering"] = (port_at[0] - start) * 1000
        points["application-loaded"] = (app - start) * 1000
        time.sleep(1.5)
        first = points["first-message"] / 1000 if "first-message" in points else seen
        return first, tree_memory(process.pid), app - port_at[0], points
    finally:
        stop.set()
        watcher.join()
        kill_tree(process)
        kill_servers(str(tmp))
        shutil.rmtree(tmp, ignore_errors=True)


POINTS = ["shell-created", "setup-start", "load-requested", "window-presented", "setup-done", "page-started",
          "page-served", "page-committed", "first-message", "page-loaded", "server-answering",
          "application-loaded"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--before", help="another build of molavestra-viza, run interleaved with the others "
                                         "(e.g. the build before a change); without the timeline marks it is "
                                         "timed by polling its events file")
    args = parser.parse_args()
    if port_answers():
        sys.exit("port 5051 is in use: stop the server first")

    load_before = load_average()
    minimal, shell, before = [], [], []
    for _ in range(args.runs):  # interleaved, so that the machine's load hits all alike
        minimal.append(run_minimal(args.minimal))
        shell.append(run_shell(args.program))
        if args.before:
            before.append(run_shell(args.before))

    def med(values):
        return statistics.median(values)

    m_first, s_first = med([r[0] for r in minimal]), med([r[0] for r in shell])
    m_rss, s_rss = med([r[1][0] for r in minimal]), med([r[1][0] for r in shell])
    m_pss, s_pss = med([r[1][1] for r in minimal]), med([r[1][1] for r in shell])
    handover = med([r[2] for r in shell])
    print(f"processor: {cpu_model()}")
    print(f"load average (1, 5, 15 min): {load_before} before the runs, {load_average()} after")
    print(f"runs: {args.runs} each, interleaved, medians; same environment for both (fresh HOME, "
          f"no session bus, NO_AT_BRIDGE=1, software rendering)")
    print(f"launch -> first page script: minimal {m_first * 1000:.0f} ms, shell {s_first * 1000:.0f} ms, "
          f"ratio {s_first / m_first:.2f}")
    print(f"  minimal, each run (ms): {sorted(round(r[0] * 1000) for r in minimal)}")
    print(f"  shell, each run (ms):   {sorted(round(r[0] * 1000) for r in shell)}")
    if before:
        b_first = med([r[0] for r in before])
        print(f"  before (--before): {b_first * 1000:.0f} ms, ratio {b_first / m_first:.2f}; each run (ms): "
              f"{sorted(round(r[0] * 1000) for r in before)}")
    print("launch timeline, ms since launch (median of the runs; - where a program has no such point):")
    columns = [("minimal", minimal), ("shell", shell)] + ([("before", before)] if before else [])
    print(f"  {'point':18s}" + "".join(f" {name:>8s}" for name, _ in columns))
    for point in POINTS:
        cells = []
        for _, runs in columns:
            values = [r[-1][point] for r in runs if point in r[-1]]
            cells.append(f"{med(values):8.0f}" if len(values) == len(runs) else f"{'-':>8s}")
        print(f"  {point:18s} " + " ".join(cells))
    print(f"memory RSS (sum): minimal {m_rss:.0f} MiB, shell {s_rss:.0f} MiB, ratio {s_rss / m_rss:.2f}")
    print(f"memory PSS (sum): minimal {m_pss:.0f} MiB, shell {s_pss:.0f} MiB, ratio {s_pss / m_pss:.2f}")
    print(f"server answering -> application loaded in the main window: {handover * 1000:.0f} ms "
          f"(min {min(r[2] for r in shell) * 1000:.0f}, max {max(r[2] for r in shell) * 1000:.0f})")
    if before:
        print(f"  before (--before): {med([r[2] for r in before]) * 1000:.0f} ms "
              f"(min {min(r[2] for r in before) * 1000:.0f}, max {max(r[2] for r in before) * 1000:.0f})")


if __name__ == "__main__":
    main()
