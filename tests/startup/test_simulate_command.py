"""examples/simulate.py with PROCESSES: one command starts several simulators, and stopping it stops them all, however
it stops."""

import contextlib
import os
import signal
import subprocess
import sys
import threading

import pytest
from support import MS, ROOT, child_process, eventually, python_env

from localserver.pytest_plugin import TEST_API_KEY

SERVING = "is up and serving environments"
EXAMPLES = os.path.join(ROOT, "examples")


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
def simulate_command(local_server, extra_path=None, stop_timeout=None):
    """`PROCESSES=2 RUNNERS=1 python examples/simulate.py` in its own process group, as a shell starts a foreground
    job (the terminal's Ctrl-C reaches the whole group), with its output read into `command.lines` from a thread;
    `extra_path` goes first on every process's PYTHONPATH. On leaving, pass or fail, its simulators are killed too:
    each runs in a session of its own, out of reach of the group's kill."""
    env = python_env(
        {"KESTRIX_API_KEY": TEST_API_KEY, "KESTRIX_SERVER_URL": local_server.url, "PROCESSES": "2", "RUNNERS": "1"}
    )
    if stop_timeout is not None:
        env["STOP_TIMEOUT"] = str(stop_timeout)
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join((str(extra_path), env["PYTHONPATH"]))
    with child_process(
        [sys.executable, os.path.join(EXAMPLES, "simulate.py")],
        group=True,
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    ) as command:
        command.lines, command.simulators = [], []
        command.reader = threading.Thread(target=lambda: command.lines.extend(command.stdout), daemon=True)
        command.reader.start()
        try:
            yield command
        finally:
            # Once the command has ended and been reaped, its number may be another process's.
            started = children_of(command.pid) if command.poll() is None else []
            for pid in {*command.simulators, *started}:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)


def serving(command):
    """The simulator processes, once both serve and have joined with one env runner each."""
    try:
        eventually(lambda: sum(SERVING in line for line in command.lines) == 2, timeout=60_000 * MS)
    except AssertionError:
        raise AssertionError(
            "the two simulators did not say that they serve; the command said:\n" + output(command)
        ) from None
    command.simulators[:] = children_of(command.pid)
    return command.simulators


def output(command):
    return "".join(command.lines)


def ended(command, timeout):
    """The command's exit status, once it and its output have ended within `timeout` seconds."""
    try:
        status = command.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the command did not end within {timeout:.0f} s; it said:\n" + output(command)) from None
    command.reader.join(10_000 * MS)
    return status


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
    with simulate_command(local_server) as command:
        children = serving(command)
        assert len(children) == 2
        assert [s["runner_limit"] for s in local_server.registry.simulators.values()] == [1, 1]
        stop(command)
        # The command's own bounds: a Ctrl-C, then SIGTERM, then SIGKILL, 30 s apart at most.
        assert ended(command, 120_000 * MS) == 0, output(command)
        assert output(command).rstrip().splitlines()[-1] == "all 2 simulator processes ended"
        assert "Traceback" not in output(command)
        assert not [pid for pid in children if alive(pid)]


# Simulators that ignore Ctrl-C, as one whose environment never returns from a step would never act on it.
DEAF_SIMULATORS = """
import os, signal
if os.environ.get("PROCESSES") == "1":  # the simulators, not the command that starts them
    signal.signal(signal.SIGINT, signal.SIG_IGN)
"""


@pytest.mark.parametrize("then", ["a second Ctrl-C", "the wait running out"])
def test_simulators_that_do_not_stop_are_ended_and_named(local_server, tmp_path, then):
    """Ctrl-C while the simulators ignore theirs: the command waits for them; then a second Ctrl-C kills them at once,
    or, once the wait has run out, the command terminates each, naming it; either way it says that they did not end
    cleanly (regression: simulators terminated after the wait and nothing said so)."""
    (tmp_path / "sitecustomize.py").write_text(DEAF_SIMULATORS)
    stop_timeout = (3_000 if then == "the wait running out" else 60_000) * MS
    with simulate_command(local_server, extra_path=tmp_path, stop_timeout=stop_timeout) as command:
        children = serving(command)
        os.killpg(command.pid, signal.SIGINT)
        eventually(lambda: "stopping 2 simulator processes" in output(command), timeout=10_000 * MS)
        if then == "a second Ctrl-C":
            assert all(alive(pid) for pid in children)  # waited for, within the command's wait
            os.killpg(command.pid, signal.SIGINT)
        assert ended(command, 60_000 * MS) == 1
        out = output(command).rstrip().splitlines()
        if then == "a second Ctrl-C":
            assert "stopping again: killing what is left" in out
        else:
            for pid in children:
                assert (
                    f"simulator process {pid} did not stop within {stop_timeout:g} s of its Ctrl-C: terminating it"
                    in out
                ), out
        assert out[-1] == "all 2 simulator processes ended, 2 not cleanly"
        assert not [pid for pid in children if alive(pid)]


@pytest.mark.parametrize("deaf", [False, True], ids=["simulators", "simulators-that-ignore-ctrl-c"])
def test_simulators_end_when_their_command_is_killed(local_server, tmp_path, deaf):
    """The command killed by SIGKILL: its simulators see it gone, stop as by its Ctrl-C and leave the server; one that
    does not stop is ended within the command's wait (regression: they served on, also after the server had
    stopped)."""
    if deaf:
        (tmp_path / "sitecustomize.py").write_text(DEAF_SIMULATORS)
    stop_timeout = 3_000 * MS
    with simulate_command(local_server, extra_path=tmp_path, stop_timeout=stop_timeout) as command:
        children = serving(command)
        command.kill()
        command.wait(timeout=10_000 * MS)
        eventually(lambda: not any(alive(pid) for pid in children), timeout=60_000 * MS)
        # The simulators' last lines may still be in the pipe, behind the reader: every writer has gone, so it ends.
        command.reader.join(10_000 * MS)
        for pid in children:
            assert f"simulator {pid}: the simulate command has ended; stopping" in output(command)
            if deaf:
                assert f"simulator {pid}: did not stop within {stop_timeout:g} s; ending it" in output(command)
        assert "Traceback" not in output(command)
        for peer in local_server.peers:
            assert local_server.call(peer.closed.wait(), timeout=10_000 * MS) is True


@pytest.mark.parametrize("script, processes", [("simulate.py", "1"), ("simulate.py", "2"), ("train.py", "1")])
def test_a_missing_key_is_named(script, processes):
    """Without KESTRIX_API_KEY an example says which setting to make, in one line, before it connects (regression: a
    bare KeyError)."""
    env = {k: v for k, v in python_env({"PROCESSES": processes}).items() if k != "KESTRIX_API_KEY"}
    with child_process(
        [sys.executable, os.path.join(EXAMPLES, script)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as proc:
        out, err = proc.communicate(timeout=60_000 * MS)
    assert proc.returncode == 1 and "Traceback" not in err, err
    assert err.strip().splitlines() == [
        "set the account's API key in the environment variable KESTRIX_API_KEY "
        "(and KESTRIX_SERVER_URL for a server of your own)"
    ]
