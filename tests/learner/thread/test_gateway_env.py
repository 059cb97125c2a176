"""GroupedGymEnvWrapper's post halves: results checked against the spaces, the runner's errors raised, lost environments refused.

The wrappers here are made without their make request (the post halves never talk to a gateway);
making and stepping through a gateway is tested end to end with a real simulator. Only the spaces of
make replies that no real env runner sends are read here from a gateway that answers with them.
"""

import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal import teardown
from kestrix._internal.codec import space_to_dict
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
    assert w.post_step({"obs": obs, "reward": 1.0, "terminated": False, "truncated": True}) == (
        obs,
        1.0,
        False,
        True,
        {},
    )
    assert w.post_reset({"obs": obs, "info": {"a": 1}}) == (obs, {"a": 1})
    # NumPy scalars, ints as flags and a safely castable dtype are what environments really send.
    step = w.post_step(
        {"obs": obs.astype(np.float16), "reward": np.float64(2), "terminated": np.bool_(True), "truncated": 0}
    )
    assert step[1] == 2 and step[2]
    scalar = wrapper()
    scalar.observation_space = gym.spaces.Box(0, 1, ())
    assert scalar.post_reset({"obs": 0.5})[0] == 0.5  # a scalar Box is met by a plain number, as in gymnasium


BOX, DISCRETE = gym.spaces.Box(-1, 1, (4,), np.float32), gym.spaces.Discrete(2)
VECTOR_BOX, VECTOR_DISCRETE = gym.spaces.Box(-1, 1, (3, 4), np.float32), gym.spaces.MultiDiscrete([2, 2, 2])


class AnsweringGateway:
    """A gateway whose request_process keeps the fields it is given and answers with `share` for environment 4."""

    def __init__(self, share):
        self.share, self.fields = share, None

    def request_process(self, runner_index, env_number, **fields):
        self.fields = dict(fields, runner_index=runner_index, env_number=env_number)
        return {env_number: self.share}


SINGLE = {"observation_space": space_to_dict(BOX), "action_space": space_to_dict(DISCRETE)}
VECTOR = {"vector_observation_space": space_to_dict(VECTOR_BOX), "vector_action_space": space_to_dict(VECTOR_DISCRETE)}


@pytest.mark.parametrize(
    "num_envs, share, spaces",
    [
        (None, SINGLE, (BOX, DISCRETE)),
        (3, SINGLE, (BOX, DISCRETE)),  # the runner answers make_vec under the single make's keys
        (3, {**SINGLE, **VECTOR}, (VECTOR_BOX, VECTOR_DISCRETE)),  # the vector environment's own spaces come first
        (3, {"other": 1}, (None, None)),  # a vector make that names no space leaves it None
    ],
)
def test_make_sends_its_kind_and_reads_the_spaces_of_its_share(wrapper, num_envs, share, spaces):
    """A single make sends its make option and a vector make its size; each reads its spaces from its share."""
    w = wrapper()
    w.gateway = AnsweringGateway(share)
    made = w.make_gateway_env(
        "4", "gym", "CartPole-v1", num_envs=num_envs, make_option={"max_episode_steps": 5}, entry_point="pkg:Env"
    )
    assert made == ("4", *spaces)
    own = {"make_option": {"max_episode_steps": 5}} if num_envs is None else {"num_envs": num_envs}
    assert w.gateway.fields == {
        "type": "make" if num_envs is None else "make_vec",
        "framework": "gym",
        "env_id": "CartPole-v1",
        "entry_point": "pkg:Env",
        "runner_index": 1,
        "env_number": "4",
        **own,
    }


def test_make_takes_the_plain_part_of_the_environments_metadata(wrapper):
    """The make share's metadata becomes the wrapper's, bounded as outside input: text keys of plain values
    (scalars, short texts, short lists of them) are kept, anything else is left out, and no render mode is declared
    (render() is not served); a share without metadata (an older runner) leaves gym.Env's default."""
    w = wrapper()
    w.gateway = AnsweringGateway(
        {
            **SINGLE,
            "metadata": {
                "render_modes": ["human", "rgb_array"],
                "render_fps": 50,
                "flag": True,
                "note": None,
                "huge text": "x" * 100_000,
                "long list": list(range(10_000)),
                "nested": {"a": 1},
                7: "not a text key",
                **{f"k{i}": i for i in range(1000)},
            },
        }
    )
    w.make_gateway_env("4", "gym", "CartPole-v1")
    assert w.metadata["render_modes"] == [] and w.metadata["render_fps"] == 50
    assert w.metadata["flag"] is True and w.metadata["note"] is None
    assert not {"huge text", "long list", "nested", 7} & set(w.metadata) and len(w.metadata) == 64
    older = wrapper()
    older.gateway = AnsweringGateway(SINGLE)
    older.make_gateway_env("4", "gym", "CartPole-v1")
    assert older.metadata == gym.Env.metadata


