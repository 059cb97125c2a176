"""A synthetic environment for the benchmarks: 84x84x4 uint8 frames and a step that costs a set time.

Importing this module registers `KxSynth-v0`. Use it as ``"bench.synthetic_env:KxSynth-v0"``: gymnasium
imports the module wherever the id is made (a trainer, a SubprocVecEnv child, a simulator whose
allow-list admits `bench.synthetic_env`), so no process needs to have registered it beforehand.
Keyword arguments: `step_cost` (seconds per step), `cost_kind` ("spin": the step keeps a CPU busy, as
a physics step would; "sleep": it waits without using the CPU), `episode_steps` (then truncated).
"""

import time

import gymnasium as gym
import numpy as np

ENV_NAME = "KxSynth-v0"
ENV_ID = f"{__name__}:{ENV_NAME}"
FRAME_SHAPE = (84, 84, 4)
# Episodes end, so resets are part of the stepping as they are in training.
EPISODE_STEPS = 200
COST_KINDS = ("spin", "sleep")


class SyntheticEnv(gym.Env):
    """84x84x4 uint8 observations, two actions, reward 1 per step, truncated after `episode_steps`."""

    observation_space = gym.spaces.Box(0, 255, FRAME_SHAPE, np.uint8)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, step_cost=0.0, cost_kind="spin", episode_steps=EPISODE_STEPS, render_mode=None):
        if cost_kind not in COST_KINDS:
            raise ValueError(f"cost_kind must be one of {COST_KINDS}, not {cost_kind!r}")
        self.step_cost = float(step_cost)
        self.cost_kind = cost_kind
        self.episode_steps = int(episode_steps)
        self.render_mode = render_mode  # Stable-Baselines3's make_vec_env asks for "rgb_array"; nothing is drawn
        self.frame = np.random.default_rng(0).integers(0, 256, FRAME_SHAPE, dtype=np.uint8)
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return self.frame, {}

    def step(self, action):
        if self.step_cost > 0:
            if self.cost_kind == "sleep":
                time.sleep(self.step_cost)
            else:
                end = time.perf_counter() + self.step_cost
                while time.perf_counter() < end:
                    pass
        self.t += 1
        return self.frame, 1.0, False, self.t >= self.episode_steps, {}


if ENV_NAME not in gym.registry:
    gym.register(ENV_NAME, entry_point=f"{__name__}:SyntheticEnv")
