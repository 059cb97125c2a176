"""A package of the tests' own at release 1.1 (the simulator's): registered as release 1.0 registers it, while its
rewards count from 0.5 and its constructor no longer takes ``legacy``. It imports a package only the simulator has."""

import gymnasium as gym
import kxsimonly  # noqa: F401
import numpy as np

ID = "KxRelease-v0"
OFFSET = 0.5


class ReleaseEnv(gym.Env):
    """Rewards 0.5, 1.5, 2.5, ...; episodes truncated after 5 steps."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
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
