"""The simulator's MultiAgentEnv: agents, spaces, seeds, done flags and closing, on real CartPole environments."""

import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal.environment.env_group import MultiAgentEnv


class Scripted:
    """A stand-in environment whose step returns the (terminated, truncated) pairs it was given, in turn."""

    observation_space = gym.spaces.Discrete(2)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self.script = []

    def reset(self, *, seed=None, options=None):
        return 0, {}

    def step(self, action):
        terminated, truncated = self.script.pop(0)
        return 0, 0.0, terminated, truncated, {}

    def close(self):
        pass


@pytest.fixture
def scripted(monkeypatch):
    """MultiAgentEnv.make_vec builds Scripted agents instead of gymnasium environments."""
    monkeypatch.setattr(
        "kestrix._internal.environment.env_group.gym", type("G", (), {"make": staticmethod(lambda i: Scripted())})
    )
    return MultiAgentEnv


def test_make_builds_one_agent_and_make_vec_many():
    """make gives agent "0"; make_vec(n) gives agents "0".."n-1" in numeric order, with RLlib's per-agent spaces."""
    one = MultiAgentEnv.make("CartPole-v1", ignored=True)
    assert one.agent_ids == ["0"] and len(one.envs) == 1
    many = MultiAgentEnv.make_vec("CartPole-v1", 12)
    assert many.agent_ids == [str(i) for i in range(12)]
    assert many.agents == many.possible_agents == many.agent_ids
    assert many.agent_index["10"] == 10
    assert list(many.observation_spaces) == many.agent_ids
    assert many.observation_space is many.observation_spaces and many.action_spaces["3"] == gym.spaces.Discrete(2)
    with pytest.raises(TypeError, match=r"^MultiAgentEnv\(\) got multiple values for keyword argument 'num_envs'$"):
        MultiAgentEnv.make_vec("CartPole-v1", 2, num_envs=3)
    assert MultiAgentEnv.make_vec(env_id="CartPole-v1", num_envs=2).agent_ids == ["0", "1"]
    with pytest.raises(TypeError):
        MultiAgentEnv("CartPole-v1", num_envs=1.5)
    for group in (one, many):
        group.close()


def test_seeded_agents_differ_and_match_their_own_seed():
    """reset(seed) gives agent i the seed seed + i: seeded agents differ, each replaying gymnasium's own env."""
    group = MultiAgentEnv.make_vec("CartPole-v1", 3)
    obs, infos = group.reset(seed=11, options=None)
    assert list(obs) == ["0", "1", "2"] and list(infos) == ["0", "1", "2"]
    for i in range(3):
        reference = gym.make("CartPole-v1")
        np.testing.assert_array_equal(obs[str(i)], reference.reset(seed=11 + i)[0])
        reference.close()
    assert not np.array_equal(obs["0"], obs["1"])
    unseeded = group.reset()[0]
    assert set(unseeded) == {"0", "1", "2"}
    group.close()


def test_step_steps_only_named_agents():
    """A step names some agents: only they are stepped and reported; both whole-group flags are always there."""
    group = MultiAgentEnv.make_vec("CartPole-v1", 2)
    group.reset(seed=1)
    obs, rewards, terminated, truncated, infos = group.step({"1": 0})
    assert list(obs) == list(rewards) == list(infos) == ["1"]
    assert terminated == {"1": False, "__all__": False} and truncated == {"1": False, "__all__": False}
    with pytest.raises(KeyError):
        group.step({0: 1})
    with pytest.raises(ValueError, match="dict"):
        group.step([1, 0])
    group.close()


@pytest.mark.parametrize(
    "steps, terminated_all, truncated_all",
    [
        # Agent 0 terminates, agent 1 is truncated: every agent is done.
        ([{"0": (True, False), "1": (False, True)}], True, False),
        # Agent 0 reports both in one step while agent 1 goes on: the group is not over.
        ([{"0": (True, True), "1": (False, False)}], False, False),
        # ... and once agent 1 terminates too, it is over (and stays so).
        ([{"0": (True, True), "1": (False, False)}, {"1": (True, False)}], True, False),
        # Every agent truncated: over, and truncated as a whole.
        ([{"0": (False, True), "1": (False, True)}], True, True),
        # An agent done earlier and stepped again changes nothing.
        ([{"0": (True, False)}, {"0": (False, False)}], False, False),
    ],
)
def test_whole_group_flags_count_each_agent_once(scripted, steps, terminated_all, truncated_all):
    """The group is over when every agent has terminated or been truncated, an agent in both counting once."""
    group = scripted.make_vec("any", 2)
    group.reset(seed=0)
    for step in steps:
        for aid, pair in step.items():
            group.envs[int(aid)].script.append(pair)
        _, _, terminated, truncated, _ = group.step({aid: 0 for aid in step})
    assert terminated["__all__"] is terminated_all
    assert truncated["__all__"] is truncated_all
    group.reset()
    _, _, terminated, _, _ = group.step({})
    assert terminated["__all__"] is False  # a reset forgets who was done


def test_empty_group_and_close():
    """A group of no agents is over at once; close empties the group but agents keeps naming the agents."""
    empty = MultiAgentEnv.make_vec("CartPole-v1", 0)
    assert empty.reset(seed=1) == ({}, {})
    _, _, terminated, truncated, _ = empty.step({})
    assert terminated == {"__all__": True} and truncated == {"__all__": True}
    group = MultiAgentEnv.make_vec("CartPole-v1", 2)
    group.close()
    assert group.envs == [] and group.agent_ids == [] and group.observation_space == {}
    assert group.agents == ["0", "1"]
    group.close()
    with pytest.raises(KeyError):
        group.step({"0": 1})
