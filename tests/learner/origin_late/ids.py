"""Registers its id when gymnasium's ``gym.make("origin_late.ids:KxOrigin/Late-v0")`` imports it."""

from gymnasium.envs.registration import register

register("KxOrigin/Late-v0", entry_point="origin_walk:OriginEnv", max_episode_steps=6, kwargs={"scale": 0.5})
