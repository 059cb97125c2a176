"""Every way a user makes and steps an environment, as one table.

Each row opens ``n`` sub-environments of one id the way training code does (``gym.make`` per environment, a
gymnasium vector environment, a Stable-Baselines3 vector environment, ...) and hands back a ``Handle`` with one small
interface: ``reset(seed)`` gives the sub-environments' observations, ``step(actions)`` each sub-environment's
``(obs, reward, terminated, truncated, info)``, ``close()`` ends it. A fidelity or fault test runs over ``PATHS``
and compares each row's remote run with the same row run locally, so a fix on one path shows on every row.

A row runs whatever its construction makes: remote under a trainer (``remote_kit.trainer``), local without one.
Rows of one family (gymnasium's vector API, Stable-Baselines3's VecEnv API) read their results the same way.
"""

import functools

import gymnasium as gym
import numpy as np
import pytest


def _item(batch, i):
    """Sub-environment ``i``'s share of a batched gymnasium value (array, dict or tuple of them, or a Text space's
    tuple of texts)."""
    if isinstance(batch, dict):
        return {k: _item(v, i) for k, v in batch.items()}
    if isinstance(batch, tuple) and not (batch and isinstance(batch[0], str)):  # a Text space batches to texts
        return tuple(_item(v, i) for v in batch)
    return batch[i]


def _vector_info(info, i):
    """Sub-environment ``i``'s entries of a gymnasium vector info (``key`` with its ``_key`` mask)."""
    out = {}
    for key, value in info.items():
        if key.startswith("_"):
            continue
        mask = info.get("_" + key)
        if mask is not None and not mask[i]:
            continue
        out[key] = _vector_info(value, i) if isinstance(value, dict) else value[i]
    return out


class Handle:
    """``n`` sub-environments opened by one row; ``raw`` is what the user's code holds (an env, a list of envs, a
    vector env)."""

    def __init__(self, raw, n):
        self.raw, self.n = raw, n

    def reset(self, seed=None):
        raise NotImplementedError

    def step(self, actions):
        raise NotImplementedError

    def reset_options(self, options):
        """Resets every sub-environment with reset ``options``, as the row's library passes them."""
        raise NotImplementedError

    def close(self):
        self.raw.close()


class SingleEnvs(Handle):
    """One environment per sub-environment, stepped one after another (``gym.make`` and its other names); one that
    ends is reset, as a training loop does."""

    def reset(self, seed=None):
        return [env.reset(seed=None if seed is None else seed + i)[0] for i, env in enumerate(self.raw)]

    def reset_options(self, options):
        return [env.reset(options=options)[0] for env in self.raw]

    def step(self, actions):
        out = []
        for env, action in zip(self.raw, actions):
            result = env.step(action)
            if result[2] or result[3]:
                env.reset()
            out.append(result)
        return out

    def close(self):
        for env in self.raw:
            env.close()


class GymVector(Handle):
    """A gymnasium vector environment: batched results, infos as ``key`` and ``_key`` masks."""

    def reset(self, seed=None):
        obs, _ = self.raw.reset(seed=seed)
        return [_item(obs, i) for i in range(self.n)]

    def reset_options(self, options):
        return self.raw.reset(options=options)[0]

    def step(self, actions):
        obs, rewards, terminated, truncated, info = self.raw.step(np.asarray(actions))
        return [
            (_item(obs, i), rewards[i], bool(terminated[i]), bool(truncated[i]), _vector_info(info, i))
            for i in range(self.n)
        ]


class Sb3Vector(Handle):
    """A Stable-Baselines3 VecEnv: ``seed`` then ``reset``, ``dones`` split by ``TimeLimit.truncated``."""

    def reset(self, seed=None):
        if seed is not None:
            self.raw.seed(seed)
        obs = self.raw.reset()
        return [_item(obs, i) for i in range(self.n)]

    def reset_options(self, options):
        self.raw.set_options(options)
        try:
            return self.raw.reset()
        finally:
            self.raw.set_options()  # a reset that raised leaves them set, and the next reset would take them again

    def step(self, actions):
        obs, rewards, dones, infos = self.raw.step(np.asarray(actions))
        out = []
        for i in range(self.n):
            truncated = bool(infos[i].get("TimeLimit.truncated", False))
            out.append((_item(obs, i), rewards[i], bool(dones[i]) and not truncated, truncated, infos[i]))
        return out


