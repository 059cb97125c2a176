"""Multi-agent RLlib creators, importable by the test simulator (its allowed entry points admit this module)."""

from gymnasium.envs.classic_control import CartPoleEnv
from gymnasium.wrappers import TimeLimit
from ray.rllib.env.multi_agent_env import MultiAgentEnv

AGENTS = ("left", "right")


class TwoCartPoles(MultiAgentEnv):
    """Two CartPoles stepped side by side as agents "left" and "right"; the episode ends when either ends, and
    env_config["max_steps"] caps it."""

    def __init__(self, env_config=None):
        super().__init__()
        env_config = env_config or {}
        self.config_seen = dict(env_config)
        self.agents = list(AGENTS)
        self.possible_agents = list(AGENTS)
        self._envs = {
            aid: TimeLimit(CartPoleEnv(), max_episode_steps=env_config.get("max_steps", 500)) for aid in AGENTS
        }
        self.observation_spaces = {aid: env.observation_space for aid, env in self._envs.items()}
        self.action_spaces = {aid: env.action_space for aid, env in self._envs.items()}

    def reset(self, *, seed=None, options=None):
        obs, infos = {}, {}
        for i, (aid, env) in enumerate(self._envs.items()):
            obs[aid], infos[aid] = env.reset(seed=None if seed is None else seed + i)
        return obs, infos

    def step(self, action_dict):
        obs, rewards, terminateds, truncateds, infos = {}, {}, {}, {}, {}
        for aid, action in action_dict.items():
            obs[aid], rewards[aid], terminateds[aid], truncateds[aid], infos[aid] = self._envs[aid].step(action)
        terminateds["__all__"] = any(terminateds.values())
        truncateds["__all__"] = any(truncateds.values()) and not terminateds["__all__"]
        return obs, rewards, terminateds, truncateds, infos


def make_two_cartpoles(env_config):
    """register_env's usual creator: env_config in, a multi-agent environment out."""
    return TwoCartPoles(env_config)


def make_single_cartpole(env_config):
    """A single-agent creator, for a config that wrongly asks for the multi-agent path."""
    return TimeLimit(CartPoleEnv(), max_episode_steps=env_config.get("max_steps", 500))


def make_broken(env_config):
    raise RuntimeError("this creator always fails: " + repr(sorted(env_config)))
