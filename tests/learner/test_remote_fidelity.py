"""A remote gym.make environment behaves as gymnasium's own: its errors raised where they happen, its EnvSpec kept,
gymnasium's checker passing. Live: this process as the trainer, a simulator child, the local server."""

import json
import os

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs import registration
from remote_kit import served, trainer
from support import error_texts

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import gym_patch

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import this folder's fidelity_envs."""
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "fidelity_envs"}) as s:
        yield s


def step_before_reset(env):
    env.step(0)


def invalid_action(env):
    env.reset(seed=0)
    env.step(5)


def failing_reset(env):
    env.reset(seed=0)


# (id, entry point to register, the failing call (None: the make), the start of the call's title (the environment's
# own exception heads it; gymnasium's own check of the call keeps the class's title), the remote text named, the
# start of the hint: the remedy of that failure)
REMOTE_FAILURES = {
    # gymnasium's OrderEnforcing refused it: the remedy is a reset (the step class's hint named the actions).
    "step before reset": (
        "CartPole-v1",
        None,
        step_before_reset,
        "Environment step failed",
        "before calling",
        "Reset the environment first: call reset() before its first step",
    ),
    "invalid action": (
        "CartPole-v1",
        None,
        invalid_action,
        "Environment step failed: the environment raised AssertionError: 5",
        "AssertionError: 5",
        "The error is the environment's own, raised in its step",
    ),
    "failing reset": (
        "KxFailReset-v0",
        "fidelity_envs:FailingResetEnv",
        failing_reset,
        "Environment reset failed: the environment raised ValueError: reset refused: no level loaded",
        "ValueError: reset refused: no level loaded",
        "The error is the environment's own, raised in its reset",
    ),
    "failing make": (
        "KxFailMake-v0",
        "fidelity_envs:FailingMakeEnv",
        None,
        "Environment creation failed",
        "no licence for this simulator",
        "Check the environment id",
    ),
}


@pytest.mark.parametrize("case", REMOTE_FAILURES)
def test_remote_env_raises_and_the_process_goes_on(server, forget_ids, case):
    """The failing call raises its own error naming the remote exception; nothing made up is returned, no shutdown
    runs: gym stays patched and a second environment in the process still steps."""
    env_id, entry, call, title, named, hint = REMOTE_FAILURES[case]
    with trainer(server, num_env_runners=1):
        healthy = gym.make("CartPole-v1")
        healthy.reset(seed=1)
        if entry:
            forget_ids.append(env_id)
            gym.register(env_id, entry_point=entry)
        with pytest.raises(VorelException) as caught:
            env = gym.make(env_id)
            call(env)
        assert caught.value.title.startswith(title) and named in caught.value.full_message
        assert caught.value.hint.startswith(hint), caught.value.hint
        assert gym_patch._IS_GYM_PATCHED and type(gym.make("CartPole-v1")).__name__ == "GroupedGymEnvWrapper"
        assert healthy.step(0)[0].shape == (4,)
        if call is not None and call is not failing_reset:
            assert env.reset(seed=0)[0].shape == (4,)  # the remote environment is still there, and usable


