"""Simulator processes: serve gymnasium environments to trainers until they are stopped (Ctrl-C).

    python examples/simulate.py                         # one simulator offering 4 env runners
    RUNNERS=8 python examples/simulate.py               # one simulator offering 8
    PROCESSES=8 RUNNERS=1 python examples/simulate.py   # 8 simulator processes offering 1 each

Needs KESTRIX_API_KEY (and KESTRIX_SERVER_URL for a server of your own).
"""

import os
import signal
import subprocess
import sys
import time

import kestrix

PROCESSES = int(os.environ.get("PROCESSES", "1"))
# node_option: how many env runners (relay connections, one per trainer worker) each simulator offers.
RUNNERS = int(os.environ.get("RUNNERS", "4"))
# Seconds the simulators get to stop after Ctrl-C (then SIGTERM), and after SIGTERM (then SIGKILL).
STOP_TIMEOUT = 10


def simulate():
    # Returns once the simulator has stopped: True after a clean stop, False when it could not start or failed.
    if not kestrix.init_kestrix(os.environ["KESTRIX_API_KEY"], "join_simulator", node_option=RUNNERS):
        raise SystemExit("the simulator did not start or did not end cleanly: see the lines above")


def stop(procs):
    """Ctrl-C for every simulator at once, each stopping itself; then SIGTERM and SIGKILL for what is left."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
        for proc in procs:
            proc.send_signal(sig)  # nothing for one that has ended
        deadline = time.monotonic() + STOP_TIMEOUT
        for proc in procs:
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass


def simulate_in_processes():
    """PROCESSES simulators, each this script in a process of its own; Ctrl-C stops them together."""
    # Each child in a session of its own: a Ctrl-C at the terminal reaches this process only, which passes it on
    # once. A second interrupt landing inside a simulator's own shutdown would break that shutdown.
    signal.signal(signal.SIGTERM, signal.default_int_handler)  # a plain `kill` stops them as Ctrl-C does
    signal.signal(signal.SIGHUP, signal.default_int_handler)  # and so does a closed terminal
    # Started with SIGINT ignored (nohup), keep ignoring it here, but not in the children: an ignored SIGINT is
    # inherited, a handler is not, so a handler that does nothing leaves them Python's Ctrl-C handling.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda signum, frame: None)
    procs = []
    try:
        for _ in range(PROCESSES):
            procs.append(
                subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__)],
                    env={**os.environ, "PROCESSES": "1"},
                    start_new_session=True,
                )
            )
        for proc in procs:
            proc.wait()
    except KeyboardInterrupt:
        pass
    finally:
        try:
            if any(proc.poll() is None for proc in procs):
                print(f"\nstopping {len(procs)} simulator processes", flush=True)
            stop(procs)
        except KeyboardInterrupt:  # a second Ctrl-C: no more waiting
            print("stopping again: killing what is left", flush=True)
            for proc in procs:
                proc.kill()
            for proc in procs:
                proc.wait()
    failed = sum(proc.returncode != 0 for proc in procs)
    print(f"all {len(procs)} simulator processes ended" + (f", {failed} not cleanly" if failed else ""), flush=True)
    sys.exit(1 if failed else 0)


if PROCESSES < 1:
    raise SystemExit(f"PROCESSES must be 1 or more, not {PROCESSES}")
if PROCESSES == 1:
    simulate()
else:
    simulate_in_processes()
