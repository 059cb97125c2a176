"""init_kestrix: roles, failed starts that clean up and may be retried, outcomes shared with concurrent callers."""

import os
import signal
import subprocess
import sys
import threading

import gymnasium as gym
import numpy as np
import pytest
from support import ENDS_WITH_THE_TEST, MS, ROOT, child_process, eventually, run_child

from kestrix._internal import bootstrap, teardown
from kestrix._internal.node_core import VorelNode
from localserver.pytest_plugin import TEST_API_KEY

# Every test starts as a new process would (the suite's fresh_start).
pytestmark = pytest.mark.usefixtures("fresh_start")


@pytest.mark.parametrize("role", ["join_Trainer", "trainer", ""])
def test_mistyped_role_opens_no_connection(role, local_server, capsys):
    """A role that is not a kestrix role returns False, names the role and connects nothing; a retry may follow."""
    assert bootstrap.init_kestrix(TEST_API_KEY, role) is False
    assert f"The role '{role}' is not a kestrix role" in capsys.readouterr().out
    assert local_server.peers == [] and VorelNode._instance is None
    assert bootstrap._initialized is False


# A trainer started with the server address set in the environment, which records every address it resolves or
# connects to.
STARTED_WITH_ADDRESS_SET = """
import socket, sys
dialled = []
real_getaddrinfo, real_connect = socket.getaddrinfo, socket.socket.connect
def getaddrinfo(host, *args, **kwargs):
    dialled.append(host)
    return real_getaddrinfo(host, *args, **kwargs)
def connect(sock, address):
    dialled.append(address)
    return real_connect(sock, address)
socket.getaddrinfo, socket.socket.connect = getaddrinfo, connect
import kestrix
print("result", kestrix.init_kestrix(sys.argv[1], "join_trainer"), dialled, flush=True)
"""


@pytest.mark.parametrize("mistyped", ["http://{host}/ws", "ws://{host}"], ids=["http", "no-path"])
def test_unusable_server_address_stops_before_any_dial(local_server, mistyped):
    """A server address set in the environment but unusable ends the start with the rule and the address to set;
    nothing is dialled, the hosted service included, and init_kestrix returns False."""
    value = mistyped.format(host=f"127.0.0.1:{local_server.port}")
    done = run_child(STARTED_WITH_ADDRESS_SET, env={"KESTRIX_SERVER_URL": value}, args=[TEST_API_KEY])
    said = done.stdout + done.stderr
    assert done.returncode == 0, said
    assert done.stdout.strip().splitlines()[-1] == "result False []"
    assert f"KESTRIX_SERVER_URL is set to {value}, which is not a usable server address" in said
    assert "end with /ws" in said and f"Set KESTRIX_SERVER_URL to {local_server.url}," in said
    assert "Check the network connection" not in said and local_server.peers == []


def test_observer_role_reports_and_leaves(local_server):
    """The observer role sends its one report, returns False and leaves no node connected."""
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_observer") is False
    report = local_server.call(local_server.wait_frame("report"))
    assert (report.data["category"], report.data["event"]) == ("role", "observer_joined")
    assert VorelNode._instance is None
    peer = local_server.call(local_server.wait_peer(role="join_observer"))
    assert local_server.call(peer.closed.wait(), timeout=10_000 * MS) is True


def test_failed_start_is_not_success_later(local_server, capsys):
    """A start whose node cannot connect says why and returns False, then a later call starts again instead of
    returning True."""
    assert bootstrap.init_kestrix("not-the-key", "join_trainer") is False
    assert "Invalid API key: The server did not accept the API key." in capsys.readouterr().out
    assert VorelNode._instance is None and bootstrap._initialized is False
    # The retry reaches the server again (and gets as far as the observer role allows).
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_observer") is False
    local_server.call(local_server.wait_frame("report"))


def test_concurrent_callers_get_the_first_outcome(local_server):
    """Callers that arrive while the first start runs wait for it and get its result, not a bare True."""
    local_server.faults.delay["accept"] = 0.5
    results = []
    threads = [
        threading.Thread(target=lambda: results.append(bootstrap.init_kestrix(TEST_API_KEY, "join_observer")))
        for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30_000 * MS)
    assert results == [False] * 4
    assert len(local_server.peers) == 1  # one start, not four