def test_registered_id_keeps_its_spec_as_gymnasiums_own_make(server, forget_ids, tmp_path):
    """A registered id's kwargs (under the caller's) and max_episode_steps act as in gymnasium's local make: same
    first observation, same truncation step, same EnvSpec; SB3's Monitor rows end at the limit and name the id."""
    forget_ids.extend(["Count-v0", "CountLocal-v0"])
    fields = dict(max_episode_steps=4, kwargs={"scale": 3.0})
    registration.register("CountLocal-v0", entry_point="fidelity_envs:CountEnv", **fields)

    def episode(env):
        obs, _ = env.reset(seed=0)
        for t in range(1, 10):
            _, _, terminated, truncated, _ = env.step(0)
            if terminated or truncated:
                return obs.tolist(), t, truncated

    with trainer(server, num_env_runners=1):
        gym.register("Count-v0", entry_point="fidelity_envs:CountEnv", **fields)
        remote = gym.make("Count-v0")
        assert type(remote).__name__ == "GroupedGymEnvWrapper"
        local = gym_patch._ORIGINAL_GYM_MAKE("CountLocal-v0")  # every name of gym.make is served meanwhile
        assert episode(remote) == episode(local) == ([3.0], 4, True)
        assert (remote.spec.id, remote.spec.max_episode_steps, remote.spec.kwargs) == ("Count-v0", 4, {"scale": 3.0})
        override = gym.make("Count-v0", scale=5.0, max_episode_steps=2)
        assert episode(override) == ([5.0], 2, True) and override.spec.max_episode_steps == 2

        from stable_baselines3.common.env_util import make_vec_env

        vectorised = gym.make_vec("Count-v0", num_envs=2)  # sync, as gymnasium vectorises an id without one
        assert vectorised.reset(seed=0)[0].tolist() == [[3.0], [3.0]]
        truncations = [vectorised.step(np.zeros(2, dtype=np.int64))[3].tolist() for _ in range(4)]
        assert truncations == [[False, False]] * 3 + [[True, True]]
        vectorised.close()

        vec = make_vec_env("Count-v0", n_envs=2, monitor_dir=str(tmp_path))
        vec.reset()
        for _ in range(8):
            vec.step(np.zeros(2, dtype=np.int64))
        vec.close()
    for name in sorted(os.listdir(tmp_path)):
        with open(tmp_path / name) as f:
            header = json.loads(f.readline().lstrip("#"))
            rows = f.read().splitlines()[1:]
        assert header["env_id"] == "Count-v0" and [r.split(",")[1] for r in rows] == ["4", "4"]


@pytest.mark.filterwarnings("ignore:.*Box observation space (minimum|maximum) value is")  # CartPole's own, locally too
@pytest.mark.filterwarnings(
    "ignore:.*is different from the unwrapped version"
)  # gym.make's result is wrapped, locally too
def test_make_gives_spec_render_mode_and_passes_gymnasiums_checker(server):
    """gym.make's result carries the id's EnvSpec and its render_mode; render() refuses clearly; reset(seed=) seeds
    the proxy's np_random; gymnasium's check_env passes on the env and its unwrapped."""
    from gymnasium.utils.env_checker import check_env

    with trainer(server, num_env_runners=1):
        env = gym.make("CartPole-v1")
        assert (env.spec.id, env.spec.max_episode_steps) == ("CartPole-v1", 500) and env.render_mode is None
        env.reset(seed=3)
        first = env.np_random.random()
        env.reset(seed=3)
        assert env.np_random.random() == first and env.np_random_seed == 3
        check_env(env)
        check_env(env.unwrapped)
        assert env.metadata["render_fps"] == 50  # the environment's own metadata
        drawn = gym.make("CartPole-v1", render_mode="rgb_array")
        assert drawn.render_mode == "rgb_array" and drawn.spec.kwargs == {"render_mode": "rgb_array"}
        with pytest.raises(NotImplementedError, match="remote environment"):
            drawn.render()


