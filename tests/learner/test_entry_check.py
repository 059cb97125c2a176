"""The trainer's check of a runner's step result against the spaces its make returned: what a local environment may
return passes (gymnasium never holds a step to its space), text, other shapes and missing fields do not."""

import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal.learner.thread.gateway_env import GroupedGymEnvWrapper, _step_problem

BOX = gym.spaces.Box(-1.0, 1.0, (2, 2), np.float32)


def wrapper_for(space):
    """A proxy as the make leaves it, without a gateway (the check never talks to one)."""
    w = GroupedGymEnvWrapper.__new__(GroupedGymEnvWrapper)
    w.gateway, w.worker_index, w.runner_index, w.env_number = None, 0, 0, "0"
    w.num_envs, w.observation_space, w.action_space, w.aborted = None, space, gym.spaces.Discrete(2), False
    return w


def result(obs):
    return {"obs": obs, "reward": 1.0, "terminated": False, "truncated": False, "info": {}}


@pytest.mark.parametrize(
    "obs",
    [
        np.zeros((2, 2), np.float32),
        np.zeros((2, 2), np.float64),
        np.zeros((2, 2), np.int64),
        np.zeros((2, 2), np.uint8),
        np.zeros((2, 2), bool),
        [[0.5, 1.0], [2, True]],
        ((0.5, 1.0), (2.0, 3.0)),
        [np.zeros(2, np.float64), [1.0, 2.0]],
    ],
    ids=["float32", "float64", "int64", "uint8", "bool", "nested list", "nested tuple", "list of arrays"],
)
def test_numbers_of_the_space_shape_pass(obs):
    """Numbers of the space's shape pass, in any numeric dtype or as nested lists and tuples."""
    assert _step_problem(wrapper_for(BOX), result(obs)) is None


@pytest.mark.parametrize(
    "obs, named",
    [
        (np.zeros(4, np.float64), "obs has shape (4,) where the space has (2, 2)"),
        (np.array([["a", "b"], ["c", "d"]]), "obs has dtype <U1 where the space has float32: not numbers"),
        ("0.0", "obs is str '0.0', not an array of shape (2, 2)"),
        ([[0.5, 1.0]], "obs is a list of 1 items where the space has shape (2, 2)"),
        ([[0.5, 1.0], [0.5, "x"]], "obs[1][1] is str 'x', not a number"),
        ([[0.5, 1.0], 3.0], "obs[1] is float 3.0, not a sequence of shape (2,)"),
        ([np.zeros(3), [1.0, 2.0]], "obs[0] has shape (3,) where the space has (2,)"),
        ([[0.5, 1.0], [None, 1.0]], "obs[1][0] is NoneType None, not a number"),
    ],
)
def test_text_other_shapes_and_non_numbers_are_refused(obs, named):
    """Text, another shape, or a non-number anywhere in a nested list is refused, naming where."""
    assert _step_problem(wrapper_for(BOX), result(obs)) == named


def test_missing_fields_and_a_text_reward_are_refused():
    """A result without its fields, or with a text reward, is refused as before."""
    w = wrapper_for(BOX)
    assert _step_problem(w, {"obs": np.zeros((2, 2))}) == "the result lacks reward, terminated, truncated"
    assert _step_problem(w, {**result(np.zeros((2, 2))), "reward": "abc"}) == "reward is str 'abc', not a number"
