"""The demo (`./dev demo` runs examples/run_local.py): a Ctrl-C at the terminal ends it and every process it started, and
every process it started ends with it when it is killed."""

import contextlib
import os
import signal
import subprocess
import sys
import threading

from support import MS, ROOT, child_process, eventually


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


@contextlib.contextmanager
def training_demo():
    """The demo training for long, in its own process group as a shell gives a foreground job, and with Ctrl-C's
    default handling as a terminal's shell gives it, whatever this process inherited; yields it once its trainer
    trains, with `demo.lines` (its output, read from a thread) and `demo.children` (the server, the simulator and the
    trainer). On leaving, pass or fail, whatever it started is killed: each runs in a session of its own, out of reach
    of the group's kill."""
    with child_process(
        # Its own files shown when left open (ResourceWarning is quiet by default).
        [sys.executable, "-W", "always::ResourceWarning", os.path.join(ROOT, "examples", "run_local.py")]
        + ["--steps", "1000000"],
        group=True,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    ) as demo:
        demo.lines, demo.children = [], []
        reader = threading.Thread(target=lambda: demo.lines.extend(demo.stdout), daemon=True)
        reader.start()
        demo.reader = reader
        try:
            try:
                eventually(lambda: any("Training session" in line for line in demo.lines), timeout=120_000 * MS)
            except AssertionError:
                raise AssertionError(
                    "the demo's trainer did not start training; it said:\n" + "".join(demo.lines)
                ) from None
            demo.children += children_of(demo.pid)
            assert len(demo.children) == 3  # the server, the simulator, the trainer
            yield demo
        finally:
            if demo.poll() is None:
                demo.children += children_of(demo.pid)  # also when a wait above failed: those started by then
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait(timeout=30_000 * MS)
            for pid in set(demo.children):
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            reader.join(10_000 * MS)


def test_ctrl_c_ends_the_demo_and_everything_it_started():
    """Ctrl-C while the trainer trains: the demo stops the trainer, the simulator and the server, none of them
    killed for want of stopping, and ends with the interrupted command's code."""
    with training_demo() as demo:
        os.killpg(demo.pid, signal.SIGINT)  # what the terminal does on Ctrl-C
        assert demo.wait(timeout=90_000 * MS) == 130
        demo.reader.join(10_000 * MS)
        out = "".join(demo.lines)
        assert "all processes ended" in out
        assert "did not stop within" not in out
        assert "ResourceWarning" not in out, out  # the simulator's pipe was left open
        assert not [pid for pid in demo.children if alive(pid)]


def test_a_killed_demo_leaves_no_process_behind():
    """The demo killed by SIGKILL while the trainer trains, where it can stop nothing: the server, the simulator and
    the trainer see it gone and stop by themselves, each as its Ctrl-C would stop it (regression: the server and the
    simulator ran on, orphaned, for good)."""
    with training_demo() as demo:
        demo.kill()  # the demo alone: what it started is in sessions of their own
        demo.wait(timeout=10_000 * MS)
        # Each has STOP_TIMEOUT (30 s) to stop before it ends itself; a loaded machine adds its own delays.
        try:
            eventually(lambda: not any(alive(pid) for pid in demo.children), timeout=120_000 * MS)
        except AssertionError:
            left = [pid for pid in demo.children if alive(pid)]
            raise AssertionError(f"still running: {left}; the demo said:\n" + "".join(demo.lines)) from None
        # Every writer of the output has gone: the reader reaches its end.
        demo.reader.join(10_000 * MS)
        # The trainer writes where the demo did (the simulator wrote to the demo itself, the server to its log).
        assert "the trainer: the demo has ended; stopping" in "".join(demo.lines)