def test_make_vec_gives_a_gymnasium_vector_env(server):
    """gym.make_vec gives a VectorEnv with the single spaces and autoreset metadata, so gymnasium's vector wrappers
    apply; env kwargs travel as make options and wrappers= are applied (sync); what cannot be served is refused."""
    local = registration.make("CartPole-v1")
    with trainer(server, num_env_runners=1):
        vec = gym.make_vec("CartPole-v1", num_envs=3)
        assert isinstance(vec, gym.vector.VectorEnv) and vec.num_envs == 3
        assert vec.single_observation_space == local.observation_space
        assert vec.single_action_space == local.action_space
        assert vec.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
        assert vec.spec.id == "CartPole-v1" and vec.spec.kwargs["vectorization_mode"] == "vector_entry_point"
        stats = gym.wrappers.vector.RecordEpisodeStatistics(vec)
        obs, _ = stats.reset(seed=0)
        assert obs.shape == (3, 4)
        obs, reward, terminated, truncated, _ = stats.step(np.array([0, 1, 0]))
        assert obs.shape == (3, 4) and reward.shape == (3,) and terminated.shape == truncated.shape == (3,)
        stats.close()

        limited = gym.make_vec(
            "CartPole-v1",
            num_envs=2,
            wrappers=[lambda e: gym.wrappers.TimeLimit(e, 3)],
            vectorization_mode="sync",
            sutton_barto_reward=True,
        )
        assert isinstance(limited, gym.vector.SyncVectorEnv) and limited.spec.kwargs["sutton_barto_reward"] is True
        assert all(type(e.unwrapped).__name__ == "UnwrappedEnv" for e in limited.envs)  # remote environments made
        limited.reset(seed=0)
        for _ in range(3):
            _, reward, terminated, truncated, _ = limited.step(np.array([0, 1]))
        assert truncated.tolist() == [True, True] and reward.tolist() == [0.0, 0.0]  # Sutton-Barto: 0 until the end
        limited.close()

        with pytest.raises(ValueError, match="async"):
            gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="async")
        with pytest.raises(gym.error.Error, match="sync"):
            gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="vector_entry_point", sutton_barto_reward=True)


@pytest.mark.parametrize(
    "defect, named",
    [
        ("obs shape", "obs has shape (7,) where the space has (1,)"),
        ("obs dtype", "obs has dtype <U32 where the space has float32: not numbers"),
        ("obs text", "obs is str '0.0', not an array"),
        ("reward text", "reward is str 'abc', not a number"),
        ("terminated text", "terminated is str 'no', not a boolean"),
    ],
)
def test_unfit_remote_results_never_reach_training(server, forget_ids, defect, named):
    """A simulator whose results do not fit the spaces its make returned: the step raises a lost environment saying
    the trainer refused the result and what is wrong, nothing is handed on, and the environment refuses from then
    on, saying that it was lost, why, and that the remedy is to make it again (never a hint about the actions or the
    seed its calls were given)."""
    forget_ids.append("KxDefect-v0")
    with trainer(server, num_env_runners=1):
        gym.register("KxDefect-v0", entry_point="fidelity_envs:DefectEnv", disable_env_checker=True)
        env = gym.make("KxDefect-v0", defect=defect)
        env.reset(seed=0)
        with pytest.raises(VorelException) as caught:
            env.step(0)
        assert caught.value.title == "Env runner result refused" and named in caught.value.full_message
        assert "the trainer refused its result" in caught.value.full_message
        # Issue 67: the calls after the loss said "Check the actions passed to step." or "Check the seed and options
        # passed to reset.".
        for call in (lambda: env.step(0), lambda: env.reset(seed=0)):
            with pytest.raises(VorelException) as refused:
                call()
            texts = f"{error_texts(refused.value)} {refused.value.hint}"
            assert "was lost" in texts and named in texts and "make the environment again" in texts.lower(), texts
            assert "Check the actions" not in texts and "Check the seed" not in texts, texts


def test_batched_vector_step_raises_the_remote_exception(server):
    """A Stable-Baselines3 DummyVecEnv of remote environments raises the runner's own exception for an invalid
    action (not a 'no result' text), and steps again afterwards."""
    from stable_baselines3.common.env_util import make_vec_env

    with trainer(server, num_env_runners=1):
        venv = make_vec_env("CartPole-v1", n_envs=2)
        try:
            venv.reset()
            with pytest.raises(VorelException) as caught:
                venv.step(np.array([5, 0]))
            # The action reaches the environment as the NumPy scalar it was, as locally.
            assert caught.value.title.startswith("Environment step failed: the environment raised AssertionError: ")
            assert "AssertionError" in caught.value.full_message, caught.value.full_message
            venv.reset()
            assert venv.step(np.array([0, 1]))[0].shape == (2, 4)
        finally:
            venv.close()


