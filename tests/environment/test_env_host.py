"""GymGroupEnvs: stepping, resetting and closing environments by env key, and making them under the host settings."""

import copy
import pickle
import warnings

import env_samples
import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal import codec
from kestrix._internal import error_model as em
from kestrix._internal.environment import env_host
from kestrix._internal.environment.env_host import GymGroupEnvs


@pytest.fixture
def group(host_settings):
    made = GymGroupEnvs()
    yield made
    made.close()


def creation_error(excinfo):
    """The text a make failure carries (its VorelException's full message)."""
    assert isinstance(excinfo.value, em.VorelException)
    return excinfo.value.full_message


class Recorder:
    """A stand-in environment that records what it is called with."""

    observation_space = gym.spaces.Discrete(3)
    action_space = gym.spaces.Discrete(3)

    def __init__(self, fail_close=False, step_result=None):
        self.calls = []
        self.fail_close = fail_close
        self.step_result = step_result

    def step(self, action):
        self.calls.append(("step", action))
        return self.step_result or (action, 1.0, False, False, {"a": action})

    def reset(self, *, seed=None, options=None):
        self.calls.append(("reset", seed, options))
        return seed, {"options": options}

    def close(self):
        self.calls.append(("close",))
        if self.fail_close:
            raise RuntimeError(f"close failed #{len(self.calls)}")


def holding(group, **envs):
    """Puts stand-in environments into the group under the given keys, as make would record them."""
    for key, env in envs.items():
        group.env_by_key[key] = env
        group.observation_space_by_key[key] = env.observation_space
        group.action_space_by_key[key] = env.action_space
        group._made_by_key[key] = ("stand-in", 1)
    return group


def test_step_and_reset_address_environments_by_key(group):
    """step and reset call only the named environments and answer with their results under fixed keys."""
    a, b = Recorder(), Recorder()
    holding(group, a=a, b=b)
    assert group.step({"b": 2}) == {
        "b": {"obs": 2, "reward": 1.0, "terminated": False, "truncated": False, "info": {"a": 2}}
    }
    assert group.step({}) == {} and group.reset({}) == {}
    reply = group.reset({"a": 5, "b": None}, {"b": {"x": 1}, "zzz": {"y": 2}})
    assert reply == {"a": {"obs": 5, "info": {"options": {}}}, "b": {"obs": None, "info": {"options": {"x": 1}}}}
    assert a.calls == [("reset", 5, {})] and b.calls == [("step", 2), ("reset", None, {"x": 1})]


def test_step_failures_leave_the_maps_unchanged(group):
    """A key never made, or an environment with the old four-value step, fails the step; nothing is forgotten."""
    holding(group, a=Recorder(), old=Recorder(step_result=(0, 1.0, False, {})))
    with pytest.raises(KeyError):
        group.step({"a": 0, "nope": 1})
    with pytest.raises(ValueError, match="not enough values to unpack"):
        group.step({"old": 0})
    with pytest.raises(AttributeError):
        group.reset({"a": 1}, options=["not", "a", "map"])
    assert group.env_by_key["a"].calls == [("step", 0)]
    assert list(group.observation_space) == ["a", "old"]


class ClippedWarning(UserWarning):
    """A warning class of an environment's own module."""


class Warner(Recorder):
    """A stand-in environment that warns in its step (its own class) and its close (a ResourceWarning)."""

    def step(self, action):
        warnings.warn(f"action {action} was clipped", ClippedWarning, stacklevel=1)
        return super().step(action)

    def close(self):
        warnings.warn("closed with work unsaved", ResourceWarning, stacklevel=1)
        super().close()


def test_warnings_of_a_call_go_into_its_reply_not_the_console(group):
    """What an environment warns of in a step or close is kept for that environment's entry (the close's: for the
    runner's answer), every time, whatever the simulator's own filters say; outside a call they act as before."""
    holding(group, a=Warner(), b=Recorder())
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("error")
        replies = [group.step({"a": 1, "b": 2}), group.step({"a": 0})]
        group.close("a")
        closed = env_host._take_call_warnings()
        with pytest.raises(UserWarning, match="outside"):
            warnings.warn("outside a call", stacklevel=1)
    assert shown == []
    category = f"{__name__}:ClippedWarning"
    assert [reply["a"]["warnings"] for reply in replies] == [
        [[category, f"action {action} was clipped", __file__, Warner.step.__code__.co_firstlineno + 1, __name__, False]]
        for action in (1, 0)
    ]
    assert "warnings" not in replies[0]["b"]
    assert [note[:2] for note in closed] == [["ResourceWarning", "closed with work unsaved"]]
    assert env_host._take_call_warnings() is None