class RllibRunner(Handle):
    """An RLlib env runner in this process (``SingleAgentEnvRunner``, as ``num_env_runners=0`` makes it): its vector
    env, whose infos RLlib turns into one dict per sub-environment. Under a trainer it is made through kestrix's
    build hook on a session of its own, which ``close()`` ends."""

    def __init__(self, raw, n, record=None, applied=False):
        super().__init__(raw, n)
        self.record, self.applied = record, applied

    def reset(self, seed=None):
        obs, _ = self.raw.env.reset(seed=seed)
        return [_item(obs, i) for i in range(self.n)]

    def reset_options(self, options):
        return self.raw.env.reset(options=options)[0]

    def step(self, actions):
        obs, rewards, terminated, truncated, infos = self.raw.env.step(np.asarray(actions))
        return [(_item(obs, i), rewards[i], bool(terminated[i]), bool(truncated[i]), infos[i]) for i in range(self.n)]

    def close(self):
        from kestrix._internal.learner import rllib_patch

        try:
            self.raw.stop()
        finally:
            if self.record is not None:
                rllib_patch.end_build_session(self.record)
            if self.applied:
                rllib_patch.detach_kestrix_rllib()


def _make_env(env_id, rank, kwargs):
    """SB3's documented factory (its multiprocessing example): a module-level function, so it pickles by name."""

    def _init():
        return gym.make(env_id, **kwargs)

    return _init


def _wrapped_make(env_id, kwargs):
    """CleanRL's factory: gym.make under a wrapper of the user's own that runs on each sub-environment."""
    return gym.wrappers.RecordEpisodeStatistics(gym.make(env_id, **kwargs))


def _open_make(env_id, n, kwargs):
    return SingleEnvs([gym.make(env_id, **kwargs) for _ in range(n)], n)


def _open_make_spec(env_id, n, kwargs):
    return SingleEnvs([gym.make(gym.spec(env_id), **kwargs) for _ in range(n)], n)


def _open_spec_make(env_id, n, kwargs):
    return SingleEnvs([gym.spec(env_id).make(**kwargs) for _ in range(n)], n)


def _open_registration_make(env_id, n, kwargs):
    return SingleEnvs([gym.envs.registration.make(env_id, **kwargs) for _ in range(n)], n)


def _spec_make(env_id, **kwargs):
    """RL Baselines3 Zoo's environment callable for make_vec_env: the id's EnvSpec made."""
    return gym.spec(env_id).make(**kwargs)


def _open_make_vec(env_id, n, kwargs):
    return GymVector(gym.make_vec(env_id, num_envs=n, **kwargs), n)


def _open_make_vec_sync(env_id, n, kwargs):
    return GymVector(gym.make_vec(env_id, num_envs=n, vectorization_mode="sync", **kwargs), n)


def _open_sync_factories(env_id, n, kwargs):
    factory = functools.partial(_wrapped_make, env_id, kwargs)
    return GymVector(gym.vector.SyncVectorEnv([factory] * n), n)


def _open_async_factories(env_id, n, kwargs):
    return GymVector(gym.vector.AsyncVectorEnv([lambda: gym.make(env_id, **kwargs)] * n), n)


def _open_dummy(env_id, n, kwargs):
    from stable_baselines3.common.env_util import make_vec_env

    return Sb3Vector(make_vec_env(env_id, n_envs=n, env_kwargs=kwargs), n)


def _open_dummy_spec_make(env_id, n, kwargs):
    from stable_baselines3.common.env_util import make_vec_env

    return Sb3Vector(make_vec_env(functools.partial(_spec_make, env_id), n_envs=n, env_kwargs=kwargs), n)


def _open_subproc(env_id, n, kwargs):
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return Sb3Vector(make_vec_env(env_id, n_envs=n, env_kwargs=kwargs, vec_env_cls=SubprocVecEnv), n)


