"""Small gymnasium environments the simulator tests make: composite spaces, a close that fails, a slow step.
bench/runner.py times its slow environment with the same SlowEnv.

Importing this module registers their ids in gymnasium's registry (once), as a simulator operator's
own environments would be; ``env_samples:<Class>`` is also the entry point a trainer may name.
"""

import time

import gymnasium as gym
import numpy as np
from gymnasium import spaces

DICT_TUPLE_ID = "KestrixDictTuple-v0"
FAILING_CLOSE_ID = "KestrixFailingClose-v0"
SLOW_ID = "KestrixSlow-v0"
INFO_ID = "KestrixInfo-v0"


class DictTupleEnv(gym.Env):
    """Observations in a Dict with a Tuple inside, actions in a Dict; deterministic for a seed."""

    metadata = {"render_modes": []}

    def __init__(self, make_option=None):
        self.observation_space = spaces.Dict(
            {
                "pos": spaces.Box(-10.0, 10.0, (3,), np.float32),
                "flags": spaces.MultiBinary(3),
                "pair": spaces.Tuple((spaces.Discrete(5), spaces.Box(-1.0, 1.0, (2,), np.float64))),
            }
        )
        self.action_space = spaces.Dict({"move": spaces.Discrete(3), "force": spaces.Box(-1.0, 1.0, (2,), np.float32)})
        self.make_option = make_option
        self._pos = np.zeros(3, np.float32)
        self._t = 0

    def _obs(self):
        flags = (self._pos > 0).astype(np.int8)
        pair = (int(self._t % 5), np.tanh(self._pos[:2]).astype(np.float64))
        return {"pos": self._pos.copy(), "flags": flags, "pair": pair}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._pos = self.np_random.uniform(-1.0, 1.0, 3).astype(np.float32)
        self._t = 0
        return self._obs(), {"make_option": self.make_option, "options": options}

    def step(self, action):
        shift = (int(action["move"]) - 1) * 0.1 + float(np.sum(action["force"])) * 0.01
        self._pos = np.clip(self._pos + shift + self.np_random.normal(0, 0.01, 3), -10, 10).astype(np.float32)
        self._t += 1
        return self._obs(), float(-np.abs(self._pos).sum()), False, self._t >= 20, {"t": self._t}


class OneCellEnv(gym.Env):
    """One observation value, always 0, and two actions: the base of the samples below, which differ in their step."""

    metadata = {"render_modes": []}

    def __init__(self):
        self.observation_space = spaces.Box(0.0, 1.0, (1,), np.float32)
        self.action_space = spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(1, np.float32), {}


class FailingCloseEnv(OneCellEnv):
    """A one-step environment whose close() raises; every close attempt is counted in ``closes``."""

    closes = []

    def step(self, action):
        return np.zeros(1, np.float32), 0.0, True, False, {}

    def close(self):
        FailingCloseEnv.closes.append(self)
        raise RuntimeError("this environment cannot be closed")


class SlowEnv(OneCellEnv):
    """Every step sleeps ``make_option`` seconds (default 0), holding the thread that steps it."""

    def __init__(self, make_option=None):
        super().__init__()
        self.delay = float(make_option or 0.0)

    def step(self, action):
        time.sleep(self.delay)
        return np.zeros(1, np.float32), 0.0, False, False, {}


def _cycle():
    loop = []
    loop.append(loop)
    return loop


class InfoEnv(OneCellEnv):
    """The action picks the step's info: a plain one (0), or one holding what the wire codec cannot carry."""

    INFOS = [
        lambda: {"t": 1},
        lambda: {"seen": {1, 2}},
        lambda: {"stats": {frozenset({1, 2}): 3.0}},
        lambda: {"trail": [1, {"loop": _cycle()}]},
        lambda: {"count": 2**70},
    ]

    def __init__(self, make_option=None):
        super().__init__()
        self.action_space = spaces.Discrete(len(self.INFOS))

    def step(self, action):
        return np.zeros(1, np.float32), 0.0, False, False, self.INFOS[action]()


for _id, _cls in (
    (DICT_TUPLE_ID, DictTupleEnv),
    (FAILING_CLOSE_ID, FailingCloseEnv),
    (SLOW_ID, SlowEnv),
    (INFO_ID, InfoEnv),
):
    if _id not in gym.registry:
        gym.register(_id, entry_point=_cls)


class RaisingStepEnv(OneCellEnv):
    """A step that raises ValueError with ``message`` (terminal control characters in it, or a long one)."""

    def __init__(self, message="the pole broke"):
        super().__init__()
        self.message = message

    def step(self, action):
        raise ValueError(self.message)
