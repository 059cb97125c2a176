"""A package of the tests' own at release 1.0 (the trainer's): its environment's rewards count the steps from 0, and its
constructor takes ``legacy``, which release 1.1 dropped."""

import gymnasium as gym
import numpy as np

ID = "KxRelease-v0"
# What release 1.1 adds to every reward.
OFFSET = 0.0


class ReleaseEnv(gym.Env):
    """Rewards 0, 1, 2, ... plus OFFSET; episodes truncated after 5 steps."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, legacy=False):
        self.legacy = legacy
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return np.zeros(1, np.float32), {}

    def step(self, action):
        reward = self.t + OFFSET
        self.t += 1
        return np.zeros(1, np.float32), float(reward), False, self.t >= 5, {}


gym.register(ID, entry_point="kxrel:ReleaseEnv")
