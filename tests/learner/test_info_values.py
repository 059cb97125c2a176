"""What an environment commonly puts in its infos beside numbers trains remotely as it does locally on every row of
the paths table, RLlib's env runner included: status texts and NumPy bool_ flags (which gymnasium's vector envs batch
into object arrays, on whichever side the vector env runs) and float16 scalars. An observation no trainer can read
(a structured dtype) is refused at once, naming it and its dtype, and the trainer goes on. Live: this process as the
trainer, a simulator child, the local server."""

import os
import re
import warnings

import gymnasium as gym
import numpy as np
import pytest
from paths import all_paths, open_path, over_paths, rollout
from remote_kit import served, trainer
from value_envs import (
    BAD_INFO_MODULE_ID,
    CONFIGURED_MODULE_ID,
    INFO_MODULE_ID,
    STRUCTURED_MODULE_ID,
    TEXT_SPACE_MODULE_ID,
    WIDE_BOX_MODULE_ID,
    Settings,
)

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import gym_patch

HERE = os.path.dirname(os.path.abspath(__file__))
# The "module:Id" form: every process that makes the id (a simulator, a SubprocVecEnv child, an RLlib env runner)
# imports value_envs, which registers it, so every row can run it locally as well as remotely.
INFO_ID = f"value_envs:{INFO_MODULE_ID}"
# gym.spec() takes no "module:Id": the rows that make an EnvSpec use an id registered by entry point instead (again
# under the trainer, where the register hook sends its entry point), as a training script registers it.
SPEC_ROWS = {"gym.make(EnvSpec)", "EnvSpec.make", "DummyVecEnv(EnvSpec.make)"}
SCRIPT_PREFIX = "KxValuesScript"
ACTIONS = [[t % 2, (t + 1) % 2] for t in range(6)]  # through the end of the first episode (5 steps)


def _id_for(path, module_id):
    """The id row `path` makes value_envs' `module_id` by: its "module:Id" form, or for the EnvSpec rows an id of
    the same environment registered (again) now by entry point text."""
    if path not in SPEC_ROWS:
        return f"value_envs:{module_id}"
    name = module_id.replace("KxValues", SCRIPT_PREFIX)
    gym.registry.pop(name, None)
    spec = gym.spec(module_id)
    gym.register(
        name, entry_point=f"value_envs:{spec.entry_point.__name__}", kwargs=spec.kwargs, disable_env_checker=True
    )
    return name


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import this folder's value_envs; the ids registered by entry point
    are removed from gymnasium's registry afterwards."""
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "value_envs"}) as s:
        yield s
    for name in [name for name in gym.registry if name.startswith(SCRIPT_PREFIX)]:
        gym.registry.pop(name)


def _run(path, env_id, **kwargs):
    """A row's observations and infos of a reset and six steps, as comparable values (dtypes and types kept)."""
    handle = open_path(path, env_id, n=2, **kwargs)
    try:
        reset, *steps = rollout(handle, 0, ACTIONS)
        return [reset] + [[(obs, info) for obs, _, _, _, info in step] for step in steps]
    finally:
        handle.close()


@over_paths(all_paths())
def test_texts_bools_float16_and_tuples_in_infos_arrive_as_locally(server, path):
    """Each sub-environment's info values come back with their own types on every row: a text, a NumPy bool_, a
    float16 and tuples at the top, nested and inside an object array (a vector row's batched arrays holding them as
    locally: object arrays of tuples, a float16 array). Tuples used to arrive as lists."""
    local = _run(path, _id_for(path, INFO_MODULE_ID))
    with trainer(server, num_env_runners=2):
        remote = _run(path, _id_for(path, INFO_MODULE_ID))
    assert remote == local
    info = local[1][0][1]
    assert info["status"] == "step 1" and info["f16"] == ("float16", 0.25)
    # What the comparison above rests on: the local run holds real tuples, which no list equals.
    assert info["pair"] == (3, "x") and info["nested"]["tup"] == (1.5, ("int8", 1))
    assert any(isinstance(item, tuple) for item in info["objects"][2]), info["objects"]


@over_paths(["make_vec", "make_vec sync"])
def test_a_vector_envs_batched_infos_are_gymnasiums_own_arrays(server, path):
    """A gymnasium vector env's info arrays are the object and float16 arrays gymnasium batches locally, whether
    the vector env runs on the simulator or on the trainer."""

    def form(info):
        return {k: form(v) if isinstance(v, dict) else (v.dtype, v.tolist()) for k, v in info.items() if k[0] != "_"}

    def batched():
        env = open_path(path, INFO_ID, n=2).raw
        try:
            return form(env.reset(seed=0)[1])
        finally:
            env.close()

    local = batched()
    with trainer(server, num_env_runners=2):
        assert batched() == local
    assert local["status"][0] == np.dtype(object) and local["f16"][0] == np.float16
    assert local["pair"] == (np.dtype(object), [(3, "x"), (3, "x")])


