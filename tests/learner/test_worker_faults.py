"""Transport faults on a trainer's worker connections, met through a proxy between the trainer and the server, on every
way a user steps an environment (the paths table, plus RLlib's env runner environment) and on both hop sides: each
step heals and returns the right data, or fails within its bound with a text that names what happened (never a hint
about actions or seeds, never an empty summary or "None")."""

import contextlib
import time
import warnings

import gymnasium as gym
import numpy as np
import pytest
from fault_proxy import CLOSE, DROP, GARBLE, STALL, TRUNCATE, FaultProxy
from fault_site import FAULT_PATHS, SEED, assert_same, local_twin, open_remote
from paths import open_path
from remote_kit import simulator_process, trainer
from support import MS, error_chain, error_texts

from kestrix._internal import codec, control_link, transport
from kestrix._internal.error_model import VorelException
from localserver import constants as C
from localserver.faults import FOREVER, RUNNER_REPLY
from localserver.pytest_plugin import TEST_API_KEY

CLEARED = "the runner's environments were cleared while the connection was down"
UNREADABLE = "the reply could not be read"
OUT_OF_REACH = "stayed out of reach for"
SESSION_LOST = "has no session for this worker any more"
# Healing takes a check of the connection and a reconnection: the grace the server gives a dropped worker is far above
# that on any machine, except in the row that makes it shorter.
LONG_GRACE = 60.0


