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


class SetInfoCartPole(CartPoleEnv):
    """A CartPole whose info holds a set, which the wire codec cannot carry: at reset (``at="reset"``) or at every
    step (``at="step"``). Locally RLlib trains on it (its info is never sent anywhere)."""

    def __init__(self, at="reset", render_mode=None):
        super().__init__(render_mode=render_mode)
        self.at = at

    def reset(self, *, seed=None, options=None):
        obs, info = super().reset(seed=seed, options=options)
        return obs, ({"seen": {1, 2}} if self.at == "reset" else info)

    def step(self, action):
        *rest, info = super().step(action)
        return (*rest, {"seen": {1, 2}} if self.at == "step" else info)
