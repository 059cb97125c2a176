"""An id registered by gym.register under a trainer and served to an RLlib env runner is RLlib's own again once the
trainer is gone. Live: this process as the trainer, a simulator child, the local server."""

import os

import gymnasium as gym
import numpy as np
import pytest
from paths import open_path
from remote_kit import served, trainer

HERE = os.path.dirname(os.path.abspath(__file__))
ENV_ID = "KxHookCount-v0"


@pytest.fixture(scope="module")
def server():
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "fidelity_envs"}) as s:
        yield s


def first_observations():
    handle = open_path("RLlib env runner", ENV_ID, n=1)
    try:
        return handle.reset(seed=0)
    finally:
        handle.close()


def test_a_hook_registered_id_is_made_by_rllib_itself_after_detach(server, forget_ids):
    """Served while the trainer runs; afterwards Tune's registry no longer names kestrix's creator for it, and
    RLlib's env runner makes it locally (it raised NoApiKeyError before)."""
    from ray.tune.registry import ENV_CREATOR, _global_registry

    forget_ids.append(ENV_ID)
    with trainer(server, num_env_runners=1):
        gym.register(ENV_ID, entry_point="fidelity_envs:CountEnv", max_episode_steps=5)
        served_obs = first_observations()
    assert not _global_registry.contains(ENV_CREATOR, ENV_ID)
    np.testing.assert_array_equal(first_observations(), served_obs)
