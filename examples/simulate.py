"""Simulator processes: serve gymnasium environments to trainers until they are stopped (Ctrl-C).

    python examples/simulate.py                         # one simulator offering 4 env runners
    RUNNERS=8 python examples/simulate.py               # one simulator offering 8
    PROCESSES=8 RUNNERS=1 python examples/simulate.py   # 8 simulator processes offering 1 each

Needs KESTRIX_API_KEY (and KESTRIX_SERVER_URL for a server of your own). With PROCESSES, STOP_TIMEOUT (seconds, 30 by
default) is how long the simulators get to stop after their Ctrl-C, and then after SIGTERM, before the next step.
"""

import os
import signal
import subprocess
import sys
import time

PROCESSES = int(os.environ.get("PROCESSES", "1"))
# node_option: how many env runners (relay connections, one per trainer worker) each simulator offers.
RUNNERS = int(os.environ.get("RUNNERS", "4"))
# Seconds the simulators get to stop after their Ctrl-C (then SIGTERM), and after SIGTERM (then SIGKILL). A stop says
# goodbye to the server and waits for its answer, then the interpreter ends: on a loaded machine that takes seconds.
STOP_TIMEOUT = float(os.environ.get("STOP_TIMEOUT", "30"))
# The simulate command starts each simulator under command_watch.py, handing it the read end of a pipe whose write end
# only the command holds: however the command ends (Ctrl-C, a SIGKILL, a crash), the pipe closes with it, and the
# simulator stops.
COMMAND = "the simulate command"
WATCHER = "command_watch.py"


def api_key():
    key = os.environ.get("KESTRIX_API_KEY")
    if not key:
        raise SystemExit(
            "set the account's API key in the environment variable KESTRIX_API_KEY "
            "(and KESTRIX_SERVER_URL for a server of your own)"
        )
    return key


def simulate():
    # init_kestrix returns once the simulator has stopped: True after a clean stop (Ctrl-C, also while it starts),
    # False when it could not start or failed.
    key = api_key()
    try:
        from kestrix import init_kestrix  # loads kestrix's modules: seconds on a busy machine
    except KeyboardInterrupt:  # stopped before kestrix was loaded: nothing to stop yet
        print(f"simulator {os.getpid()}: stopped before it started", flush=True)
        return
    if not init_kestrix(key, "join_simulator", node_option=RUNNERS):
        raise SystemExit("the simulator did not start or did not end cleanly: see the lines above")


def stop(procs):
    """Ctrl-C for every simulator at once, each stopping itself; then SIGTERM and SIGKILL for what is left, named."""
    for sig, then in ((signal.SIGINT, None), (signal.SIGTERM, "its Ctrl-C"), (signal.SIGKILL, "SIGTERM")):
        left = [proc for proc in procs if proc.poll() is None]
        if then:
            for proc in left:
                verb = "terminating" if sig == signal.SIGTERM else "killing"
                print(
                    f"simulator process {proc.pid} did not stop within {STOP_TIMEOUT:g} s of {then}: {verb} it",
                    flush=True,
                )
        for proc in left:
            proc.send_signal(sig)
        deadline = time.monotonic() + STOP_TIMEOUT
        for proc in left:
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass


def simulate_in_processes():
    """PROCESSES simulators, each this script in a process of its own; Ctrl-C stops them together."""
    # Imported here: it sits beside this script, and a lone simulator needs none of it.
    from command_watch import pipe_for_children

    api_key()  # said once, before any simulator starts
    # Each child in a session of its own: a Ctrl-C at the terminal reaches this process only, which passes it on
    # once. A second interrupt landing inside a simulator's own shutdown would break that shutdown.
    signal.signal(signal.SIGTERM, signal.default_int_handler)  # a plain `kill` stops them as Ctrl-C does
    signal.signal(signal.SIGHUP, signal.default_int_handler)  # and so does a closed terminal
    # Started with SIGINT ignored (nohup), keep ignoring it here, but not in the children: an ignored SIGINT is
    # inherited, a handler is not, so a handler that does nothing leaves them Python's Ctrl-C handling.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda signum, frame: None)
    # The write end stays here alone (os.pipe's ends are not inherited); each child gets the read end.
    read_end, write_end = os.pipe()
    script = os.path.abspath(__file__)
    watched = [sys.executable, os.path.join(os.path.dirname(script), WATCHER), "simulator {pid}", script]
    procs = []
    try:
        for _ in range(PROCESSES):
            procs.append(
                subprocess.Popen(
                    watched,
                    env={**os.environ, "PROCESSES": "1", **pipe_for_children(read_end, COMMAND)},
                    pass_fds=(read_end,),
                    start_new_session=True,
                )
            )
        os.close(read_end)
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
if not STOP_TIMEOUT > 0:
    raise SystemExit(f"STOP_TIMEOUT must be a number of seconds above 0, not {STOP_TIMEOUT}")
if PROCESSES == 1:
    simulate()
else:
    simulate_in_processes()