def test_close_by_key_and_all(group):
    """close takes one key, a list (skipping keys never made) or None for all, in creation order."""
    a, b, c = Recorder(), Recorder(), Recorder()
    holding(group, a=a, b=b, c=c)
    group.close("b")
    group.close(["b", "nope"])
    assert b.calls == [("close",)] and list(group.action_space) == ["a", "c"]
    group.__exit__(None, None, None)
    assert a.calls == c.calls == [("close",)]
    assert group.env_by_key == group.observation_space == group.action_space == {}


@pytest.mark.parametrize("keys", [None, ["a", "bad", "c", "worse"]])
def test_failing_close_closes_everything_and_keeps_the_first_error(group, keys):
    """A close() that raises stops nothing: every environment is closed, the maps emptied, the first error raised."""
    a, bad, c, worse = Recorder(), Recorder(fail_close=True), Recorder(), Recorder(fail_close=True)
    holding(group, a=a, bad=bad, c=c, worse=worse)
    with pytest.raises(RuntimeError, match="close failed #1") as excinfo:
        group.close(keys)
    assert any("worse" in note for note in excinfo.value.__notes__)
    assert [len(env.calls) for env in (a, bad, c, worse)] == [1, 1, 1, 1]
    assert group.env_by_key == group.observation_space == group._made_by_key == {}
    group.close()  # nothing is left to fail again
    assert bad.calls == [("close",)]


def test_make_records_the_environment_and_answers_space_dicts(group):
    """make creates each new key once and answers with its space dicts; a repeated make creates nothing."""
    reply = group.make({"c": "CartPole-v1", "p": "Pendulum-v1"})
    assert list(reply) == ["c", "p"]
    assert reply["c"]["observation_space"]["type"] == "Box" and reply["c"]["action_space"]["type"] == "Discrete"
    assert reply["p"]["action_space"]["shape"] == (1,)
    env = group.env_by_key["c"]
    # The releases of its code are told with the make that made it.
    assert reply["c"]["releases"]["gymnasium"] == gym.__version__
    again = {key: value for key, value in reply["c"].items() if key != "releases"}
    assert group.make({"c": "CartPole-v1"}) == {"c": again} and group.env_by_key["c"] is env
    assert group.make({}) == {}
    vec = group.make_vec({"v": "CartPole-v1"}, {"v": 3})
    assert vec["v"]["observation_space"]["shape"] == (3, 4)
    assert isinstance(group.env_by_key["v"], gym.vector.VectorEnv)


def test_make_vec_lets_sync_vectorised_envs_skip_the_observation_copy(group):
    """An id gymnasium vectorises itself steps without copying its observation buffer (the runner packs each
    reply before the next call); ids with their own vector environment are made as before. The replies,
    packed as the runner packs them, are those of a copying twin."""
    group.make_vec({"s": "Pendulum-v1", "c": "CartPole-v1"}, {"s": 2, "c": 2})
    assert group.env_by_key["s"].copy is False
    assert type(group.env_by_key["c"].unwrapped).__name__ == "CartPoleVectorEnv"
    twin = gym.make_vec("Pendulum-v1", 2)
    try:
        packed = [codec.pack_request(group.reset({"s": 3})["s"]["obs"])]
        want = [codec.pack_request(twin.reset(seed=3)[0])]
        for _ in range(3):
            action = np.full((2, 1), 0.5, np.float32)
            packed.append(codec.pack_request(group.step({"s": action})["s"]["obs"]))
            want.append(codec.pack_request(twin.step(action)[0]))
        assert packed == want and len(set(packed)) == 4
    finally:
        twin.close()


