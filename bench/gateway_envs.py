"""The gateway benchmark's own environments: fresh random frames, and a step that sleeps.

They live in a module of their own, not in the script, so that a SubprocVecEnv or AsyncVectorEnv
child imports them by name: a class of the running script would be pickled by value with the globals
its methods read, and the parent's random pool would travel to every child with it.

Importing this module registers `KxFrames-v0` and `KxSleep-v0`. Use them as ``FRAMES_ID`` and ``SLEEP_ID``
(the module:Id form): gymnasium imports this module wherever the id is made, a simulator included once
its allow-list admits ``MODULE``.
"""

import os
import time

import gymnasium as gym
import numpy as np

MODULE = __name__
FRAMES_ID = f"{MODULE}:KxFrames-v0"
SLEEP_ID = f"{MODULE}:KxSleep-v0"
FRAME_SHAPE = (84, 84, 4)
FRAME_BYTES = int(np.prod(FRAME_SHAPE))
SLEEP_SECONDS = 0.001

# Random bytes drawn once per process; every frame is a window on them. Drawing 28 KB of random bytes per
# environment per step would cost more than the rest of the step and make the environment's own cost
# dominate what the benchmark compares.
POOL_BYTES = 8 << 20
# Where the next environment made in this process starts, in units of POOL_BYTES // START_SLOTS: the
# environments of one process move through the pool in lockstep, so windows that start apart stay apart
# and no two of them return the same frame in the same step (up to START_SLOTS environments per process).
START_SLOTS = 61
# How far a window moves per step: not a multiple of anything in the pool's size, so the window does not
# fall back on a frame it returned a few hundred steps earlier at the same place.
STRIDE = FRAME_BYTES + 4099

_pool = None
_made = 0


def _random_pool():
    global _pool
    if _pool is None:
        rng = np.random.default_rng(int.from_bytes(os.urandom(8), "little"))
        _pool = np.frombuffer(rng.bytes(POOL_BYTES), dtype=np.uint8)  # read-only: no consumer may alter it
    return _pool


class FramesEnv(gym.Env):
    """84x84x4 uint8 frames of random bytes, a fresh one every step and every environment; no other work.

    The frames cannot be compressed (LZ4 finds nothing to shorten), so a reply carries every byte of
    every observation, as with real camera or game frames. The environment never ends.
    """

    observation_space = gym.spaces.Box(0, 255, FRAME_SHAPE, np.uint8)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, render_mode=None):
        global _made
        self.render_mode = render_mode
        self.pool = _random_pool()
        self.span = POOL_BYTES - FRAME_BYTES
        self.offset = (_made % START_SLOTS) * (self.span // START_SLOTS)
        _made += 1

    def _frame(self):
        frame = self.pool[self.offset:self.offset + FRAME_BYTES].reshape(FRAME_SHAPE)
        self.offset = (self.offset + STRIDE) % self.span
        return frame

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._frame(), {}

    def step(self, action):
        return self._frame(), 0.0, False, False, {}


class SleepEnv(gym.Env):
    """A step that takes 1 ms of wall time without using the CPU."""

    observation_space = gym.spaces.Box(-1, 1, (4,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, render_mode=None):
        self.render_mode = render_mode

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(4, np.float32), {}

    def step(self, action):
        time.sleep(SLEEP_SECONDS)
        return np.zeros(4, np.float32), 0.0, False, False, {}


for _id, _entry in (("KxFrames-v0", "FramesEnv"), ("KxSleep-v0", "SleepEnv")):
    if _id not in gym.registry:
        gym.register(_id, entry_point=f"{MODULE}:{_entry}")
