"""An environment that watches its process's module-level generators; a simulator child imports it by entry point."""

import random

import gymnasium as gym
import numpy as np


def global_generators():
    """random's and NumPy's module-level generator states, comparable with ``==``."""
    kind, keys, pos, has_gauss, cached = np.random.get_state()
    return random.getstate(), (kind, keys.tobytes(), pos, has_gauss, cached)


class GeneratorWatchEnv(gym.Env):
    """Its reset seeds both module-level generators of the process it runs in (seed 0 unless given); every step's
    info says whether anything has drawn from either since (``global_draws``). It draws from neither itself."""

    def __init__(self):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self._seeded = None

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        random.seed(seed or 0)
        np.random.seed(seed or 0)
        self._seeded = global_generators()
        return np.zeros(1, np.float32), {}

    def step(self, action):
        return np.zeros(1, np.float32), 0.0, False, False, {"global_draws": global_generators() != self._seeded}


class GeneratorWatch(gym.Wrapper):
    """The same watch, in the process that holds the environment (a SubprocVecEnv's child): its reset seeds that
    process's module-level generators, and every step's info says whether anything has drawn from them since
    (``worker_draws``)."""

    def reset(self, *, seed=None, options=None):
        result = self.env.reset(seed=seed, options=options)
        random.seed(seed or 0)
        np.random.seed(seed or 0)
        self._seeded = global_generators()
        return result

    def step(self, action):
        obs, reward, terminated, truncated, info = self.env.step(action)
        return obs, reward, terminated, truncated, {**info, "worker_draws": global_generators() != self._seeded}