MD_ACTIONS = [
    np.zeros(3, np.int64),
    np.array([1, 0, 2]),
    np.array([2, 0, 2]),
    np.array([0, -1, 0]),
    np.zeros(2, np.int64),
    np.zeros(3, np.int32),
    np.zeros(3, np.uint64),
    np.zeros(3),
    np.zeros((3, 1), np.int64),
    np.array([2, 1, 0])[::-1],
    np.zeros(6, np.int64)[::2],
    np.array([2**63 - 1, 0, 0]),
    np.zeros(3, ">i8"),
    [0, 1, 2],
    (0, 0, 3),
    1,
    None,
]


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint8, np.int32])
def test_multi_discrete_action_check_answers_as_gymnasium(group, dtype):
    """The action space of a vector environment made here checks actions natively with gymnasium's own answers
    (start offsets, wrapping differences, dtypes, shapes, strides, non-arrays); a bad action still fails the
    environment's own assertion; the space still pickles and copies."""
    group.make_vec({"c": "CartPole-v1"}, {"c": 3})
    space = group.env_by_key["c"].action_space
    assert "contains" in vars(space)
    twin = gym.spaces.MultiDiscrete([3, 2, 3], dtype=dtype, start=[0, -1, 0] if dtype != np.uint8 else None)
    space.nvec, space.start, space.dtype = twin.nvec, twin.start, twin.dtype  # the same object, another space
    for action in MD_ACTIONS + [np.array(a).astype(dtype) for a in ([0, -1, 0], [2, 1, 2], [3, 0, 0], [0, 0, -128])]:
        assert space.contains(action) is gym.spaces.MultiDiscrete.contains(twin, action), action
    space.nvec, space.start, space.dtype = (np.full(3, 2), np.zeros(3, np.int64), np.dtype(np.int64))
    with pytest.raises(AssertionError, match=r"array\(\[2, 0, 0\]\) \(<class 'numpy.ndarray'>\) invalid"):
        group.env_by_key["c"].step(np.array([2, 0, 0]))
    for copied in (pickle.loads(pickle.dumps(space)), copy.deepcopy(space)):
        assert copied == space and [copied.contains(np.array(a)) for a in ([1, 0, 1], [2, 0, 0])] == [True, False]


@pytest.mark.parametrize(
    ("n", "start", "dtype"),
    [(2, 0, np.int64), (3, -2, np.int64), (5, 2**63 - 3, np.int64), (3, 1, np.int32), (3, 1, np.uint8)],
)
def test_discrete_action_check_answers_as_gymnasium(group, n, start, dtype):
    """A single environment's Discrete action space answers natively as gymnasium does (offsets, a bound past
    int64, other dtypes, NumPy scalars, bools, texts); a bad action still fails the environment's assertion."""
    group.make({"c": "CartPole-v1"})
    space = group.env_by_key["c"].action_space
    assert "contains" in vars(space)
    twin = gym.spaces.Discrete(n, start=start, dtype=dtype)
    space.n, space.start, space.dtype = twin.n, twin.start, twin.dtype
    actions = [
        0,
        1,
        2,
        -1,
        -2,
        3,
        4,
        start,
        start + n - 1,
        start + n,
        start - 1,
        2**63,
        -(2**63) - 1,
        2**70,
        True,
        np.int64(1),
        np.int32(2),
        np.array(1),
        np.array([1]),
        1.0,
        "1",
        None,
    ]
    for action in actions:
        try:
            want = gym.spaces.Discrete.contains(twin, action)
        except (OverflowError, RuntimeWarning) as e:  # past the dtype's range, or NumPy's overflow warning
            with pytest.raises(type(e)):
                space.contains(action)
            continue
        assert space.contains(action) is want, action
    space.n, space.start, space.dtype = np.int64(2), np.int64(0), np.dtype(np.int64)
    group.reset({"c": 0})
    with pytest.raises(AssertionError, match=r"2 \(<class 'int'>\) invalid"):
        group.env_by_key["c"].step(2)


def test_make_refusals(group):
    """A key that is not a text, and a taken key asked to hold another id, are refused; earlier keys stay made."""
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"a": "CartPole-v1", 7: "CartPole-v1"})
    assert "env keys must be texts" in creation_error(excinfo) and list(group.env_by_key) == ["a"]
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"a": "Pendulum-v1"})
    assert "already holds 'CartPole-v1'" in creation_error(excinfo)
    assert group.env_by_key["a"].spec.id == "CartPole-v1"
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"u": "NoSuchEnv-v0"})
    assert "could not create environment NoSuchEnv-v0" in creation_error(excinfo) and "u" not in group.env_by_key
    with pytest.raises(em.VorelException):
        group.make({"f": "CartPole-v1"}, framework={"other": "gym"})


class OwnText(gym.spaces.Text):
    """A space class of an environment package's own: none of the six a space dict writes."""


class OwnSpaceEnv(gym.Env):
    """Its observation space (role "observation") or action space (role "action") holds an OwnText; counts its
    closes."""

    closed = 0

    def __init__(self, role="observation"):
        own = gym.spaces.Dict({"name": OwnText(4), "pos": gym.spaces.Box(0.0, 1.0, (2,))})
        self.observation_space = own if role == "observation" else gym.spaces.Discrete(2)
        self.action_space = own if role == "action" else gym.spaces.Discrete(2)

    def close(self):
        type(self).closed += 1