def _open_subproc_factories(env_id, n, kwargs):
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return Sb3Vector(SubprocVecEnv([_make_env(env_id, i, kwargs) for i in range(n)]), n)


def _open_rllib_runner(env_id, n, kwargs):
    import warnings

    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    from kestrix._internal.learner import gym_patch, rllib_patch

    config = (
        PPOConfig()
        .environment(env_id, env_config=dict(kwargs))
        .env_runners(num_env_runners=0, num_envs_per_env_runner=n)
    )
    record, applied = None, False
    trainer = gym_patch._global_trainer_config if gym_patch._IS_GYM_PATCHED else None
    try:
        if trainer is not None:
            # What init_kestrix applies for a trainer with Ray, and the build hook, as build_algo runs it.
            if not rllib_patch.is_applied():
                rllib_patch.apply_kestrix_rllib(trainer["url"], trainer["api_key"], trainer["worker_id"])
                applied = True
            token = rllib_patch.KestrixConfig(url=trainer["url"], worker_id=trainer["worker_id"]).encode()
            record = rllib_patch.kestrix_build_algo(config, token)
        with warnings.catch_warnings():
            # RLlib registers its helper id again for every env runner of this process that makes a served env.
            warnings.filterwarnings("ignore", ".*Overriding environment rllib-single-agent-env-v0")
            runner = SingleAgentEnvRunner(config=config)
    except BaseException:
        if record is not None:
            rllib_patch.end_build_session(record)
        if applied:
            rllib_patch.detach_kestrix_rllib()
        raise
    return RllibRunner(runner, n, record, applied)


# name -> opener(env_id, n, kwargs) -> Handle. Rows of one family read results alike; see the module docstring.
PATHS = {
    "gym.make": _open_make,
    "gym.make(EnvSpec)": _open_make_spec,
    "EnvSpec.make": _open_spec_make,
    "registration.make": _open_registration_make,
    "make_vec": _open_make_vec,
    "make_vec sync": _open_make_vec_sync,
    "SyncVectorEnv factories": _open_sync_factories,
    "AsyncVectorEnv factories": _open_async_factories,
    "DummyVecEnv": _open_dummy,
    "DummyVecEnv(EnvSpec.make)": _open_dummy_spec_make,
    "SubprocVecEnv": _open_subproc,
    "SubprocVecEnv factories": _open_subproc_factories,
    "RLlib env runner": _open_rllib_runner,
}

# The rows as a parametrize mark; ``over_paths(*names)`` picks some of them (a test of one family).
over_paths = functools.partial(pytest.mark.parametrize, "path")


def all_paths(*skip):
    """Every row's name but ``skip``, for ``@over_paths(all_paths())``."""
    return [name for name in PATHS if name not in skip]


def open_path(name, env_id, n=2, **kwargs):
    """Opens ``n`` sub-environments of ``env_id`` the way row ``name`` does."""
    return PATHS[name](env_id, n, kwargs)


def rollout(handle, seed, actions):
    """The reset's observations and every step's results, as plain comparable values."""
    rows = [_plain(handle.reset(seed=seed))]
    for step_actions in actions:
        rows.append(_plain(handle.step(step_actions)))
    return rows


def sides_taken_out(rows):
    """Takes the ``on_simulator`` info (where a sub-environment ran) out of every step's results of ``rollout`` rows,
    and returns the set of values seen."""
    sides = set()
    for row in rows[1:]:
        for result in row:
            side = result[4].pop("on_simulator", None)
            if side is not None:
                sides.add(side[1] if isinstance(side, tuple) else side)
    return sides


def _plain(value):
    """Arrays and NumPy scalars as lists and Python numbers (with the dtype kept beside them), for ``==``."""
    if isinstance(value, np.ndarray):
        return ("ndarray", str(value.dtype), value.tolist())
    if isinstance(value, np.generic):
        return (type(value).__name__, value.item())
    if isinstance(value, dict):
        # An episode statistic's "t" is wall time since the wrapper began: never equal between two runs.
        return {k: _plain(v) for k, v in value.items() if not (k == "t" and "l" in value and "r" in value)}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    return value
