"""examples/simulate.py with PROCESSES: one command starts several simulators, and stopping it stops them all."""

import os
import signal
import subprocess
import sys
import threading

import pytest
from support import MS, ROOT, child_process, eventually, python_env

from localserver.pytest_plugin import TEST_API_KEY

SERVING = "is up and serving environments"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def simulate_command(local_server, extra_path=None):
    """`PROCESSES=2 RUNNERS=1 python examples/simulate.py` in its own process group, as a shell starts a foreground
    job (the terminal's Ctrl-C reaches the whole group); `extra_path` goes first on every process's PYTHONPATH."""
    env = python_env(
        {"KESTRIX_API_KEY": TEST_API_KEY, "KESTRIX_SERVER_URL": local_server.url, "PROCESSES": "2", "RUNNERS": "1"}
    )
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join((str(extra_path), env["PYTHONPATH"]))
    return child_process(
        [sys.executable, os.path.join(ROOT, "examples", "simulate.py")],
        group=True,
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def serving(command, lines):
    """Reads the command's output into `lines` from a thread; returns the thread once both simulators serve and have
    joined with one env runner each, and the simulator processes."""
    reader = threading.Thread(target=lambda: lines.extend(command.stdout), daemon=True)
    reader.start()
    eventually(lambda: sum(SERVING in line for line in lines) == 2, timeout=60_000 * MS)
    return reader, children_of(command.pid)


def kill_left(children):
    for pid in children:  # each in a session of its own: not reached by the group's kill
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize(
    "stop",
    [
        pytest.param(lambda proc: os.killpg(proc.pid, signal.SIGINT), id="ctrl-c-at-the-terminal"),
        pytest.param(lambda proc: proc.send_signal(signal.SIGTERM), id="plain-kill"),
    ],
)
def test_processes_start_together_and_stop_together(local_server, stop):
    """PROCESSES=2 RUNNERS=1: two simulators of one env runner join; stopping the command stops both cleanly, each by
    its own Ctrl-C handling, and the command says that all of them ended."""
    lines, children = [], []
    with simulate_command(local_server) as command:
        try:
            reader, found = serving(command, lines)
            children += found
            assert len(children) == 2
            assert [s["runner_limit"] for s in local_server.registry.simulators.values()] == [1, 1]
            stop(command)
            # The command's own bounds: a Ctrl-C, then SIGTERM, then SIGKILL, 10 s apart at most.
            assert command.wait(timeout=60_000 * MS) == 0
            reader.join(10_000 * MS)
            assert "".join(lines).rstrip().splitlines()[-1] == "all 2 simulator processes ended"
            assert not [pid for pid in children if alive(pid)]
        finally:
            kill_left(children)


# Simulators that ignore Ctrl-C, as one whose environment never returns from a step would never act on it.
DEAF_SIMULATORS = """
import os, signal
if os.environ.get("PROCESSES") == "1":  # the simulators, not the command that starts them
    signal.signal(signal.SIGINT, signal.SIG_IGN)
"""


def test_second_ctrl_c_kills_simulators_that_do_not_stop(local_server, tmp_path):
    """Ctrl-C while the simulators ignore theirs: the command waits for them; a second Ctrl-C kills them at once, and
    the command says so and that they did not end cleanly."""
    (tmp_path / "sitecustomize.py").write_text(DEAF_SIMULATORS)
    lines, children = [], []
    with simulate_command(local_server, extra_path=tmp_path) as command:
        try:
            reader, children[:] = serving(command, lines)
            os.killpg(command.pid, signal.SIGINT)
            eventually(lambda: any("stopping 2 simulator processes" in line for line in lines), timeout=10_000 * MS)
            assert all(alive(pid) for pid in children)  # waited for, within the command's 10 s
            os.killpg(command.pid, signal.SIGINT)
            assert command.wait(timeout=10_000 * MS) == 1
            reader.join(10_000 * MS)
            out = "".join(lines).rstrip().splitlines()
            assert "stopping again: killing what is left" in out
            assert out[-1] == "all 2 simulator processes ended, 2 not cleanly"
            assert not [pid for pid in children if alive(pid)]
        finally:
            kill_left(children)