@pytest.mark.parametrize("role", ["observation", "action"])
@pytest.mark.parametrize("vec", [False, True], ids=["make", "make_vec"])
def test_a_space_without_a_space_dict_is_refused_and_its_environment_closed(group, role, vec):
    """An environment whose space holds a class the space dict cannot write is closed and let go, and the make is
    refused naming the space, that class and the spaces that travel, in the words the trainer recognises; the key
    is free again. It used to stay held, and the refusal read "Unsupported space type"."""
    env_id = f"KxOwnSpace{role.title()}-v0"
    gym.register(env_id, entry_point=OwnSpaceEnv, kwargs={"role": role}, disable_env_checker=True)
    OwnSpaceEnv.closed = 0
    try:
        with pytest.raises(em.VorelException) as excinfo:
            group.make_vec({"k": env_id}, {"k": 2}) if vec else group.make({"k": env_id})
        text = creation_error(excinfo)
        assert (
            f"its {role} space Dict('name': " in text
            and (
                f"cannot be written as a space dict: {__name__}.OwnText is none of Box, Discrete, MultiDiscrete, "
                "MultiBinary, Tuple and Dict, the spaces that travel (nested in one another)"
            )
            in text
        ), text
        assert OwnSpaceEnv.closed == (2 if vec else 1) and "k" not in group.env_by_key
        assert group.make({"k": "CartPole-v1"})["k"]["observation_space"]["type"] == "Box"
    finally:
        gym.registry.pop(env_id, None)


def test_options_per_key_and_env_option(group):
    """framework, entry_point and env_option apply to every key, or per key as maps; a mapping option arrives as
    the env's keyword arguments."""
    group.make(
        {"a": env_samples.DICT_TUPLE_ID, "b": env_samples.DICT_TUPLE_ID},
        env_option={"a": {"make_option": {"level": 3}}},
    )
    assert group.reset({"a": 1, "b": 1})["a"]["info"]["make_option"] == {"level": 3}
    assert group.env_by_key["b"].unwrapped.make_option is None  # not passed at all when unset
    group.make({"m": "CartPole-v1"}, framework="ray")
    assert type(group.env_by_key["m"]).__name__ == "MultiAgentEnv"


@pytest.mark.parametrize(
    "env_ids, options",
    [
        ({"x": "os:system"}, {}),
        ({"x": "Evil-v0"}, {"entry_point": "os:system"}),
        ({"x": "Evil-v0"}, {"entry_point": {"x": "subprocess:Popen"}, "framework": "ray"}),
        ({"x": "Evil-v0"}, {"entry_point": "no module here"}),
    ],
)
def test_code_outside_the_allow_list_is_refused(group, env_ids, options):
    """An entry point (or a module:Id id) whose module the allow-list does not admit is never imported."""
    with pytest.raises(em.VorelException) as excinfo:
        group.make(env_ids, **options)
    text = creation_error(excinfo)
    assert "refused" in text and env_host.ALLOWED_ENTRY_POINTS_VAR in text
    assert "Evil-v0" not in gym.registry and group.env_by_key == {}


def test_registered_ids_need_no_allow_list(group):
    """An id the simulator registered itself is made whatever entry point the request names."""
    group.make({"a": "CartPole-v1"}, entry_point="os:system")
    assert group.env_by_key["a"].spec.id == "CartPole-v1"


@pytest.mark.parametrize("setting", ["keyword", "variable"])
def test_allowed_entry_point_is_registered_and_made(group, monkeypatch, setting):
    """An allowed entry point registers a new id with gymnasium; make and make_vec then build it."""
    if setting == "keyword":
        env_host.configure_host(allowed_entry_points=["env_samples"])
    else:
        monkeypatch.setenv(env_host.ALLOWED_ENTRY_POINTS_VAR, " nothing.else , env_samples ")
    env_id = f"KestrixAllowed{setting.title()}-v0"
    try:
        group.make({"a": env_id}, entry_point="env_samples:DictTupleEnv")
        group.make_vec({"v": env_id + "x"}, {"v": 2}, entry_point="env_samples:DictTupleEnv")
        assert gym.spec(env_id).entry_point == "env_samples:DictTupleEnv"
        assert group.env_by_key["v"].num_envs == 2
    finally:
        gym.registry.pop(env_id, None)
        gym.registry.pop(env_id + "x", None)


