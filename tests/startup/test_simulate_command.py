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
    env = python_env(
        {
            "KESTRIX_API_KEY": TEST_API_KEY,
            "KESTRIX_SERVER_URL": local_server.url,
            "PROCESSES": "2",
            "RUNNERS": "1",
        }
    )
    # Its own process group, as a shell gives a foreground job: the terminal's Ctrl-C reaches the whole group.
    with child_process(
        [sys.executable, os.path.join(ROOT, "examples", "simulate.py")],
        group=True,
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    ) as command:
        lines, children = [], []
        reader = threading.Thread(target=lambda: lines.extend(command.stdout), daemon=True)
        reader.start()
        try:
            eventually(lambda: sum(SERVING in line for line in lines) == 2, timeout=60_000 * MS)
            joined = list(local_server.registry.simulators.values())
            assert [s["runner_limit"] for s in joined] == [1, 1]
            children += children_of(command.pid)
            assert len(children) == 2
            stop(command)
            # The command's own bounds: a Ctrl-C, then SIGTERM, then SIGKILL, 10 s apart at most.
            assert command.wait(timeout=60_000 * MS) == 0
            reader.join(10_000 * MS)
            out = "".join(lines)
            assert out.rstrip().splitlines()[-1] == "all 2 simulator processes ended"
            assert not [pid for pid in children if alive(pid)]
        finally:
            for pid in children:  # each in a session of its own: not reached by the group's kill
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            reader.join(10_000 * MS)