def test_tuple_observations_come_back_as_the_environment_returned_them(wrapper):
    """A Tuple space's observation comes back as the codec rebuilt it: tuples as tuples, through Dict and Tuple
    spaces, and a list the environment returned as that list, as a local environment gives them (the wrapper used
    to turn every list of a Tuple space into a tuple, when tuples travelled as lists)."""
    from kestrix._internal.learner.thread.gateway_env import GroupedGymEnvWrapper

    space = gym.spaces.Dict(
        {
            "t": gym.spaces.Tuple(
                (
                    gym.spaces.Discrete(3),
                    gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Box(-1, 1, (2,), np.float32))),
                )
            ),
            "b": gym.spaces.Discrete(2),
        }
    )
    w = wrapper()
    gateway = AnsweringGateway({"observation_space": space_to_dict(space), "action_space": space_to_dict(DISCRETE)})
    gateway.worker_index = 0
    GroupedGymEnvWrapper.__init__(w, gateway, 1, 4, "Nested-v0")
    box = np.zeros(2, np.float32)
    sent = {"t": (1, (0, box)), "b": 1}
    obs, _ = w.post_reset({"obs": sent})
    assert obs is sent
    stepped = w.post_step(
        {"obs": {"t": [2, [1, box]], "b": 0}, "reward": 0.0, "terminated": False, "truncated": False}
    )[0]
    assert type(stepped["t"]) is list and type(stepped["t"][1]) is list


def test_single_make_without_spaces_fails(wrapper):
    """A single make's share that names no space fails to decode, unlike a vector make's."""
    w = wrapper()
    w.gateway = AnsweringGateway({"other": 1})
    with pytest.raises(KeyError):
        w.make_gateway_env("4", "gym", "CartPole-v1")


def unfit(message):
    return pytest.param(message, id=message.split(" ")[0])


# A runner that is buggy or hostile: each entry is a lost environment, with what is wrong named.
@pytest.mark.parametrize(
    "share, wrong",
    [
        (None, "no result"),
        ({}, "no result"),
        ({"obs": np.zeros(4, np.float32)}, "lacks reward, terminated, truncated"),
        ({"obs": np.zeros(7, np.float64), "reward": 0.0, "terminated": False, "truncated": False}, "shape (7,)"),
        ({"obs": np.array(list("abcd")), "reward": 0.0, "terminated": False, "truncated": False}, "dtype <U1"),
        ({"obs": "1 2 3 4", "reward": 0.0, "terminated": False, "truncated": False}, "obs is str"),
        ({"obs": np.zeros(4, np.float32), "reward": "abc", "terminated": False, "truncated": False}, "reward is str"),
        ({"obs": np.zeros(4, np.float32), "reward": np.zeros(3), "terminated": False, "truncated": False}, "reward is"),
        ({"obs": np.zeros(4, np.float32), "reward": 1.0, "terminated": "no", "truncated": False}, "terminated is str"),
        (
            {"obs": np.zeros(4, np.float32), "reward": 1.0, "terminated": False, "truncated": None},
            "truncated is NoneType",
        ),
        ([1, 2], "not a map"),
    ],
)
def test_unfit_step_result_loses_the_environment_and_makes_nothing_up(wrapper, teardowns, share, wrong):
    """An unfit or missing step result raises, naming what is wrong (a result that came says the trainer refused it);
    later calls refuse, but close is quiet (nothing remote is left to close, as a local close never fails); no
    teardown is asked for."""
    w = wrapper()
    with pytest.raises(VorelException) as caught:
        w.post_step(share)
    assert wrong in caught.value.full_message
    assert "environment 4 (runner slot 1) was lost" in caught.value.full_message
    assert "actions" not in caught.value.hint
    if wrong == "no result":
        assert caught.value.title == "Env runner failed" and "simulator" in caught.value.hint
    else:  # a result came, and the trainer refused it: the simulator is not blamed
        assert caught.value.title == "Env runner result refused"
        assert "the trainer refused its result" in caught.value.full_message
    for call in (lambda: w.post_step(share), lambda: w.step(0), lambda: w.pre_step(0), lambda: w.reset()):
        with pytest.raises(VorelException) as refused:
            call()
        assert wrong in refused.value.full_message
    assert w.close() is None and w.close() is None  # w.gateway is None: anything sent would fail
    assert len(teardowns) == 0 and w.aborted


@pytest.mark.parametrize(
    "share, wrong, title",
    [
        (None, "no result", "Env runner failed"),
        ([1, 2], "not a map", "Env runner result refused"),
        ({"info": {}}, "lacks obs", "Env runner result refused"),
    ],
)
def test_unfit_reset_result_loses_the_environment(wrapper, teardowns, share, wrong, title):
    """Reset meets a missing or unfit result as step does: the environment is lost, naming what is wrong."""
    w = wrapper()
    with pytest.raises(VorelException) as caught:
        w.post_reset(share)
    assert caught.value.title == title and wrong in caught.value.full_message
    assert "environment 4 (runner slot 1) was lost" in caught.value.full_message
    assert w.aborted and len(teardowns) == 0


