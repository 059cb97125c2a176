"""A module the tests' simulator does not admit, which registers its id when imported: the simulator's operator has
not admitted the code ``KxOrigin/Refused-v0`` names."""

from gymnasium.envs.registration import register

from origin_envs.envs import OriginEnv  # noqa: F401

register("KxOrigin/Refused-v0", entry_point="origin_envs.refused:OriginEnv", max_episode_steps=4, kwargs={"scale": 3.0})