def _vector_run(make_vec, steps):
    """Each step's (obs, rewards, dones, infos) of a vector env over `steps` steps of alternating actions."""
    venv = make_vec()
    try:
        out = [venv.reset()]
        for t in range(steps):
            out.append(venv.step(np.array([t % 2] * venv.num_envs)))
        return venv, out
    finally:
        venv.close()


@pytest.mark.parametrize("env_id", ["CartPole-v1", "KxDictCount-v0"])
def test_batched_vector_step_returns_what_the_librarys_step_returns(server, forget_ids, env_id):
    """A remote DummyVecEnv's observations (a Box and a Dict space), rewards, dones and infos (terminal
    observations, nested lists and dicts) equal a local one's step for step, each returned as a copy that
    a later step does not change."""
    from stable_baselines3.common.vec_env import DummyVecEnv

    forget_ids.extend(["KxDictCount-v0", "KxDictCountLocal-v0"])
    dict_env = dict(entry_point="fidelity_envs:DictCountEnv", disable_env_checker=True)
    registration.register("KxDictCountLocal-v0", **dict_env)

    def make_vec(make_id):
        def make():
            venv = DummyVecEnv([lambda: gym.make(make_id) for _ in range(3)])
            venv.seed(4)
            return venv

        return make

    local_venv, local = _vector_run(make_vec(env_id.replace("Count-", "CountLocal-")), 40)
    with trainer(server, num_env_runners=3):
        gym.register("KxDictCount-v0", **dict_env)
        remote_venv, remote = _vector_run(make_vec(env_id), 40)
    assert remote_venv._kxr_routes is not None
    ended = 0
    for t, (want, got) in enumerate(zip(local, remote)):
        want_obs, got_obs = (want, got) if t == 0 else (want[0], got[0])
        if isinstance(want_obs, dict):
            assert list(got_obs) == list(want_obs) and type(got_obs) is type(want_obs)
            for key in want_obs:
                np.testing.assert_array_equal(got_obs[key], want_obs[key])
        else:
            np.testing.assert_array_equal(got_obs, want_obs)
        if t == 0:
            continue
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[2], want[2])
        for got_info, want_info in zip(got[3], want[3]):
            assert got_info.keys() == want_info.keys()
            for key, value in want_info.items():
                if key == "terminal_observation":
                    ended += 1
                    for k in value if isinstance(value, dict) else [None]:
                        np.testing.assert_array_equal(
                            got_info[key] if k is None else got_info[key][k], value if k is None else value[k]
                        )
                else:
                    assert got_info[key] == value
    assert ended > 0
    # What a step returned is its own: the buffers it was copied from have moved on since.
    first_obs = remote[1][0]
    buffer = remote_venv.buf_obs[None if not isinstance(first_obs, dict) else "pos"]
    assert not np.shares_memory(first_obs if not isinstance(first_obs, dict) else first_obs["pos"], buffer)
    assert all(info is not kept for info, kept in zip(remote[-1][3], remote_venv.buf_infos))


def test_batched_vector_step_keeps_a_subclasss_buffer_methods(server):
    """A DummyVecEnv subclass with its own _save_obs and _obs_from_buf has them called on the batched path."""
    from stable_baselines3.common.vec_env import DummyVecEnv

    class Recording(DummyVecEnv):
        saved = []

        def _save_obs(self, env_idx, obs):
            self.saved.append(env_idx)
            super()._save_obs(env_idx, obs)

        def _obs_from_buf(self):
            return ("mine", super()._obs_from_buf())

    with trainer(server, num_env_runners=2):
        venv = Recording([lambda: gym.make("CartPole-v1") for _ in range(2)])
        try:
            assert venv._kxr_routes is not None
            assert venv.reset()[0] == "mine"
            obs = venv.step(np.array([0, 1]))[0]
            assert obs[0] == "mine" and obs[1].shape == (2, 4)
            assert Recording.saved == [0, 1, 0, 1]
        finally:
            venv.close()