@pytest.mark.parametrize(
    "space, obs, wrong",
    [
        (gym.spaces.Discrete(3), 3, "outside"),
        (gym.spaces.Discrete(3), 1.5, "not an integer"),
        (gym.spaces.MultiBinary(3), np.zeros(2, np.int8), "shape (2,)"),
        (gym.spaces.Dict({"a": gym.spaces.Box(0, 1, (2,))}), {"b": 1}, "lacks the key 'a'"),
        (gym.spaces.Dict({"a": gym.spaces.Box(0, 1, (2,))}), {"a": np.zeros(3, np.float32)}, "obs['a'] has shape (3,)"),
        (gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Discrete(2))), (1,), "1 members"),
    ],
)
def test_reset_result_is_checked_against_the_observation_space(wrapper, space, obs, wrong):
    """Reset results are checked too, for every space kind the check reads; a fitting one passes."""
    w = wrapper()
    w.observation_space = space
    fitting = space.sample()
    assert w.post_reset({"obs": fitting})[0] is fitting
    with pytest.raises(VorelException) as caught:
        w.post_reset({"obs": obs})
    assert wrong in caught.value.full_message


def test_vector_group_results_are_checked_as_arrays_of_its_size(wrapper):
    """A vector group's reward and flags are arrays of its size; a scalar or a wrong length is refused."""
    good = {
        "obs": np.zeros((3, 4), np.float32),
        "reward": np.zeros(3),
        "terminated": np.zeros(3, bool),
        "truncated": np.zeros(3, bool),
    }
    assert wrapper(num_envs=3).post_step(good)[1] is good["reward"]
    for key, value, wrong in (
        ("reward", 1.0, "reward is float"),
        ("terminated", np.zeros(2, bool), "shape (2,)"),
        ("truncated", np.zeros(3, np.float32), "dtype float32"),
    ):
        with pytest.raises(VorelException) as caught:
            wrapper(num_envs=3).post_step({**good, key: value})
        assert wrong in caught.value.full_message


REMOTE_ERROR = {
    "kind": "step",
    "exception": "AssertionError",
    "message": "2 (<class 'int'>) invalid",
    "traceback": "...",
}


@pytest.mark.parametrize(
    "post, error_title", [("post_step", "Environment step failed"), ("post_reset", "Environment reset failed")]
)
def test_runner_error_is_the_callers_error_and_the_environment_stays_usable(wrapper, teardowns, post, error_title):
    """A runner's error entry raises the call's own error naming the remote exception; the next result is served."""
    w = wrapper()
    with pytest.raises(VorelException) as caught:
        getattr(w, post)({"error": REMOTE_ERROR})
    # The environment's own exception heads the message.
    assert caught.value.title == error_title + ": the environment raised AssertionError: 2 (<class 'int'>) invalid"
    assert "AssertionError: 2 (<class 'int'>) invalid" in caught.value.full_message
    assert caught.value.__context__.kestrix_remote_error is True
    assert not w.aborted and len(teardowns) == 0
    obs = np.zeros(4, np.float32)
    assert w.post_reset({"obs": obs})[0] is obs


def test_hostile_error_text_is_cut_and_stripped(wrapper, capsys):
    """A megabyte of remote error text is carried and printed cut to 2000 characters, without control characters."""
    w = wrapper()
    with pytest.raises(VorelException) as caught:
        w.post_step({"error": {"exception": "Boom\x1b[2J" + "E" * 10_000, "message": "\x07m" * 1_000_000}})
    text = caught.value.full_message  # the hint's details and the text itself: each cut
    assert text.count("m") <= 2 * 2000 and len(text) < 4500 and "\x1b" not in text and "\x07" not in text
    assert "(+" in text and text.count("E") <= 2 * 200


def test_placeholders_only_for_a_call_that_a_teardown_aborted(wrapper, teardowns):
    """With its gateway shutting down, a missing result ends the call on placeholders; nothing is torn down."""

    class ShuttingDown:
        _shutting_down = True

    w = wrapper(num_envs=2)
    w.gateway = ShuttingDown()
    obs, reward, terminated, truncated, info = w.post_step(None)
    assert obs.shape == (2, 4) and reward.dtype == np.float32 and not reward.any()
    assert terminated.tolist() == [True, True] and truncated.tolist() == [False, False] and info == {}
    assert w.aborted and len(teardowns) == 0
    single = wrapper()
    single.gateway = ShuttingDown()
    obs, info = single.post_reset({})
    assert single.observation_space.contains(obs) and info == {}


def test_disabled_wrapper_fails_with_its_own_error(wrapper):
    """A wrapper whose state was cleared by the pool's shutdown fails each call with that call's error class; its
    close is quiet."""
    w = wrapper()
    vars(w).clear()
    w.aborted = True
    for call, title in ((lambda: w.step(0), "step"), (lambda: w.reset(seed=1), "reset")):
        with pytest.raises(VorelException) as caught:
            call()
        assert title in caught.value.title.lower()
    assert w.close() is None


def test_render_is_refused_clearly(wrapper):
    """render() says that frames are not served remotely, naming the render mode."""
    w = wrapper()
    w.render_mode = "rgb_array"
    with pytest.raises(NotImplementedError, match="remote environment.*'rgb_array'"):
        w.render()