def _reset_error(path, env_id, error):
    """The error the row's first reset raises (None when it works); the row is closed."""
    handle = open_path(path, env_id, n=2)
    try:
        with warnings.catch_warnings():
            # gymnasium's AsyncVectorEnv logs a sub-environment's error as a warning before it re-raises it.
            warnings.simplefilter("ignore", UserWarning)
            handle.reset(seed=0)
        return None
    except error as e:
        return e
    finally:
        handle.close()


@over_paths(all_paths())
def test_an_observation_no_trainer_can_read_is_refused_at_once_and_the_trainer_goes_on(server, path):
    """A structured-dtype observation fails the reset at once (no time-out): the refusal names the observation and
    its dtype as what cannot travel, or, where the vector env that cannot batch it runs on the simulator, the
    error is the one the local run raises. The same trainer then opens and steps an environment on that row."""
    local = _reset_error(path, _id_for(path, STRUCTURED_MODULE_ID), TypeError)
    with trainer(server, num_env_runners=2):
        error = _reset_error(path, _id_for(path, STRUCTURED_MODULE_ID), VorelException)
        assert error is not None
        refused = "cannot travel to the trainer" in error.hint and all(
            text in error.full_message
            for text in (
                "obs holds a value of type numpy.ndarray",
                "an array of dtype [('a', '<i4'), ('b', '<f4')] cannot be packed",
            )
        )
        # A vector env batching on the simulator fails as locally; one batching here never sees the observation.
        assert refused or (local is not None and str(local) in error.full_message), (local, error.full_message)
        assert _run(path, _id_for(path, INFO_MODULE_ID))[1][0][1]["status"] == "step 1"


def test_an_object_array_element_the_codec_cannot_carry_is_named_by_its_key_and_type(server):
    """A vector env made whole on the simulator batches an info's set into an object array: the step's refusal
    names the info key and the set, not the batched array, and the vector env steps on after a reset."""
    with trainer(server, num_env_runners=2):
        env = gym.make_vec(f"value_envs:{BAD_INFO_MODULE_ID}", 2)
        try:
            env.reset(seed=0)
            env.step(np.array([0, 0]))
            with pytest.raises(VorelException) as caught:
                env.step(np.array([0, 0]))
            assert "info['seen'] holds a value of type set" in caught.value.full_message, caught.value.full_message
            env.reset()
            assert env.step(np.array([1, 1]))[4]["t"].tolist() == [1, 1]
        finally:
            env.close()


# The one line a user sees when an environment's space cannot travel: the id as made, the space (a vector
# environment's batched one) and the class that has no space dict.
SPACE_LINE = re.compile(
    r"kestrix: could not make (the vector environment )?'(value_envs:)?KxValues(Script)?TextSpace-v0' remotely: "
    r"its observation space Dict\('name': .*, 'pos': Box\(.*\)\) cannot be written as a space dict: "
    r"value_envs\.PackageText is none of Box, Discrete, MultiDiscrete, MultiBinary, Tuple and Dict, the spaces that "
    r"travel \(nested in one another\); it is made locally instead\.\n"
)


@over_paths(all_paths())
def test_a_space_that_cannot_travel_is_made_locally_with_one_line(server, capsys, path):
    """An environment whose observation space holds a space class of its package's own (none of the six a space dict
    writes) is made here on every row, stepping as locally, with one line naming the space and why; the same
    trainer then makes environments remotely as before. It used to fail every remote row with "Unsupported space
    type", under a hint to check the id and its arguments."""
    env_id = _id_for(path, TEXT_SPACE_MODULE_ID)
    local = _outcome(path, env_id)
    capsys.readouterr()
    with trainer(server, num_env_runners=2):
        made_here = _outcome(path, env_id)
        local_ids = set(gym_patch._global_local_ids)
        assert _run(path, _id_for(path, INFO_MODULE_ID))[1][0][1]["status"] == "step 1"
    out = capsys.readouterr().out
    assert made_here == local
    if path in CANNOT_HOLD_TEXTS:
        assert local[0] == "raised", local
    else:
        # A vector row batches the flag into a bool array: a NumPy bool_ here.
        assert {info["on_simulator"] for step in made_here[1:] for _, info in step} <= {False, ("bool", False)}
    assert local_ids == {env_id.rpartition(":")[2]}
    # The one line: no second one sending the user to check the id and its arguments.
    assert len(SPACE_LINE.findall(out)) == 1 and out.count("kestrix:") == 1, out


