"""A third-party environment package (one module here), written as such packages are: importing it registers its ids
with gymnasium's own ``register`` (training scripts import it at the top, or name it with ``gym.register_envs(pkg)``,
before kestrix starts). Its code lives in ``origin_walk``, which the tests' simulator admits; this module it does not
admit, so ``KxOrigin/Refused-v0``, whose entry point is here, is code the operator refused. The simulator never imports
this module: its registry learns these ids only from what the trainer sends."""

from gymnasium.envs.registration import register
from origin_walk import OriginEnv


class RefusedEnv(OriginEnv):
    pass


register("KxOrigin/Module-v0", entry_point="origin_walk:OriginEnv", max_episode_steps=5, kwargs={"scale": 2.0})
register("KxOrigin/Refused-v0", entry_point="origin_envs:RefusedEnv", max_episode_steps=4, kwargs={"scale": 3.0})