@pytest.fixture(scope="module")
def served():
    """A local server and a simulator serving it."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.runner_grace = 500 * MS
        with simulator_process(server, runner_limit=8):
            yield server


@pytest.fixture
def proxy(served):
    with FaultProxy(served.url) as p:
        yield p


@pytest.fixture(autouse=True)
def quick_checks(monkeypatch):
    """No request time limit, so that only the check of a late reply can find a reply that stopped half-way, and that
    check scaled down, on the worker connections of this process (a SubprocVecEnv's children, started afresh, keep the
    defaults: their rows show that the defaults heal within a vector step's own time limit)."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", None)
    monkeypatch.setattr(transport, "REPLY_CHECK_INTERVAL", 200 * MS)
    monkeypatch.setattr(transport, "REPLY_CHECK_TIMEOUT", 1000 * MS)


@pytest.fixture
def restarted():
    """A second local server, as the first one restarted: it knows no session of this trainer."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        yield server


def assert_says_why(error, expected):
    """The failure names its cause, has a summary, never says "None" and never blames the caller's values."""
    texts = error_texts(error)
    assert expected in texts, texts
    assert "Check the actions" not in texts and "Check the seed" not in texts, texts
    for e in error_chain(error):
        if isinstance(e, VorelException):
            assert e.summary and e.title, (e.title, e.summary)
            assert "None" not in e.full_message and "None" not in e.summary, e.full_message


@pytest.mark.parametrize("path", FAULT_PATHS)
@pytest.mark.parametrize("fault", [STALL, TRUNCATE, CLOSE, DROP])
def test_a_broken_reply_heals_with_the_right_data(served, proxy, fault, path):
    """A reply that stalls half-way, one whose header declares more bytes than come, a clean close in its place and
    a TCP drop in its place: the worker finds the connection dead before any time limit of the step, reconnects,
    sends the step again under its id, and the step returns what local environments of the same seeds return."""
    served.settings.release_grace = LONG_GRACE
    local = local_twin(path)
    with trainer(served, num_env_runners=1, worker_url=proxy.url) as config:
        remote = open_remote(path, config)
        try:
            for got, want in zip(remote.reset(seed=SEED), local.reset(seed=SEED)):
                np.testing.assert_array_equal(got, want)
            assert_same(remote.step([0, 1]), local.step([0, 1]))
            before = proxy.connections
            proxy.arm(fault)
            assert_same(remote.step([1, 1]), local.step([1, 1]))
            assert proxy.applied.is_set()
            assert proxy.connections > before  # healed on a new connection
            assert_same(remote.step([0, 0]), local.step([0, 0]))
        finally:
            remote.close()
            local.close()


def _drop_after_the_grace(served, proxy, restarted):
    served.settings.release_grace = 0.0  # the worker comes back after the server has cleared its runner
    proxy.arm(DROP)


def _garble(served, proxy, restarted):
    proxy.arm(GARBLE)  # slices whose index lies outside their message


def _out_of_reach(served, proxy, restarted):
    # Until the step has failed (the test's end admits connections again): a fixed refusal could end before a
    # loaded machine's reconnection budget (attempts 0.5 + 1 + 2 + 4 s apart) ran out, and the fault would heal.
    proxy.refuse_for(float("inf"))


def _restart(served, proxy, restarted):
    proxy.retarget(restarted.url)


# The rows whose sub-environments step on connections of their own, in processes of their own: each connection that
# meets the fault fails on its own, and says so in a line of its own naming its env runner. The server out of reach
# and its restart meet every connection; a dropped or garbled reply meets one.
CONNECTION_PER_ENV = {"AsyncVectorEnv factories"}
EVERY_CONNECTION = {_out_of_reach, _restart}


@pytest.mark.parametrize("path", FAULT_PATHS)
@pytest.mark.parametrize(
    "fault, expected",
    [
        (_drop_after_the_grace, CLEARED),
        (_garble, UNREADABLE),
        (_out_of_reach, OUT_OF_REACH),
        (_restart, SESSION_LOST),
    ],
    ids=["reconnect-after-the-grace", "unreadable-reply", "server-out-of-reach", "server-restart"],
)
def test_a_fault_that_cannot_heal_says_why(served, proxy, restarted, fault, expected, path, capfd):
    """A worker that reconnects after the server's release grace, a reply whose slices cannot be put together, a
    server out of reach past the reconnection budget and a server restarted without the session: the step fails within
    its bound with a text naming the cause."""
    served.settings.release_grace = LONG_GRACE
    with trainer(served, num_env_runners=1, worker_url=proxy.url) as config:
        remote = open_remote(path, config)
        try:
            remote.reset(seed=SEED)
            remote.step([0, 1])
            fault(served, proxy, restarted)
            capfd.readouterr()
            started = time.monotonic()
            # AsyncVectorEnv warns that its worker failed and shuts it down before it raises the failure.
            with pytest.raises(VorelException) as caught, warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                remote.step([1, 1])
            assert time.monotonic() - started < 25.0  # below a vector step's own limit: this is no time-out
            assert_says_why(caught.value, expected)
            assert "got no reply in time" not in error_texts(caught.value)
            # One console line per failed connection says it. A SubprocVecEnv's children print theirs on the terminal
            # their fork server was started on, which this test may not capture.
            if path != "SubprocVecEnv":
                lines = [line for line in capfd.readouterr().out.splitlines() if line.startswith("kestrix:")]
                said = [line for line in lines if caught.value.title in line]
                failed = 2 if path in CONNECTION_PER_ENV and fault in EVERY_CONNECTION else 1
                assert len(said) == failed and len(set(said)) == failed, lines
        finally:
            proxy.admit()
            with contextlib.suppress(VorelException), warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # AsyncVectorEnv: closing a worker that failed
                remote.close()  # a lost environment refuses every later call, close included


def test_a_step_past_its_time_limit_prints_one_line_naming_the_runner_and_the_limit(served, proxy, monkeypatch, capsys):
    """A step whose replies never come fails on its time limit (after its one re-send) as a time-out, and its one
    console line names the env runner and the limit, as a lost environment's line names what was lost."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 500 * MS)
    served.settings.release_grace = LONG_GRACE
    with trainer(served, num_env_runners=1, sb3=False, worker_url=proxy.url):
        env = gym.make("CartPole-v1")
        try:
            env.reset(seed=3)
            served.faults.roles = {C.ROLE_WORKER_RELAY}
            served.faults.omit[RUNNER_REPLY] = FOREVER
            capsys.readouterr()
            with pytest.raises(VorelException) as caught:
                env.step(1)
            lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("kestrix:")]
        finally:
            served.faults.omit.clear()
            served.faults.roles = None
            with contextlib.suppress(VorelException):
                env.close()
    assert caught.value.title == "Worker relay timed out"
    assert len(lines) == 1, lines
    assert "Worker relay timed out" in lines[0] and "env runner slot 0" in lines[0], lines
    assert f"within {500 * MS}" in lines[0] and "sent 2 times" in lines[0], lines


def test_a_stalled_reply_heals_on_the_keepalive_with_the_check_off(served, proxy, monkeypatch):
    """With the check of a late reply turned off (None), a stalled reply still heals, later, on the library's
    keepalive (scaled down here)."""
    monkeypatch.setattr(transport, "REPLY_CHECK_INTERVAL", None)
    monkeypatch.setattr(control_link, "KEEPALIVE_INTERVAL", 200 * MS)
    monkeypatch.setattr(control_link, "KEEPALIVE_TIMEOUT", 1000 * MS)
    monkeypatch.setattr(control_link, "CLOSE_TIMEOUT", 300 * MS)
    served.settings.release_grace = LONG_GRACE
    local = gym.make("CartPole-v1")
    with trainer(served, num_env_runners=1, sb3=False, worker_url=proxy.url):
        env = gym.make("CartPole-v1")
        try:
            np.testing.assert_array_equal(env.reset(seed=SEED)[0], local.reset(seed=SEED)[0])
            proxy.arm(STALL)
            np.testing.assert_array_equal(env.step(1)[0], local.step(1)[0])
            assert proxy.applied.is_set()
        finally:
            env.close()


@pytest.mark.parametrize("call", ["step", "reset"])
def test_a_vector_call_past_its_time_limit_is_a_time_out_not_the_callers_values(served, monkeypatch, call):
    """A DummyVecEnv step or reset whose env runners never answer ends on the request's time limit, the one every path
    has, as a time-out of the worker relay naming the limit, never as a failed step or reset with a hint about the
    actions or seeds passed."""
    from kestrix._internal.learner import sb3_patch

    monkeypatch.setattr(codec.Timeouts, "request_timeout", 500 * MS)
    monkeypatch.setattr(sb3_patch, "CLOSE_TIMEOUT", 500 * MS)  # the runner still owes the cancelled call's reply
    served.settings.release_grace = LONG_GRACE
    with trainer(served, num_env_runners=1):
        remote = open_path("DummyVecEnv", "CartPole-v1", 2)
        try:
            remote.reset(seed=SEED)
            served.faults.roles = {C.ROLE_WORKER_RELAY}
            served.faults.omit[RUNNER_REPLY] = FOREVER
            with pytest.raises(VorelException) as caught:
                remote.step([0, 1]) if call == "step" else remote.reset(seed=SEED)
        finally:
            served.faults.omit.clear()
            served.faults.roles = None
            with contextlib.suppress(VorelException):
                remote.close()
    assert caught.value.title == "Worker relay timed out"
    assert_says_why(caught.value, f"within {500 * MS} s, sent 2 times")
