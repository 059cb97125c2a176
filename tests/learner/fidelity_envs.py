"""Small environments that a simulator child imports by entry point: a counter with a scale, and two that fail."""

import gymnasium as gym
import numpy as np


class CountEnv(gym.Env):
    """Observes scale * steps taken; never ends on its own (only a time limit ends its episodes)."""

    def __init__(self, scale=1.0):
        self.scale = scale
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return np.array([self.scale], np.float32), {}

    def step(self, action):
        self.t += 1
        return np.array([self.scale * (self.t + 1)], np.float32), 1.0, False, False, {}


class FailingResetEnv(CountEnv):
    def reset(self, *, seed=None, options=None):
        raise ValueError("reset refused: no level loaded")


class FailingMakeEnv(CountEnv):
    def __init__(self, **kwargs):
        raise RuntimeError("no licence for this simulator")


class DefectEnv(CountEnv):
    """Steps with one defect in its results (a simulator with a bug, or one played by an attacker)."""

    DEFECTS = {
        "obs shape": lambda r: (np.zeros(7, np.float64),) + r[1:],
        "obs dtype": lambda r: (r[0].astype(str),) + r[1:],
        "obs text": lambda r: ("0.0",) + r[1:],
        "reward text": lambda r: (r[0], "abc") + r[2:],
        "terminated text": lambda r: r[:2] + ("no",) + r[3:],
    }

    def __init__(self, defect="obs shape"):
        super().__init__()
        self.defect = defect

    def step(self, action):
        return self.DEFECTS[self.defect](super().step(action))


class DictCountEnv(gym.Env):
    """A counter with a dict observation (position and a flag); its episodes end after `length` steps."""

    def __init__(self, length=3):
        self.length = length
        self.observation_space = gym.spaces.Dict(
            {
                "pos": gym.spaces.Box(-np.inf, np.inf, (2,), np.float32),
                "flag": gym.spaces.Discrete(2),
            }
        )
        self.action_space = gym.spaces.Discrete(2)
        self.t = 0

    def _obs(self):
        return {"pos": np.array([self.t, -self.t], np.float32), "flag": self.t % 2}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return self._obs(), {"started": True}

    def step(self, action):
        self.t += 1
        return self._obs(), float(action), self.t >= self.length, False, {"seen": [self.t, {"nested": self.t}]}
