#!/usr/bin/env python3
"""End-to-end run of molavestra-viza whose server never opens its port, under Xvfb.

    startup_e2e.py --program P --install DIR --screenshots DIR

At launch the startup task starts the server and waits for its port; the splash
page's `initialiser` arrives meanwhile and must take that start's outcome instead of
starting (and waiting for) a second server. The diagnostic page must be in the main
window within 19 s of the launch, with one server started, and that only once the main
window's web process had started the splash page.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shell_e2e import (Failure, port_answers, private_install, run_scenario, server_pids,  # noqa: E402
                       starts)

DIAGNOSTIC_WITHIN = 19.0  # seconds from launch

NEVER_LISTENS = """#!/bin/bash
# Stand-in server that starts but never opens its port. It notes whether the main
# window's web process had started the splash page by then (the program's test hook).
if grep -q ' page-started main' "${MOLAVESTRA_TEST_EVENTS:-/nonexistent}" 2>/dev/null; then
  echo "started after the first page" >> "$(dirname "$0")/../starts"
else
  echo "started before the first page" >> "$(dirname "$0")/../starts"
fi
exec -a frankenphp sleep 600
"""


def scenario_never_listens(run):
    install = private_install(run, {})
    server = install / "bin" / "frankenphp"
    server.unlink()
    server.write_text(NEVER_LISTENS)
    server.chmod(0o755)
    started = install / "starts"

    launched = time.monotonic()
    run.start_program()
    run.wait_event(starts("page-committed main molavestra://localhost/diagnostic.html"),
                   "the diagnostic page in the main window", timeout=45)
    elapsed = time.monotonic() - launched
    print(f"server that never listens: diagnostic page {elapsed:.1f} s after launch")
    run.screenshot("never-listens-diagnostic")
    time.sleep(0.5)  # a second start, if any, would come right after the first wait
    lines = started.read_text().splitlines() if started.exists() else []
    if len(lines) != 1:
        raise Failure(f"{len(lines)} server starts, expected one")
    # The server's start waits for the web process, which it would slow down.
    if lines[0] != "started after the first page":
        raise Failure(f"server {lines[0]}")
    if len(server_pids(str(run.tmp))) != 1:
        raise Failure(f"expected one server process, found {server_pids(str(run.tmp))}")
    if elapsed > DIAGNOSTIC_WITHIN:
        raise Failure(f"diagnostic page after {elapsed:.1f} s, expected within {DIAGNOSTIC_WITHIN:.0f} s")
    if "[frankenphp]" in run.stderr_path.read_text(errors="replace"):
        raise Failure("a start was reported as failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--install", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()

    if port_answers():
        print("port 5051 is already in use: another server runs; stop it first", file=sys.stderr)
        return 1
    return run_scenario(args, "neverlistens", scenario_never_listens)


if __name__ == "__main__":
    sys.exit(main())
