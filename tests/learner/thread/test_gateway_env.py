"""GroupedGymEnvWrapper's post halves: step and reset results, and a lost environment that says so once and then refuses.

The wrappers here are made without their make request (the post halves never talk to a gateway);
making and stepping through a gateway is tested end to end with a real simulator.
"""

import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal import teardown
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread.gateway_env import GroupedGymEnvWrapper


class Teardowns(list):
    """The process teardowns asked for; each runs `effects` (what the real teardown would do to the wrappers)."""

    def __init__(self):
        super().__init__()
        self.effects = []

    def __call__(self):
        self.append(1)
        for effect in self.effects:
            effect()


@pytest.fixture
def teardowns(monkeypatch):
    calls = Teardowns()
    monkeypatch.setattr(teardown, "shutdown_kestrix", calls)
    return calls


@pytest.fixture
def wrapper():
    """A single CartPole-shaped wrapper, as made for environment 4 on runner slot 1."""

    def make(num_envs=None):
        w = GroupedGymEnvWrapper.__new__(GroupedGymEnvWrapper)
        w.gateway, w.worker_index, w.runner_index, w.env_number = None, 0, 1, "4"
        w.num_envs = num_envs
        shape = (4,) if num_envs is None else (num_envs, 4)
        w.observation_space = gym.spaces.Box(-1, 1, shape, np.float32)
        w.action_space = gym.spaces.Discrete(2)
        w.aborted = False
        return w

    return make


def test_good_shares_pass_unchanged(wrapper):
    """A share becomes the step's five values (info {} when absent) and the reset's pair."""
    w = wrapper()
    obs = np.ones(4, np.float32)
    assert w.post_step({"obs": obs, "reward": 1.0, "terminated": False, "truncated": True}) == (obs, 1.0, False, True,
                                                                                                {})
    assert w.post_reset({"obs": obs, "info": {"a": 1}}) == (obs, {"a": 1})


@pytest.mark.parametrize("share", [None, {}, {"obs": [0, 0, 0, 0]}, {"obs": 1, "reward": 0, "terminated": False}])
def test_lost_environment_gives_one_placeholder_step_then_refuses(wrapper, teardowns, capsys, share):
    """A missing share, or one without its reward or flags: placeholders once, one line, teardown, then refusals."""
    w = wrapper()
    obs, reward, terminated, truncated, info = w.post_step(share)
    assert w.observation_space.contains(obs) and reward == 0.0 and terminated is True and truncated is False
    assert info == {} and w.aborted and len(teardowns) == 1
    line = capsys.readouterr().out
    assert line.count("\n") == 1 and "environment 4" in line and "placeholder" in line
    for call in (lambda: w.post_step(None), lambda: w.step(0), lambda: w.pre_step(0), lambda: w.reset(),
                 lambda: w.close()):
        with pytest.raises(VorelException):
            call()
    assert len(teardowns) == 1


def test_vector_placeholder_step(wrapper, teardowns):
    """A lost vector group: float32 zero rewards, every sub-environment terminated, none truncated."""
    w = wrapper(num_envs=3)
    obs, reward, terminated, truncated, info = w.post_step({})
    assert obs.shape == (3, 4)
    assert reward.dtype == np.float32 and not reward.any()
    assert terminated.dtype == np.bool_ and terminated.tolist() == [True, True, True]
    assert truncated.dtype == np.bool_ and truncated.tolist() == [False, False, False]
    assert info == {}


def test_placeholders_survive_a_teardown_that_clears_the_wrapper(wrapper, teardowns):
    """The teardown may disable this very wrapper: the placeholders are built from what it held before."""
    w = wrapper(num_envs=2)
    teardowns.effects.append(lambda: (vars(w).clear(), setattr(w, "aborted", True)))
    obs, reward, terminated, _, _ = w.post_step(None)
    assert obs.shape == (2, 4) and reward.shape == (2,) and terminated.all()
    obs, info = wrapper().post_reset({})
    assert obs.shape == (4,) and info == {}


def test_disabled_wrapper_fails_with_its_own_error(wrapper):
    """A wrapper whose state was cleared by the pool's shutdown fails each call with that call's error class."""
    w = wrapper()
    vars(w).clear()
    w.aborted = True
    for call, title in ((lambda: w.step(0), "step"), (lambda: w.reset(seed=1), "reset"), (w.close, "clos")):
        with pytest.raises(VorelException) as caught:
            call()
        assert title in caught.value.title.lower()
