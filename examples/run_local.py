"""Runs the whole system on this machine: the local coordination server, one simulator process and the
training script, each in its own process, then stops everything.

    python examples/run_local.py [--steps 20000]
"""

import argparse
import os
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from command_watch import pipe_for_children

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# Each process the demo starts runs under this watch (see COMMAND below).
WATCHED = os.path.join(HERE, "command_watch.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the local server exited with {proc.returncode}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise SystemExit("the local server did not start listening")


# What the simulator prints once it has joined the server and serves environments.
SERVING = "is up and serving environments"


def wait_serving(proc, timeout=60):
    """Echo the simulator's output until it says it serves, then keep echoing it from a thread.

    The trainer opens its session with its first environments; a session asked for before any simulator
    has joined is refused, so the trainer starts only once the simulator serves.
    """
    deadline = time.monotonic() + timeout
    timer = threading.Timer(timeout, proc.kill)  # a silent simulator must not hang the demo
    timer.start()
    try:
        for line in proc.stdout:
            print(line, end="", flush=True)
            if SERVING in line:
                break
    finally:
        timer.cancel()
    if proc.poll() is not None or time.monotonic() >= deadline:
        raise SystemExit("the simulator did not start serving")

    def echo():
        for line in proc.stdout:
            print(line, end="", flush=True)

    echoing = threading.Thread(target=echo, daemon=True)
    echoing.start()
    return echoing


# Each process is started in a session of its own, so a Ctrl-C at the terminal reaches this script only;
# it then stops the three in order (trainer, simulator, server), each once. Left in the terminal's
# process group, each would get the terminal's Ctrl-C at the same moment as this script's own stop
# request, and a second interrupt that lands inside a process's own shutdown breaks that shutdown.
# Out of the group's reach, they must see the demo end by themselves when it cannot stop them (a SIGKILL, a
# crash): each gets the read end of a pipe whose only write end the demo holds, and stops once the pipe closes.
COMMAND = "the demo"


def stop(proc, name, timeout=15):
    """Ctrl-C for the process, then SIGTERM, then SIGKILL, each after a bounded wait; returns its exit code."""
    for sig, verb in ((signal.SIGINT, None), (signal.SIGTERM, "terminating"), (signal.SIGKILL, "killing")):
        if proc.poll() is not None:
            break
        if verb:
            print(f"{name} did not stop within {timeout} s; {verb} it", file=sys.stderr, flush=True)
        try:
            proc.send_signal(sig)
            proc.wait(timeout)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    return proc.wait()


def interrupted(signum, frame):
    raise KeyboardInterrupt


def still_ignored(signum, frame):
    """SIGINT for a demo started with it ignored: still nothing."""


class Hurry(Exception):
    """A second Ctrl-C while the processes stop: whatever is left is killed at once."""


def hurry(signum, frame):
    raise Hurry


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000, help="PPO training steps")
    args = parser.parse_args()

    port = free_port()
    env = {
        **os.environ,
        # A fresh key for this run only: the local server admits exactly this key.
        "KESTRIX_API_KEY": secrets.token_urlsafe(24),
        "KESTRIX_SERVER_URL": f"ws://127.0.0.1:{port}/ws",
        "TRAIN_STEPS": str(args.steps),
        # One simulator process whatever the shell says: the demo's CartPoles step in microseconds, where more
        # simulator processes add nothing, and the demo waits for one simulator's word that it serves.
        "PROCESSES": "1",
        "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p),
    }
    # The credit the server counts down in its heartbeats: the training steps and the two evaluations.
    budget = args.steps + 8000
    log_path = os.path.join(tempfile.gettempdir(), f"kestrix-localserver-{port}.log")
    log = open(log_path, "w")
    print(f"local coordination server on ws://127.0.0.1:{port}/ws (its log: {log_path})", flush=True)
    # A closed terminal or a plain `kill` stops the demo as Ctrl-C does.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    # Started with SIGINT ignored (nohup, a background job of a script, some CI runners), the demo keeps ignoring
    # it. Its processes must not: an ignored SIGINT is passed on to every process started, and stop() asks each of
    # them to leave with one, which they would ignore until killed. A handler is not passed on (the start resets it
    # to the default), so one that does nothing keeps the demo as it was and gives them SIGINT's default handling.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, still_ignored)
    # The write end stays here alone (os.pipe's ends are not inherited) until the demo ends, however it ends.
    read_end, _ = os.pipe()
    env.update(pipe_for_children(read_end, COMMAND))
    child = {"start_new_session": True, "pass_fds": (read_end,)}
    started = []  # (process, name), in the order they were started
    code = 130  # a Ctrl-C ends the demo with the shell's code for an interrupted command
    echoing = None
    try:
        started.append(
            (
                subprocess.Popen(
                    [sys.executable, WATCHED, "the local server", "-m", "localserver"]
                    + ["--port", str(port), "--step-budget", str(budget)],
                    cwd=ROOT,
                    env=env,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    **child,
                ),
                "the local server",
            )
        )
        wait_listening(port, started[-1][0])
        started.append(
            (
                subprocess.Popen(
                    [sys.executable, "-u", WATCHED, "simulator {pid}", os.path.join(HERE, "simulate.py")],
                    cwd=ROOT,
                    env=env,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    text=True,
                    **child,
                ),
                "the simulator",
            )
        )
        echoing = wait_serving(started[-1][0])
        started.append(
            (
                subprocess.Popen(
                    [sys.executable, WATCHED, "the trainer", os.path.join(HERE, "train.py")], cwd=ROOT, env=env, **child
                ),
                "the trainer",
            )
        )
        code = started[-1][0].wait()
    except KeyboardInterrupt:
        print("\nCtrl-C: stopping the trainer, the simulator and the local server", flush=True)
    finally:
        # Newest first: the trainer leaves before the simulator that serves it, the server last. A second
        # Ctrl-C (or a kill) meanwhile kills what is left rather than leave it running without this script.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, hurry)
        try:
            for proc, name in reversed(started):
                stop(proc, name)
        except Hurry:
            print("stopping again: killing what is left", flush=True)
            for proc, _ in started:
                if proc.poll() is None:
                    proc.kill()
            for proc, _ in started:
                proc.wait()
        # The simulator's last lines echoed, then its pipe closed (its echo ends at the pipe's end).
        if echoing is not None:
            echoing.join(5)
        for proc, _ in started:
            if proc.stdout is not None and not (echoing is not None and echoing.is_alive()):
                proc.stdout.close()
        log.close()
    print("all processes ended")
    sys.exit(code)


if __name__ == "__main__":
    main()