@pytest.mark.parametrize("has_ray", [True, False])
def test_multi_agent_entry_point_is_registered_with_gymnasium(group, monkeypatch, has_ray):
    """A multi-agent key with an allowed entry point is made whether or not Ray registered the id."""
    monkeypatch.setattr(env_host, "_has_ray", has_ray)
    env_host.configure_host(allowed_entry_points="env_samples")
    env_id = f"KestrixMultiAgent{has_ray}-v0"
    try:
        group.make_vec({"m": env_id}, {"m": 2}, framework="ray", entry_point="env_samples:DictTupleEnv")
        assert group.env_by_key["m"].agent_ids == ["0", "1"]
        if has_ray:
            from ray.tune.registry import ENV_CREATOR, _global_registry

            assert _global_registry.contains(ENV_CREATOR, env_id)
    finally:
        gym.registry.pop(env_id, None)


def test_caps_refuse_before_anything_is_made(group, monkeypatch):
    """num_envs over its cap per key, or more environments than a runner may hold, refuse the whole request."""
    monkeypatch.setenv(env_host.MAX_NUM_ENVS_VAR, "4")
    env_host.configure_host(max_envs_per_runner=6)
    with pytest.raises(em.VorelException) as excinfo:
        group.make_vec({"a": "CartPole-v1", "b": "CartPole-v1"}, {"a": 2, "b": 5})
    assert env_host.MAX_NUM_ENVS_VAR in creation_error(excinfo) and group.env_by_key == {}
    group.make_vec({"a": "CartPole-v1"}, {"a": 4})
    group.make({"b": "CartPole-v1"})
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"c": "CartPole-v1", "d": "CartPole-v1"})
    assert env_host.MAX_ENVS_PER_RUNNER_VAR in creation_error(excinfo) and list(group.env_by_key) == ["a", "b"]
    group.close("a")
    group.make({"c": "CartPole-v1", "d": "CartPole-v1"})
    with pytest.raises(em.VorelException):
        group.make_vec({"n": "CartPole-v1"}, {"n": "3"})


def test_cap_counts_what_is_held_now(group):
    """The per-runner cap counts the environments held at the time: a key made again adds none, a closed key
    (a vector key with all its sub-environments) and a close of every key give theirs back."""
    env_host.configure_host(max_envs_per_runner=4)
    group.make_vec({"v": "CartPole-v1"}, {"v": 3})
    group.make({"a": "CartPole-v1"})
    group.make({"a": "CartPole-v1"})
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"b": "CartPole-v1"})
    assert "would hold 5 environments" in creation_error(excinfo)
    group.close(["v", "never-made"])
    group.make_vec({"w": "CartPole-v1"}, {"w": 3})
    group.close()
    group.make_vec({"x": "CartPole-v1"}, {"x": 4})
    assert list(group.env_by_key) == ["x"]


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"max_num_envs": 0}, ValueError),
        ({"max_envs_per_runner": True}, TypeError),
        ({"allowed_entry_points": [1]}, TypeError),
    ],
)
def test_bad_settings_fail_where_given(host_settings, settings, error):
    """configure_host checks its values at once."""
    with pytest.raises(error):
        env_host.configure_host(**settings)
    assert env_host.host_settings() == {
        "allowed_entry_points": (),
        "max_num_envs": 256,
        "max_envs_per_runner": 1024,
        "max_make_options_bytes": 1 << 20,
    }


def test_make_options_over_their_cap_are_refused_before_anything_is_made(group, monkeypatch):
    """Make options that take more packed bytes than the cap are refused naming the setting, before any key of
    the request is made; within the cap they reach the constructor; the keyword overrides the variable."""
    desc = ["S" + "F" * 99] + ["F" * 100] * 98 + ["F" * 99 + "G"]  # a 100x100 FrozenLake map: about 10 KB packed
    monkeypatch.setenv(env_host.MAX_MAKE_OPTIONS_BYTES_VAR, "10000")
    with pytest.raises(em.VorelException) as excinfo:
        group.make({"b": "CartPole-v1", "a": "FrozenLake-v1"}, env_option={"a": {"desc": desc}})
    text = creation_error(excinfo)
    assert env_host.MAX_MAKE_OPTIONS_BYTES_VAR in text and "10000" in text and group.env_by_key == {}
    env_host.configure_host(max_make_options_bytes=20_000)
    group.make({"a": "FrozenLake-v1"}, env_option={"a": {"desc": desc}})
    assert group.env_by_key["a"].unwrapped.desc.shape == (100, 100)
