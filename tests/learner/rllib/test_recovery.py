"""RLlib after a fault of the server: train() raises with the cause, as the other paths name it (the server out of
reach past the reconnection budget, the server restarted without the session), not Ray's bare ActorDiedError; and once
the server is back, a new build in the same script is served."""

import time

import pytest
from fault_site import Site
from rllib_kit import rllib_trainer, small_ppo
from support import MS, eventually

OUT_OF_REACH = "stayed out of reach for"
SESSION_LOST = "has no session for this worker any more"


@pytest.fixture(scope="module")
def live():
    """A server behind the fault proxy (every connection dials the proxy), a simulator, this process as the trainer
    with RLlib patched, and one Ray session."""
    site = Site()
    try:
        site.start_server()
        site.start_simulator()
        with rllib_trainer(site.url):
            yield site
    finally:
        site.close()


def _build():
    return small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1).build_algo()


def _out_of_reach(site):
    """The server out of reach until the fault has been named (a fixed refusal could end before a loaded machine's
    reconnection budget ran out, and the fault would heal instead of failing)."""
    site.out_of_reach()
    return site.back_in_reach


def _restart(site):
    site.start_server()
    return lambda: None


@pytest.mark.parametrize(
    "fault, expected",
    [(_out_of_reach, OUT_OF_REACH), (_restart, SESSION_LOST)],
    ids=["server-out-of-reach", "server-restart"],
)
@pytest.mark.timeout(300_000 * MS)  # two RLlib builds and a fault's reconnection budget, on a busy machine
def test_train_names_the_fault_and_a_new_build_is_served_after_it(live, fault, expected):
    algo = _build()
    heal = lambda: None  # noqa: E731
    try:
        algo.train()
        heal = fault(live)
        started = time.monotonic()
        with pytest.raises(Exception) as raised:
            for _ in range(3):
                algo.train()
        assert time.monotonic() - started < 60_000 * MS
        assert expected in str(raised.value), str(raised.value)
    finally:
        heal()  # the server back
        algo.stop()
    eventually(live.simulator_serving, timeout=60_000 * MS)
    again = _build()
    try:
        assert again.train()["env_runners"]["num_env_steps_sampled"] > 0
    finally:
        again.stop()
