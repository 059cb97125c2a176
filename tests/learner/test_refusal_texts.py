"""What the trainer says when a remote environment meets what it cannot serve: the cause and the way round, in words a
user can act on, on the paths that meet it. Live: this process as the trainer, a simulator child that may import this
folder's texts_envs (its env runners capped at CAP environments each), the local server."""

import contextlib
import os
import traceback
import warnings

import gymnasium as gym
import pytest
from paths import open_path
from remote_kit import served, trainer

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 4
IDS = {
    "KxVectorReward-v0": "texts_envs:VectorRewardEnv",
    "KxMasked-v0": "texts_envs:MaskedEnv",
    "KxCount-v0": "fidelity_envs:CountEnv",
}


@pytest.fixture(scope="module")
def server():
    env = {
        "PYTHONPATH": HERE,
        "KESTRIX_ALLOWED_ENTRY_POINTS": "texts_envs,fidelity_envs",
        "KESTRIX_MAX_ENVS_PER_RUNNER": str(CAP),
    }
    with served(env=env) as s:
        yield s


def shown(error):
    """What the user reads of an error: its traceback, chain and notes included."""
    return "".join(traceback.format_exception(error))


@contextlib.contextmanager
def opened(path, env_id, n=2):
    handle = open_path(path, env_id, n=n)
    try:
        yield handle
    finally:
        with contextlib.suppress(Exception), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            handle.close()


def vector_reward(path):
    """mo-gymnasium's shape of reward (an ndarray of two objectives) at the first step."""
    with opened(path, "KxVectorReward-v0") as handle:
        handle.reset(seed=0)
        with pytest.raises(Exception) as caught:
            handle.step([0, 1])
    return shown(caught.value)


def action_masks(path):
    """What sb3-contrib's MaskablePPO asks of a remote environment (is_masking_supported, then get_action_masks), and
    what the ActionMasker it suggests calls (env.unwrapped.action_masks())."""
    with opened(path, "KxMasked-v0") as handle:
        if path == "gym.make":
            env = handle.raw[0]
            assert not hasattr(env, "action_masks")
            with pytest.raises(AttributeError) as caught:
                env.unwrapped.action_masks()
        else:
            assert handle.raw.has_attr("action_masks") is False
            with pytest.raises(AttributeError) as caught:
                handle.raw.env_method("action_masks")
    # gymnasium's wrappers (Monitor) raise their own AttributeError from it: its traceback shows both.
    return shown(caught.value)


def over_the_cap(path):
    """One more environment than an env runner of the simulator may hold."""
    with pytest.raises(Exception) as caught, opened(path, "KxCount-v0", n=CAP + 1):
        pass
    error = caught.value
    # It leads with the cap and its setting: the title names them, not only the details.
    assert "KESTRIX_MAX_ENVS_PER_RUNNER" in getattr(error, "title", str(error)), shown(error)
    return shown(error)


REWARD_WORDS = ["reward is numpy.ndarray of shape (2,)", "A reward must be a number", "Scalarise it on the simulator"]
MASK_WORDS = ["action_masks is the environment's own method", "stays on the simulator", "info['action_mask']"]
CAP_WORDS = [f"over the simulator's cap of {CAP} per env runner (KESTRIX_MAX_ENVS_PER_RUNNER", "ask for fewer"]
# Words that sent the user the wrong way: the environment id is fine, and making it again returns the same reward.
WRONG_WAY = ["Check the environment id", "make the environment again to go on"]

# (fault, path, the words the user reads)
TEXTS = [
    (vector_reward, "gym.make", REWARD_WORDS),
    (vector_reward, "DummyVecEnv", REWARD_WORDS),
    (vector_reward, "SubprocVecEnv", REWARD_WORDS),
    (action_masks, "gym.make", MASK_WORDS),
    (action_masks, "DummyVecEnv", MASK_WORDS),
    (over_the_cap, "make_vec", CAP_WORDS),
    (over_the_cap, "DummyVecEnv", CAP_WORDS),
]


@pytest.mark.parametrize("fault, path, words", TEXTS, ids=[f"{fault.__name__}-{path}" for fault, path, _ in TEXTS])
def test_the_trainer_names_the_cause_and_the_way_round(server, forget_ids, capfd, fault, path, words):
    """Each fault reads as its cause and the way round, on each path that meets it, and not as a wrong remedy."""
    with trainer(server, num_env_runners=1):
        for env_id, entry in IDS.items():
            gym.register(env_id, entry_point=entry, max_episode_steps=50, disable_env_checker=True)
            forget_ids.append(env_id)
        said = fault(path)
    said += capfd.readouterr().out
    assert all(word in said for word in words), said
    assert not any(word in said for word in WRONG_WAY), said
