"""A module that registers an environment id when it is imported, as third-party environment packages do (the
"module:Id" form of gym.make imports it). No simulator of the tests admits it."""

import gymnasium as gym

gym.register("KxModuleEnv-v0", entry_point="gymnasium.envs.classic_control.cartpole:CartPoleEnv", max_episode_steps=20)
