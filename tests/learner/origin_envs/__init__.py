"""An environment package written as third-party packages are: importing it registers its ids with gymnasium's own
``register`` (training scripts import it at the top, or name it with ``gym.register_envs(origin_envs)``, before kestrix
starts). The tests' simulator admits the modules ``envs`` and ``late`` and no other."""

from gymnasium.envs.registration import register

register("KxOrigin/Module-v0", entry_point="origin_envs.envs:OriginEnv", max_episode_steps=5, kwargs={"scale": 2.0})
