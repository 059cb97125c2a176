"""What the live RLlib tests share: one local server, one simulator process, this process as a trainer with the RLlib
integration applied, and one Ray session, for a whole test module."""

import contextlib
import types

import pytest
import ray
from ray.rllib.algorithms.ppo import PPOConfig
from remote_kit import simulator_process

from kestrix._internal.learner import rllib_patch as rp
from localserver.pytest_plugin import TEST_API_KEY

# ray.init's settings for every Ray session of the tests: no dashboard, and an object store sized for what the tests
# put there (small batches of CartPole samples), not Ray's default of 30 % of the machine's memory.
OBJECT_STORE_MEMORY = 200 * 2**20
RAY_INIT = {"include_dashboard": False, "object_store_memory": OBJECT_STORE_MEMORY}


@contextlib.contextmanager
def live_rllib(runner_limit=8, num_cpus=4, simulator_env=None):
    """Server, simulator and trainer for a module; Ray is started and stopped through kestrix's wrappers."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        with simulator_process(server, runner_limit=runner_limit, env=simulator_env) as simulator:
            with rllib_trainer(server.url, num_cpus):
                yield types.SimpleNamespace(server=server, simulator=simulator, key=TEST_API_KEY)


@contextlib.contextmanager
def rllib_trainer(url, num_cpus=4):
    """This process as a trainer of the server at `url` with the RLlib integration applied, and one Ray session;
    everything it started is ended, and the names it registered forgotten, on the way out."""
    import kestrix.rllib_hooks as hooks
    from kestrix._internal.learner.trainer_session import Trainer
    from kestrix._internal.node_core import VorelNode

    # Names registered here live in this Ray session's registry only: forgotten with it.
    names = set(hooks._kestrix_names)
    with pytest.MonkeyPatch.context() as mp:
        try:
            mp.setattr(VorelNode, "default_ws_url", url)
            mp.delenv(rp.API_KEY_ENV, raising=False)
            node = VorelNode.instance(TEST_API_KEY, role="join_trainer")
            rp.apply_kestrix_rllib(node.ws_url, TEST_API_KEY, Trainer.instance(TEST_API_KEY).trainer_id)
            ray.init(num_cpus=num_cpus, configure_logging=False, **RAY_INIT)
            yield
        finally:
            if ray.is_initialized():
                ray.shutdown()
            rp.detach_kestrix_rllib()
            hooks._kestrix_names.intersection_update(names)
            if VorelNode._instance is not None:
                VorelNode._instance.shutdown()
            Trainer._instance = None
            VorelNode._instance = None


def small_ppo(seed=0):
    """Seeded PPO with a few hundred steps per iteration: seconds, not minutes."""
    return PPOConfig().training(train_batch_size_per_learner=256, minibatch_size=64, num_epochs=1).debugging(seed=seed)
