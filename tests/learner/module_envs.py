"""A module that registers environment ids when it is imported, as third-party environment packages do (the
"module:Id" form of gym.make imports it, and so does an entry point of its own). No simulator of test_gym_patch admits
it. The release it stands for is ``KX_MODULE_RELEASE`` (default 1): release 2 registers ``KxModule/Release-v0`` with
other default kwargs and a step limit, as another release of a user's package installed on a simulator does;
``KxModule/Wrapped-v0``, with a reward wrapper of the registration's, is the same in both."""

import os

import gymnasium as gym
import numpy as np
from gymnasium.envs.registration import WrapperSpec

RELEASE = os.environ.get("KX_MODULE_RELEASE", "1")


class WalkEnv(gym.Env):
    """A walk whose reward is ``offset`` plus 5.5 for action 1; its step infos say where it runs (``on_simulator``: 1
    in a process whose environment sets ``KX_ORIGIN_SIDE=simulator``)."""

    metadata = {"render_modes": ["rgb_array"], "render_fps": 4}

    def __init__(self, offset=0.0, render_mode=None):
        self.offset, self.render_mode = offset, render_mode
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.position, self.t = 0.0, 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.position, self.t = float(self.np_random.integers(0, 10)), 0
        return self._obs(), {}

    def step(self, action):
        self.t += 1
        self.position += 1.0 if action else -1.0
        info = {"on_simulator": int(os.environ.get("KX_ORIGIN_SIDE") == "simulator")}
        return self._obs(), self.offset + 5.5 * float(action), abs(self.position) > 12, False, info

    def render(self):
        return np.zeros((2, 2, 3), np.uint8)

    def _obs(self):
        return np.array([self.position, self.t], np.float32)


class HalfReward(gym.RewardWrapper, gym.utils.RecordConstructorArgs):
    """The registration's own wrapper: rewards times ``factor`` (applied twice, 5.5 reads 1.375 in place of 2.75)."""

    def __init__(self, env, factor=0.5):
        gym.utils.RecordConstructorArgs.__init__(self, factor=factor)
        gym.RewardWrapper.__init__(self, env)
        self.factor = factor

    def reward(self, reward):
        return reward * self.factor


gym.register("KxModuleEnv-v0", entry_point="gymnasium.envs.classic_control.cartpole:CartPoleEnv", max_episode_steps=20)
gym.register(
    "KxModule/Wrapped-v0",
    entry_point="module_envs:WalkEnv",
    max_episode_steps=10,
    additional_wrappers=(WrapperSpec("HalfReward", "module_envs:HalfReward", {"factor": 0.5}),),
)
if RELEASE == "1":
    gym.register("KxModule/Release-v0", entry_point="module_envs:WalkEnv")
else:
    gym.register("KxModule/Release-v0", entry_point="module_envs:WalkEnv", kwargs={"offset": 70.0}, max_episode_steps=9)
