"""The demo (`./dev demo` runs examples/run_local.py): a Ctrl-C at the terminal ends it and every process it started."""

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


def test_ctrl_c_ends_the_demo_and_everything_it_started():
    """Ctrl-C while the trainer trains: the demo stops the trainer, the simulator and the server, none of them
    killed for want of stopping, and ends with the interrupted command's code."""
    # Its own process group, as a shell gives a foreground job; Ctrl-C's default handling, as a terminal's shell
    # gives it, whatever this process inherited.
    with child_process(
        [sys.executable, os.path.join(ROOT, "examples", "run_local.py"), "--steps", "1000000"],
        group=True,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    ) as demo:
        lines, children = [], []
        reader = threading.Thread(target=lambda: lines.extend(demo.stdout), daemon=True)
        reader.start()
        try:
            try:
                eventually(lambda: any("Training session" in line for line in lines), timeout=120_000 * MS)
            except AssertionError:
                raise AssertionError("the demo's trainer did not start training; it said:\n" + "".join(lines)) from None
            children += children_of(demo.pid)
            assert len(children) == 3  # the server, the simulator, the trainer
            os.killpg(demo.pid, signal.SIGINT)  # what the terminal does on Ctrl-C
            assert demo.wait(timeout=90_000 * MS) == 130
            reader.join(10_000 * MS)
            out = "".join(lines)
            assert "all processes ended" in out
            assert "did not stop within" not in out
            assert not [pid for pid in children if alive(pid)]
        finally:
            if demo.poll() is None:
                children += children_of(demo.pid)  # also when a wait above failed: those started by then
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait(timeout=30_000 * MS)
            for pid in set(children):  # each in a session of its own: not reached by the group's kill
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            reader.join(10_000 * MS)