# Rows whose library cannot hold a Text space, locally either: Stable-Baselines3's DummyVecEnv (observation buffers
# of the space's shape) and RLlib (no default model for it). Made here, they raise what the local row raises.
CANNOT_HOLD_TEXTS = {"DummyVecEnv", "DummyVecEnv(EnvSpec.make)", "RLlib env runner"}


def _outcome(path, env_id, **kwargs):
    """_run's rows, or ("raised", the error's type and text) when the row raises."""
    try:
        return _run(path, env_id, **kwargs)
    except Exception as error:
        return ("raised", type(error).__name__, str(error))


# The one line a user sees when a make's argument cannot be sent: the id as made, the argument and its type.
ARGUMENT_LINE = re.compile(
    r"kestrix: could not make (the vector environment )?'(value_envs:)?KxValues(Script)?Configured-v0' remotely: "
    r"its argument cfg holds a value of type value_envs\.Settings that cannot be sent to a simulator \(give the make "
    r"data the environment builds it from: .*\); it is made locally instead\.\n"
)


@over_paths(all_paths())
def test_a_make_argument_that_cannot_be_sent_is_made_locally_with_one_line(server, capsys, path):
    """A make given an instance of the user's own class is made here on every row, stepping as locally with it, with
    one line naming the argument and its type; an environment made earlier on the same session steps on. It used to
    fail the request's packing on the gateway's loop, which ended the whole gym session ("Gym worker failed") while
    the console said that the environment was made locally."""
    env_id = _id_for(path, CONFIGURED_MODULE_ID)
    local = _outcome(path, env_id, cfg=Settings())
    capsys.readouterr()
    with trainer(server, num_env_runners=2):
        earlier = gym.make(INFO_ID)
        try:
            earlier.reset(seed=0)
            made_here = _outcome(path, env_id, cfg=Settings())
            assert earlier.step(0)[4]["status"] == "step 1"
        finally:
            earlier.close()
    out = capsys.readouterr().out
    assert made_here == local
    assert {info["cfg"] for step in local[1:] for _, info in step} <= {"Settings", ("str", "Settings")}, local
    assert {info["on_simulator"] for step in local[1:] for _, info in step} <= {False, ("bool", False)}, local
    assert len(ARGUMENT_LINE.findall(out)) == 1 and out.count("kestrix:") == 1, out


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"cfg": {"inner": [1, {2, 3}]}}, "its argument cfg['inner'][1] holds a value of type set that"),
        ({"cfg": {frozenset({1}): 1.0}}, "its argument cfg[frozenset({1})] (a key) holds a value of type frozenset"),
        ({"gain": 2.0, "hook": print}, "its argument hook holds a value of type builtin_function_or_method that"),
        ({"big": 2**70}, "its argument big holds a value of type int that cannot be sent to a simulator: an int of 71"),
        ({"a": b"x" * 600, "b": b"y" * 600}, "its argument a, b holds a value of type dict that cannot be sent to a"),
        ({"gain": 2.0, "shape": (2, np.float32(1.5)), "frame": np.zeros(3)}, None),
    ],
)
def test_an_unsendable_argument_is_named_where_it_is(monkeypatch, kwargs, named):
    """The refused value is named by its place inside the argument, with its type and the codec's reason beyond the
    type (arguments past the size a message may carry only together are named together); arguments the codec
    carries (tuples, NumPy arrays and scalars) are not refused."""
    from kestrix._internal import codec

    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 1000)
    found = gym_patch._unsendable_argument(kwargs)
    assert (found is None) if named is None else (named in found), found


@pytest.fixture(scope="module")
def small_limits():
    """A local server and a simulator whose codec carries messages of at most 256 KiB and 4096 objects, as the
    trainer's (this process's) does meanwhile: a space's bounds as lists would pass neither."""
    from kestrix._internal import codec

    limits = {"MAX_UNPACKED_SIZE": 256 * 1024, "MAX_UNPACKED_OBJECTS": 4096}
    prelude = "import kestrix._internal.codec as c\n" + "".join(f"c.{k} = {v}\n" for k, v in limits.items())
    kept = {name: getattr(codec, name) for name in limits}
    for name, value in limits.items():
        setattr(codec, name, value)
    try:
        with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "value_envs"}, prelude=prelude) as s:
            yield s
    finally:
        for name, value in kept.items():
            setattr(codec, name, value)


