"""A module that registers environment ids when it is imported, as third-party environment packages do (the
"module:Id" form of gym.make imports it, and so does an entry point of its own). No simulator of test_gym_patch admits
it. The release it stands for is ``KX_MODULE_RELEASE`` (default 1): release 2 registers ``KxModule/Release-v0`` with
other default kwargs and a step limit, as another release of a user's package installed on a simulator does;
``KxModule/Wrapped-v0``, with a reward wrapper of the registration's, is the same in both."""

import os

import gymnasium as gym
from gymnasium.envs.registration import WrapperSpec
from origin_walk import OriginEnv

RELEASE = os.environ.get("KX_MODULE_RELEASE", "1")


class WalkEnv(OriginEnv):
    """origin_walk's walk, by one per step, whose reward is ``offset`` plus 5.5 for action 1; its step infos say where
    it runs."""

    def __init__(self, offset=0.0, render_mode=None):
        super().__init__(render_mode=render_mode)
        self.offset = offset

    def step(self, action):
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, self.offset + 5.5 * reward, terminated, truncated, info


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
