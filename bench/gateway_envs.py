"""The gateway benchmark's own environments: CartPole on a clock, fresh random frames, and a step that sleeps.

They live in a module of their own, not in the script, so that a SubprocVecEnv or AsyncVectorEnv
child imports them by name: a class of the running script would be pickled by value with the globals
its methods read, and the parent's random pool would travel to every child with it.

Importing this module registers `KxCartPole-v0`, `KxFrames-v0` and `KxSleep-v0`. Use them as
``CARTPOLE_ID``, ``FRAMES_ID`` and ``SLEEP_ID`` (the module:Id form): gymnasium imports this module
wherever the id is made, a simulator included once its allow-list admits ``MODULE``.

The environment clock: every step and reset of these environments (single or vector, the outermost call
only) adds the thread CPU time it took to a counter of its process. A simulator started with
``ENV_CLOCK_VAR`` naming a folder keeps its counter in a file of that folder named by its process id,
and ``env_cpu_seconds(pid)`` reads it from the benchmark's process: the simulator's CPU less its
environment clock is what the simulator spends outside the environment. The environment's own step
costs more CPU in a simulator, between relay messages, than in a warm local loop, so subtracting a local
loop's figure would overstate what the simulator spends outside it.
"""

import ctypes
import functools
import mmap
import os
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np
from gymnasium.envs.classic_control.cartpole import CartPoleEnv, CartPoleVectorEnv
from gymnasium.vector import SyncVectorEnv

MODULE = __name__
CARTPOLE_ID = f"{MODULE}:KxCartPole-v0"
FRAMES_ID = f"{MODULE}:KxFrames-v0"
SLEEP_ID = f"{MODULE}:KxSleep-v0"

# --- the environment clock -------------------------------------------------------------------------

#: A folder where each process keeps its environment clock in a file named by its process id.
ENV_CLOCK_VAR = "BENCH_ENV_CLOCK_DIR"
_CLOCK_BYTES = ctypes.sizeof(ctypes.c_int64)

_clock = None  # this process's counter of nanoseconds, made on the first timed call
_depth = 0  # timed calls under way on the stepping thread: only the outermost one counts
_clock_dir = None


def _open_clock():
    """The counter: on a shared page of the clock file when ENV_CLOCK_VAR is set, else in this process only."""
    folder = os.environ.get(ENV_CLOCK_VAR)
    if not folder:
        return ctypes.c_int64()
    with open(os.path.join(folder, str(os.getpid())), "w+b") as f:
        f.write(bytes(_CLOCK_BYTES))
        f.flush()
        page = mmap.mmap(f.fileno(), _CLOCK_BYTES)
    return ctypes.c_int64.from_buffer(page)  # keeps the page mapped as long as the counter lives


def _forget_clock():
    # A forked child counts on a clock of its own, not on its parent's file.
    global _clock, _depth
    _clock, _depth = None, 0


os.register_at_fork(after_in_child=_forget_clock)


def timed(method):
    """`method` with the thread CPU time of its outermost calls added to this process's environment clock.

    One stepping thread per process (a simulator's loop thread, the benchmark's main thread): the depth
    is a plain global, so that a vector step's sub-environment steps are not counted twice.
    """

    @functools.wraps(method)
    def run(self, *args, **kwargs):
        global _clock, _depth
        if _depth:
            return method(self, *args, **kwargs)
        _depth = 1
        start = time.thread_time_ns()
        try:
            return method(self, *args, **kwargs)
        finally:
            if _clock is None:
                _clock = _open_clock()
            _clock.value += time.thread_time_ns() - start
            _depth = 0

    return run


def clock_directory():
    """The folder this run's simulators keep their clocks in (made on first use, removed at exit)."""
    global _clock_dir
    if _clock_dir is None:
        _clock_dir = tempfile.TemporaryDirectory(prefix="kestrix-bench-clock-")
    return _clock_dir.name


def env_cpu_seconds(pid):
    """CPU seconds process `pid` has spent inside these environments' step and reset; 0.0 before its first.

    This process reads its own counter; another process's is read from its file in ``clock_directory()``.
    """
    if pid == os.getpid():
        return _clock.value / 1e9 if _clock is not None else 0.0
    if _clock_dir is None:
        return 0.0
    try:
        with open(os.path.join(_clock_dir.name, str(pid)), "rb") as f:
            return int.from_bytes(f.read(_CLOCK_BYTES), sys.byteorder, signed=True) / 1e9
    except FileNotFoundError:
        return 0.0


# --- the environments ----------------------------------------------------------------------------


class TimedCartPoleEnv(CartPoleEnv):
    """gymnasium's CartPole, its step and reset on the environment clock."""

    step = timed(CartPoleEnv.step)
    reset = timed(CartPoleEnv.reset)


class TimedCartPoleVectorEnv(CartPoleVectorEnv):
    """gymnasium's own vector CartPole (what make_vec gives for CartPole-v1), on the environment clock."""

    step = timed(CartPoleVectorEnv.step)
    reset = timed(CartPoleVectorEnv.reset)


class TimedSyncVectorEnv(SyncVectorEnv):
    """The SyncVectorEnv make_vec builds for an id without a vector environment of its own, on the clock."""

    step = timed(SyncVectorEnv.step)
    reset = timed(SyncVectorEnv.reset)


def sync_vector(env_id, num_envs, **kwargs):
    """What make_vec makes of `env_id` on a simulator: a SyncVectorEnv that does not copy its observations.

    A simulator asks for ``copy=False`` (it packs every observation before the next step), so the local
    vector row of the benchmark steps the same vector environment as the simulator does.
    """
    return TimedSyncVectorEnv([functools.partial(gym.make, env_id, **kwargs)] * num_envs, copy=False)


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
        frame = self.pool[self.offset : self.offset + FRAME_BYTES].reshape(FRAME_SHAPE)
        self.offset = (self.offset + STRIDE) % self.span
        return frame

    @timed
    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._frame(), {}

    @timed
    def step(self, action):
        return self._frame(), 0.0, False, False, {}


class SleepEnv(gym.Env):
    """A step that takes 1 ms of wall time without using the CPU."""

    observation_space = gym.spaces.Box(-1, 1, (4,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, render_mode=None):
        self.render_mode = render_mode

    @timed
    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(4, np.float32), {}

    @timed
    def step(self, action):
        time.sleep(SLEEP_SECONDS)
        return np.zeros(4, np.float32), 0.0, False, False, {}


def _register():
    cartpole = gym.spec("CartPole-v1")  # the same limits as gymnasium's own
    gym.register(
        "KxCartPole-v0",
        entry_point=f"{MODULE}:TimedCartPoleEnv",
        vector_entry_point=f"{MODULE}:TimedCartPoleVectorEnv",
        max_episode_steps=cartpole.max_episode_steps,
        reward_threshold=cartpole.reward_threshold,
    )
    for name, entry in (("KxFrames-v0", "FramesEnv"), ("KxSleep-v0", "SleepEnv")):
        gym.register(
            name, entry_point=f"{MODULE}:{entry}", vector_entry_point=functools.partial(sync_vector, f"{MODULE}:{name}")
        )


if "KxCartPole-v0" not in gym.registry:
    _register()
