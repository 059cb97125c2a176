"""RLlib after a fault of the server: train() raises with the cause, as the other paths name it (the server out of
reach past the reconnection budget, the server restarted without the session), not Ray's bare ActorDiedError; and once
the server is back, a new build in the same script is served."""

import time

import pytest
import ray
from fault_site import Site
from rllib_kit import small_ppo
from support import MS, eventually

from kestrix._internal.learner import rllib_patch as rp
from localserver.pytest_plugin import TEST_API_KEY

OUT_OF_REACH = "stayed out of reach for"
SESSION_LOST = "has no session for this worker any more"


@pytest.fixture(scope="module")
def live():
    """A server behind the fault proxy (every connection dials the proxy), a simulator, this process as the trainer
    with RLlib patched, and one Ray session."""
    import kestrix.rllib_hooks as hooks
    from kestrix._internal.learner.trainer_session import Trainer
    from kestrix._internal.node_core import VorelNode

    site = Site()
    names = set(hooks._kestrix_names)
    with pytest.MonkeyPatch.context() as mp:
        try:
            site.start_server()
            site.start_simulator()
            mp.setattr(VorelNode, "default_ws_url", site.url)
            mp.delenv(rp.API_KEY_ENV, raising=False)
            node = VorelNode.instance(TEST_API_KEY, role="join_trainer")
            rp.apply_kestrix_rllib(node.ws_url, TEST_API_KEY, Trainer.instance(TEST_API_KEY).trainer_id)
            ray.init(num_cpus=4, include_dashboard=False, configure_logging=False)
            yield site
        finally:
            if ray.is_initialized():
                ray.shutdown()
            rp.detach_kestrix_rllib()
            hooks._kestrix_names.intersection_update(names)
            if VorelNode._instance is not None:
                VorelNode._instance.shutdown()
            Trainer._instance = None
            VorelNode._instance = None
            site.close()


def _build():
    return small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1).build_algo()


def _out_of_reach(site):
    site.proxy.refuse_for(12.0)
    return 12.0


def _restart(site):
    site.start_server()
    return 0.0


@pytest.mark.parametrize(
    "fault, expected",
    [(_out_of_reach, OUT_OF_REACH), (_restart, SESSION_LOST)],
    ids=["server-out-of-reach", "server-restart"],
)
def test_train_names_the_fault_and_a_new_build_is_served_after_it(live, fault, expected):
    algo = _build()
    try:
        algo.train()
        down = fault(live)
        started = time.monotonic()
        with pytest.raises(Exception) as raised:
            for _ in range(3):
                algo.train()
        assert time.monotonic() - started < 60
        assert expected in str(raised.value), str(raised.value)
    finally:
        algo.stop()
    time.sleep(max(0.0, down - (time.monotonic() - started)))  # the server back
    eventually(live.simulator_serving, timeout=60_000 * MS)
    again = _build()
    try:
        assert again.train()["env_runners"]["num_env_steps_sampled"] > 0
    finally:
        again.stop()
