"""A hosted environment whose results do not fit the space it declares (a simulator with a bug, or one played by an
attacker), importable by the test simulator (its allowed entry points admit this module)."""

import numpy as np
from gymnasium.envs.classic_control import CartPoleEnv


class WideObsCartPole(CartPoleEnv):
    """A CartPole whose observations hold 7 values where its space says 4."""

    def reset(self, *, seed=None, options=None):
        _, info = super().reset(seed=seed, options=options)
        return np.zeros(7, np.float32), info

    def step(self, action):
        _, *rest = super().step(action)
        return (np.zeros(7, np.float32), *rest)