def test_broken_framework_does_not_break_import(tmp_path):
    """A framework whose import raises something other than ImportError counts as absent, with one line."""
    broken = tmp_path / "stable_baselines3"
    broken.mkdir()
    (broken / "__init__.py").write_text("raise RuntimeError('broken install')\n")
    proc = run_child(
        """
        from kestrix._internal import bootstrap
        print("flags", bootstrap._SB3_AVAILABLE)
        """,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert proc.returncode == 0, proc.stderr
    assert "Stable-Baselines3 is installed but could not be imported" in proc.stdout
    assert "broken install" in proc.stdout
    assert proc.stdout.strip().splitlines()[-1] == "flags False"


def test_failed_framework_patch_fails_the_start_and_gives_gym_back(local_server, monkeypatch, capsys):
    """A Stable-Baselines3 patch that raises fails the start with its own error class and report (not a crash
    of init_kestrix), and the teardown that follows gives gym back."""
    pytest.importorskip("stable_baselines3")
    from kestrix._internal.learner import sb3_patch

    def broken_apply(config):
        raise RuntimeError("sb3 patch went wrong")

    monkeypatch.setattr(sb3_patch, "apply_kestrix_sb3", broken_apply)
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is False
    assert "Stable-Baselines3 patch failed" in capsys.readouterr().out
    report = local_server.call(local_server.wait_frame("report"))
    assert (report.data["category"], report.data["event"]) == ("patch", "sb3_patch_failed")
    assert "sb3 patch went wrong" in report.data["text"]
    assert VorelNode._instance is None and bootstrap._initialized is False
    assert type(gym.make("CartPole-v1")).__name__ != "GroupedGymEnvWrapper"


# A simulator process started the way a user starts one: init_kestrix in the simulator role.
STARTED_AS_USERS_DO = """
import sys
from kestrix._internal.node_core import VorelNode
import kestrix
VorelNode.default_ws_url = sys.argv[1]
print("result", kestrix.init_kestrix(sys.argv[2], "join_simulator", node_option=4), flush=True)
"""
SIMULATOR = ENDS_WITH_THE_TEST + STARTED_AS_USERS_DO


def test_both_roles_step_a_remote_environment(local_server):
    """A simulator started with init_kestrix serves a trainer started with init_kestrix; the teardown gives gym back."""
    with child_process(
        [sys.executable, "-c", SIMULATOR, local_server.url, TEST_API_KEY],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONPATH": ROOT},
    ) as sim:
        try:
            eventually(lambda: any(p.role == "join_simulator" for p in local_server.peers), timeout=60_000 * MS)
            # No counts given: the trainer asks for what the server granted it.
            assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
            remote = gym.make("CartPole-v1")
            assert type(remote).__name__ == "GroupedGymEnvWrapper"
            first, _ = remote.reset(seed=3)
            second = remote.step(0)[0]
            teardown.shutdown_kestrix()
            assert VorelNode._instance is None
            local = gym.make("CartPole-v1")  # the teardown gave gym back
            assert type(local).__name__ != "GroupedGymEnvWrapper"
            assert np.array_equal(first, local.reset(seed=3)[0]) and np.array_equal(second, local.step(0)[0])
            # Ctrl-C ends the simulator's wait; its start counts as a success.
            sim.send_signal(signal.SIGINT)
            out = sim.communicate(timeout=60_000 * MS)[0]
            assert out.strip().splitlines()[-1] == "result True"
            assert "kestrix JOIN_SIMULATOR is up and serving environments; press Ctrl-C to stop." in out, out
        finally:
            teardown.shutdown_kestrix()


def test_shutdown_at_interpreter_exit(local_server):
    """A trainer whose script ends with shutdown_kestrix registered at exit tears down and exits cleanly."""
    with child_process(
        [sys.executable, "-c", SIMULATOR, local_server.url, TEST_API_KEY],
        stdout=subprocess.DEVNULL,
        env={**os.environ, "PYTHONPATH": ROOT},
    ):
        eventually(lambda: any(p.role == "join_simulator" for p in local_server.peers), timeout=60_000 * MS)
        proc = run_child(
            f"""
            import atexit
            import gymnasium as gym
            import kestrix
            from kestrix._internal.node_core import VorelNode
            VorelNode.default_ws_url = {local_server.url!r}
            assert kestrix.init_kestrix({TEST_API_KEY!r}, "join_trainer")
            atexit.register(kestrix.shutdown_kestrix)
            env = gym.make("CartPole-v1")
            env.reset(seed=1)
            env.step(0)
            print("stepped", type(env).__name__)
            """
        )
        assert proc.returncode == 0, proc.stderr
        assert "stepped GroupedGymEnvWrapper" in proc.stdout
        assert proc.stdout.rstrip().endswith("kestrix has shut down.")
        trainer = local_server.call(local_server.wait_peer(role="join_trainer"))
        assert local_server.call(trainer.closed.wait(), timeout=10_000 * MS) is True


# A simulator whose Ctrl-C lands where its start or its serving runs Python code: the signal is raised on the main
# thread inside a hooked call, and its KeyboardInterrupt leaves that call, as a Ctrl-C arriving at that moment does.
INTERRUPTED_SIMULATOR = (
    ENDS_WITH_THE_TEST
    + """
import signal, sys, threading
where = sys.argv[3]
if where == "while it connects":  # the node's loop thread has just started
    start = threading.Thread.start
    def start_then_interrupt(self):
        threading.Thread.start = start
        start(self)
        signal.raise_signal(signal.SIGINT)
    threading.Thread.start = start_then_interrupt
else:  # while it says that it serves
    class Interrupting:
        def __init__(self, stream):
            self.stream = stream
        def __getattr__(self, name):
            return getattr(self.stream, name)
        def write(self, text):
            self.stream.write(text)
            if "is up and serving" in text:
                self.said = True
            elif text == "\\n" and getattr(self, "said", False):  # the line's end: once it is whole
                sys.stdout = self.stream
                signal.raise_signal(signal.SIGINT)
    sys.stdout = Interrupting(sys.stdout)
"""
    + STARTED_AS_USERS_DO
)


@pytest.mark.parametrize("where", ["while it connects", "while it says that it serves"])
def test_simulator_stops_on_ctrl_c_wherever_it_lands(local_server, where):
    """Ctrl-C is how a simulator is stopped, also while it starts: it leaves the server and ends with its result and
    status 0, without a traceback (regression: a KeyboardInterrupt traceback out of init_kestrix)."""
    with child_process(
        [sys.executable, "-c", INTERRUPTED_SIMULATOR, local_server.url, TEST_API_KEY, where],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env={**os.environ, "PYTHONPATH": ROOT},
    ) as sim:
        out = sim.communicate(timeout=60_000 * MS)[0]
        assert sim.returncode == 0 and "Traceback" not in out, out
        assert out.strip().splitlines()[-1] == "result True", out
    # Whatever it connected is closed.
    for peer in local_server.peers:
        assert local_server.call(peer.closed.wait(), timeout=10_000 * MS) is True


# A Ctrl-C while kestrix's modules load (seconds on a busy machine): raised by the import of a framework they probe.
INTERRUPTED_LOAD = """
import sys
class CtrlC:
    def find_spec(self, name, path=None, target=None):
        if name == "stable_baselines3":
            sys.meta_path.remove(self)
            raise KeyboardInterrupt
sys.meta_path.insert(0, CtrlC())
"""


@pytest.mark.parametrize(
    "script, status, last_line",
    [
        ("import kestrix\nkestrix.init_kestrix('key', 'join_trainer')", -signal.SIGINT, "KeyboardInterrupt"),
        (f"sys.argv[1:] = []\nexec(open({os.path.join(ROOT, 'examples', 'simulate.py')!r}).read())", 0, "stopped"),
    ],
    ids=["a trainer's script", "examples/simulate.py"],
)
def test_ctrl_c_while_kestrix_loads(script, status, last_line):
    """A trainer's script ends by SIGINT with Python's own KeyboardInterrupt, as out of any import; the simulator
    command's simulator stops before it started (regression: "ImportError: initialization failed", status 1)."""
    proc = run_child(INTERRUPTED_LOAD + script, env={"KESTRIX_API_KEY": TEST_API_KEY}, timeout=120_000 * MS)
    out = (proc.stdout + proc.stderr).strip()
    assert proc.returncode == status and "ImportError" not in out, out
    assert last_line in out.splitlines()[-1], out