# The one line of a space larger than a message may carry: the id, the space, its size and the limit.
WIDE_LINE = re.compile(
    r"kestrix: could not make (the vector environment )?'(value_envs:)?KxValues(Script)?WideBox-v0' remotely: "
    r"its observation space Box\(.*\) cannot be written as a space dict: it packs to \d+ bytes, more than the 262144 "
    r"one message may carry \(MAX_UNPACKED_SIZE of kestrix\._internal\.codec, on the simulator and the trainer\); "
    r"it is made locally instead\.\n"
)


@over_paths(all_paths("RLlib env runner"))
@pytest.mark.parametrize("elements, remote", [(20_000, True), (200_000, False)])
def test_a_wide_box_space_travels_as_arrays_or_is_made_locally_with_one_line(
    small_limits, capsys, path, elements, remote
):
    """A Box whose bounds hold more elements than a message may hold objects is served, its bounds arriving equal
    (as lists they were refused, "more than the ... that a receiver builds"); one whose bounds take more bytes than a
    message may carry is made here, as a space the space dict cannot write is, with one line naming its size and the
    limit. (RLlib's row is left out: its default model for a Box of this size is the cost.)"""
    env_id = _id_for(path, WIDE_BOX_MODULE_ID)
    capsys.readouterr()
    with trainer(small_limits, num_env_runners=2):
        handle = open_path(path, env_id, n=2, elements=elements)
        try:
            space = handle.raw[0].observation_space if isinstance(handle.raw, list) else handle.raw.observation_space
            reset = handle.reset(seed=0)
            sides = {info["on_simulator"] for *_, info in handle.step([0, 1])}
        finally:
            handle.close()
    out = capsys.readouterr().out
    local = gym.spec(env_id.rpartition(":")[2]).make(elements=elements).observation_space
    assert space.shape[-1] == elements and np.array_equal(space.high.reshape(-1, elements)[0], local.high), space
    assert reset[0].shape == (elements,) and reset[0].dtype == np.uint8
    assert sides == {remote}
    assert len(WIDE_LINE.findall(out)) == (0 if remote else 1) and out.count("kestrix:") == (0 if remote else 1), out


# Rows whose library ends a child process whose environment raised, locally too (gymnasium's AsyncVectorEnv worker,
# Stable-Baselines3's SubprocVecEnv worker): the refusal reaches the child's console, and the vector env is done.
CHILD_ENDS_ON_ERROR = {"AsyncVectorEnv factories", "SubprocVecEnv", "SubprocVecEnv factories"}


@over_paths(all_paths())
def test_a_reset_or_step_value_that_cannot_be_sent_fails_only_its_call(server, capfd, path):
    """A reset's options or a step's action no simulator can be sent (a set) fails that call at once, naming the
    argument, the value's place and its type; nothing is sent, so the environment steps on without a reset, and so
    does one made earlier on the same session. It used to fail the request's packing on the gateway's loop, which
    ended the whole gym session ("Gym worker failed")."""
    with trainer(server, num_env_runners=2):
        earlier = gym.make(INFO_ID)
        try:
            earlier.reset(seed=0)
            handle = open_path(path, _id_for(path, INFO_MODULE_ID), n=2)
            try:
                handle.reset(seed=0)
                said = []
                for call, named in [
                    (lambda: handle.reset_options({"x": {1, 2}}), "argument options"),
                    (lambda: handle.step([{1, 2}, {1, 2}]), "argument action"),
                ]:
                    with pytest.raises(Exception) as caught, warnings.catch_warnings():
                        # gymnasium's AsyncVectorEnv logs its child's error (as warnings) before it raises it.
                        warnings.simplefilter("ignore")
                        call()
                    said.append((named, getattr(caught.value, "full_message", str(caught.value))))
                    if path in CHILD_ENDS_ON_ERROR:
                        break
                    assert handle.step([1, 0])[0][4]["status"] == "step 1", said
                    handle.reset(seed=0)
                assert earlier.step(0)[4]["status"] == "step 1"
            finally:
                with warnings.catch_warnings():
                    # A child that ended on the error leaves its call pending (gymnasium warns of it, as locally).
                    warnings.simplefilter("ignore")
                    handle.raw.close(terminate=True) if path == "AsyncVectorEnv factories" else handle.close()
        finally:
            earlier.close()
    console = capfd.readouterr().err
    for named, message in said:
        assert named in message or (path in CHILD_ENDS_ON_ERROR and named in console), (message, console[-2000:])
        assert "holds a value of type" in message + console and "cannot be sent to a simulator" in message + console
