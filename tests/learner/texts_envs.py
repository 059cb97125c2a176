"""Environments whose remote use meets a refusal or a failure the trainer must explain, for a simulator child to
import by entry point: a vector reward, a method of the environment's own (action masks), a slow constructor."""

import time

import numpy as np
from fidelity_envs import CountEnv


class VectorRewardEnv(CountEnv):
    """A multi-objective environment: its reward is a vector of two objectives, as mo-gymnasium's are."""

    def step(self, action):
        obs, _, terminated, truncated, info = super().step(action)
        return obs, np.array([1.0, -0.5]), terminated, truncated, info


class MaskedEnv(CountEnv):
    """An environment with invalid actions, which it names by action_masks() (what sb3-contrib's MaskablePPO calls)
    and in its info."""

    def action_masks(self):
        return np.array([True, self.t % 2 == 0])

    def reset(self, *, seed=None, options=None):
        obs, info = super().reset(seed=seed, options=options)
        return obs, {"action_mask": self.action_masks()}

    def step(self, action):
        obs, reward, terminated, truncated, _ = super().step(action)
        return obs, reward, terminated, truncated, {"action_mask": self.action_masks()}


class SlowMakeEnv(CountEnv):
    """A constructor that takes `delay` seconds (a simulator loading its level); it first creates the file `started`
    when given, so that a test knows the make is under way on the simulator."""

    def __init__(self, delay=1.0, started=None):
        if started:
            open(started, "a").close()
        time.sleep(delay)
        super().__init__()
