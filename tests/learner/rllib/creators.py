"""RLlib creators in RLlib's own shape, importable by the test simulator (its allowed entry points admit this module)."""

from gymnasium.envs.classic_control import CartPoleEnv
from gymnasium.wrappers import TimeLimit


def make_capped_cartpole(env_config):
    """register_env's usual creator: env_config in, an environment out."""
    return TimeLimit(CartPoleEnv(), max_episode_steps=env_config.get("max_steps", 500))


class CappedCartPole(TimeLimit):
    """An environment class RLlib constructs with env_config."""

    def __init__(self, env_config):
        super().__init__(CartPoleEnv(), max_episode_steps=env_config["max_steps"])
