"""The environment of origin_envs: a walk whose position follows the actions by ``scale`` per step. Its step infos say
where it runs (``on_simulator``: 1 in a process whose environment sets ``KX_ORIGIN_SIDE=simulator``), so a test sees an
environment made locally where a remote one was due."""

import os

import gymnasium as gym
import numpy as np


class OriginEnv(gym.Env):
    metadata = {"render_modes": ["rgb_array"], "render_fps": 4}

    def __init__(self, scale=1.0, render_mode=None):
        self.scale, self.render_mode = scale, render_mode
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.position, self.t = 0.0, 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.position, self.t = float(self.np_random.integers(0, 10)), 0
        return self._obs(), {}

    def step(self, action):
        self.t += 1
        self.position += self.scale if action else -self.scale
        info = {"on_simulator": int(os.environ.get("KX_ORIGIN_SIDE") == "simulator")}
        return self._obs(), float(action), abs(self.position) > 12, False, info

    def render(self):
        return np.zeros((2, 2, 3), np.uint8)

    def _obs(self):
        return np.array([self.position, self.t], np.float32)
