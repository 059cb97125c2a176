"""The suite's own helpers hold wherever the suite is started: a shell that ignores SIGINT included."""

import os
import signal
import subprocess
import sys

import pytest
from support import MS, ROOT, child_process, eventually, python_env, python_sigint

# Prints whether Python's Ctrl-C handler is installed, starts a grandchild that does the same when asked, and waits.
CHILD = """
import signal, subprocess, sys, time
print(signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
if sys.argv[1:] == ["grandchild"]:
    grandchild = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    print(grandchild.pid, flush=True)
time.sleep(60)
"""


@pytest.fixture
def sigint_ignored():
    """This process ignores SIGINT, as under nohup or as a background job of a script; restored afterwards."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    yield
    signal.signal(signal.SIGINT, previous)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("group", [False, True], ids=["child", "group"])
def test_a_child_can_be_interrupted_and_is_killed_on_leaving(sigint_ignored, group):
    """A child started while this process ignores SIGINT gets Python's Ctrl-C handler; leaving the block early (a
    failed test) kills it, and with group=True the processes it started too."""
    args = [sys.executable, "-c", CHILD] + (["grandchild"] if group else [])
    with pytest.raises(RuntimeError, match="the test failed"):
        with child_process(args, group=group, stdout=subprocess.PIPE, text=True) as proc:
            assert proc.stdout.readline().strip() == "True"
            others = [int(proc.stdout.readline())] if group else []
            raise RuntimeError("the test failed")
    assert proc.returncode == -signal.SIGKILL
    eventually(lambda: all(gone(pid) for pid in others), timeout=5_000 * MS)


def test_python_sigint_gives_this_process_ctrl_c_for_the_block(sigint_ignored):
    """Inside python_sigint a SIGINT raises KeyboardInterrupt; the ignored disposition is back afterwards."""
    with python_sigint():
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            eventually(lambda: False, timeout=5_000 * MS)
    assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN


# A stand-in for a test process: it starts a simulator-like child that runs ENDS_WITH_THE_TEST first (with this stand-in
# as the test process), prints the child's pid, and ends abruptly, as a worker killed past its time limit does.
KILLED_TEST_PROCESS = """
import os, subprocess, sys
import support
watching = support.ENDS_WITH_THE_TEST + "print('watching', flush=True); import time; time.sleep(120)"
child = subprocess.Popen([sys.executable, "-c", watching], stdout=subprocess.PIPE, text=True)
child.stdout.readline()  # it watches this process now
print(child.pid, flush=True)
os._exit(1)
"""


def test_a_long_lived_child_ends_with_the_test_process():
    """A child that runs ENDS_WITH_THE_TEST ends once the process that started it has gone, with no `finally` run."""
    with child_process(
        [sys.executable, "-c", KILLED_TEST_PROCESS],
        stdout=subprocess.PIPE,
        text=True,
        env=python_env({"PYTHONPATH": os.path.join(ROOT, "tests")}),
    ) as stand_in:
        child = int(stand_in.stdout.readline())
        try:
            eventually(lambda: gone(child), timeout=30_000 * MS)
        finally:
            if not gone(child):
                os.kill(child, signal.SIGKILL)
