"""A SubprocVecEnv of an id the training code registered makes what gym.make makes: the registered entry point, the
EnvSpec's kwargs and time limit; what the simulator says reaches the console without control characters."""

import os

import gymnasium as gym
import numpy as np
import pytest
from remote_kit import simulator_process, trainer
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
from support import MS

from kestrix._internal.error_relay import VorelException
from localserver.pytest_plugin import TEST_API_KEY

HERE = os.path.dirname(os.path.abspath(__file__))
LEARNER = os.path.dirname(HERE)


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import fidelity_envs and this folder's loud_envs."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as s:
        s.settings.release_grace = 200 * MS
        s.settings.runner_grace = 500 * MS
        env = {
            "PYTHONPATH": os.pathsep.join([LEARNER, HERE]),
            "KESTRIX_ALLOWED_ENTRY_POINTS": "fidelity_envs,loud_envs",
        }
        with simulator_process(s, runner_limit=16, env=env):
            yield s


@pytest.fixture
def count_id():
    """A counter id registered with a scale and a time limit (by the hook while the trainer is up)."""
    env_id = "KxRegisteredCount-v0"
    yield env_id
    gym.registry.pop(env_id, None)


def rollout(env, steps=12):
    out = [env.reset()]
    for _ in range(steps):
        obs, rewards, dones, _infos = env.step(np.zeros(env.num_envs, dtype=np.int64))
        out.append((obs, rewards, dones))
    env.close()
    return out


def test_a_registered_id_on_subproc_vec_env_is_made_as_locally(server, count_id):
    """Its children make the registered entry point with the EnvSpec's kwargs and max_episode_steps, so the rollout
    (observations scaled by 2, episodes cut at 5 steps) equals the local one, as on the DummyVecEnv path."""
    with trainer(server, num_env_runners=2):
        gym.register(
            count_id,
            entry_point="fidelity_envs:CountEnv",
            max_episode_steps=5,
            kwargs={"scale": 2.0},
            disable_env_checker=True,
        )
        subproc = rollout(make_vec_env(count_id, n_envs=2, seed=0, vec_env_cls=SubprocVecEnv))
        dummy = rollout(make_vec_env(count_id, n_envs=2, seed=0, vec_env_cls=DummyVecEnv))
    local = rollout(make_vec_env(count_id, n_envs=2, seed=0, vec_env_cls=DummyVecEnv))
    assert local[3][0][0][0] == 2.0 * 4 and local[5][2].all()  # the kwargs and the time limit took effect
    for remote in (subproc, dummy):
        np.testing.assert_array_equal(remote[0], local[0])
        for got, want in zip(remote[1:], local[1:]):
            for g, w in zip(got, want):
                np.testing.assert_array_equal(g, w)


def test_a_failure_text_from_the_simulator_holds_no_control_characters(server, capsys):
    """A make that fails on the simulator with terminal control sequences in its text: the SubprocVecEnv constructor
    raises with the text, without the escape characters, and nothing printed holds one."""
    env_id = "KxLoudMake-v0"
    try:
        with trainer(server, num_env_runners=1):
            gym.register(env_id, entry_point="loud_envs:LoudFailingMakeEnv", disable_env_checker=True)
            with pytest.raises(VorelException) as caught:
                make_vec_env(env_id, n_envs=2, vec_env_cls=SubprocVecEnv)
    finally:
        gym.registry.pop(env_id, None)
    texts = []
    error = caught.value
    while error is not None and len(texts) < 20:
        texts.append(str(error))
        error = error.__cause__ or error.__context__
    assert any("licence server down" in t for t in texts), texts
    printed = capsys.readouterr()
    for text in texts + [printed.out, printed.err]:
        assert "\x1b" not in text, repr(text)
