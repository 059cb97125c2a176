"""Transport faults on a trainer's worker connection, met through a proxy between the trainer and the server, with the
training thread exchanging itself (direct) and through its gateway's loop: each step heals and returns the right
data, or fails within its bound with a text that names what happened (never a hint about actions or seeds)."""

import contextlib

import gymnasium as gym
import numpy as np
import pytest

from fault_proxy import CLOSE, DROP, GARBLE, STALL, TRUNCATE, FaultProxy
from kestrix._internal import codec, control_link
from kestrix._internal.error_model import VorelException
from kestrix._internal.learner.thread import gateway_loop
from localserver import constants as C
from localserver.faults import FOREVER
from localserver.pairing import RUNNER_REPLY
from localserver.pytest_plugin import TEST_API_KEY
from remote_kit import simulator_process, trainer
from support import MS, error_texts

CLEARED = "the runner's environments were cleared while the connection was down"
UNREADABLE = "the reply could not be read"
# Healing takes a keepalive (interval, pong time limit, closing handshake) and a reconnection: the grace the server
# gives a dropped worker is far above that on any machine, except in the row that makes it shorter.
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
def no_request_limit(monkeypatch):
    """No request time limit: only the keepalive can find a reply that stopped half-way (without it, such a step
    would wait until the test's timeout)."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", None)


def shorten_keepalive(monkeypatch):
    """A keepalive of a fraction of a second on the connections dialled from now on (the worker's, opened with the
    first environment; the node's control connection keeps the usual one)."""
    monkeypatch.setattr(control_link, "KEEPALIVE_INTERVAL", 200 * MS)
    monkeypatch.setattr(control_link, "KEEPALIVE_TIMEOUT", 1000 * MS)
    monkeypatch.setattr(control_link, "CLOSE_TIMEOUT", 300 * MS)


PATHS = pytest.mark.parametrize("direct", [True, False], ids=["direct-exchange", "loop-exchange"])


@PATHS
@pytest.mark.parametrize("fault", [STALL, TRUNCATE, CLOSE, DROP])
def test_a_broken_reply_heals_with_the_right_data(served, proxy, monkeypatch, fault, direct):
    """A reply that stalls half-way, one whose header declares more bytes than come, a clean close in its place and
    a TCP drop in its place: the worker reconnects, sends the step again under its id, and the step returns what a
    local environment of the same seed returns."""
    monkeypatch.setenv(gateway_loop.DIRECT_EXCHANGE_VAR, "1" if direct else "0")
    served.settings.release_grace = LONG_GRACE
    local = gym.make("CartPole-v1")
    with trainer(served, num_env_runners=1, sb3=False, worker_url=proxy.url):
        shorten_keepalive(monkeypatch)
        env = gym.make("CartPole-v1")
        try:
            np.testing.assert_array_equal(env.reset(seed=3)[0], local.reset(seed=3)[0])
            np.testing.assert_array_equal(env.step(0)[0], local.step(0)[0])
            before = proxy.connections
            proxy.arm(fault)
            got, want = env.step(1), local.step(1)
            assert proxy.applied.is_set()
            assert proxy.connections > before  # healed on a new connection
            np.testing.assert_array_equal(got[0], want[0])
            assert got[1:4] == want[1:4]
            np.testing.assert_array_equal(env.step(0)[0], local.step(0)[0])
        finally:
            env.close()


@PATHS
@pytest.mark.parametrize(
    "fault, grace, expected",
    [
        (DROP, 0.0, f"was lost: {CLEARED}"),  # the worker comes back after the server has cleared its runner
        (GARBLE, LONG_GRACE, UNREADABLE),  # slices whose index lies outside their message
    ],
    ids=["reconnect-after-the-grace", "unreadable-reply"],
)
def test_a_reply_that_cannot_heal_says_why(served, proxy, monkeypatch, fault, grace, expected, direct):
    """A worker that reconnects after the server's release grace, and a reply whose slices cannot be put together,
    fail the step with a text naming the cause; no text of the failure is about the caller's actions."""
    monkeypatch.setenv(gateway_loop.DIRECT_EXCHANGE_VAR, "1" if direct else "0")
    served.settings.release_grace = grace
    with trainer(served, num_env_runners=1, sb3=False, worker_url=proxy.url):
        shorten_keepalive(monkeypatch)
        env = gym.make("CartPole-v1")
        try:
            env.reset(seed=3)
            env.step(0)
            proxy.arm(fault)
            with pytest.raises(VorelException) as caught:
                env.step(1)
            texts = error_texts(caught.value)
            assert expected in texts, texts
            assert "Check the actions" not in texts and "Check the seed" not in texts, texts
            assert "got no reply in time" not in texts, texts
        finally:
            with contextlib.suppress(VorelException):  # a lost environment refuses every later call, close included
                env.close()


@PATHS
def test_a_step_past_its_time_limit_prints_one_line_naming_the_runner_and_the_limit(served, proxy, monkeypatch,
                                                                                     capsys, direct):
    """A step whose replies never come fails on its time limit (after its one re-send) as a time-out, and its one
    console line names the env runner and the limit, as a lost environment's line names what was lost."""
    monkeypatch.setenv(gateway_loop.DIRECT_EXCHANGE_VAR, "1" if direct else "0")
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 500 * MS)
    served.settings.release_grace = LONG_GRACE
    with trainer(served, num_env_runners=1, sb3=False, worker_url=proxy.url):
        shorten_keepalive(monkeypatch)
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
