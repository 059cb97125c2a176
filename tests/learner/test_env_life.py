"""A remote environment lives as a local one: it resets after close, answers the attributes of the wrappers gym.make
adds, refuses a write that would not reach it (its own attributes, its make's wrappers'), passes gymnasium's checker;
make_vec refuses what gymnasium refuses; a SubprocVecEnv reads the render_mode a local one reads, and one whose
factories name no id is served (or says why not). Live: this process as the trainer, a simulator child, the local
server; each case is run locally in the same test."""

import os
import pickle
import re

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs import registration
from paths import PATHS, GymVector, SingleEnvs, _plain, open_path, over_paths, rollout
from remote_kit import served, trainer
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
from support import eventually

from kestrix._internal.error_relay import VorelException

HERE = os.path.dirname(os.path.abspath(__file__))
# The rows of the paths table whose user holds each environment itself.
SINGLE_ROWS = ["gym.make", "gym.make(EnvSpec)", "EnvSpec.make", "registration.make"]
ACTIONS = [[t % 2, 1] for t in range(6)]
# CartPole's own, locally too.
INFINITE_BOX = "ignore:.*Box observation space (minimum|maximum) value is"
# check_env of gym.make's result says it is not its own unwrapped (its make's wrappers are around it), locally too.
WRAPPED_CHECKED = "ignore:.*is different from the unwrapped version"


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import this folder's fidelity_envs."""
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "fidelity_envs"}) as s:
        yield s


def live_subproc_sessions(server):
    return [s for s in server.pairing.sessions.live.values() if "/subproc-" in str(s.worker_id)]


# --- close, then reset ---------------------------------------------------------------------------------------------


def closed_and_reset(path):
    """A rollout, close, a rollout of the closed environments (their reset first), and two closes."""
    handle = open_path(path, "CartPole-v1")
    first = rollout(handle, 3, ACTIONS)
    handle.close()
    again = rollout(handle, 4, ACTIONS)
    handle.close()
    handle.close()
    return first, again


# The rows whose local twin resets after close (a SubprocVecEnv's and an AsyncVectorEnv's children end with it).
@over_paths(
    SINGLE_ROWS + ["make_vec", "make_vec sync", "SyncVectorEnv factories", "DummyVecEnv", "DummyVecEnv(EnvSpec.make)"]
)
def test_a_closed_environment_resets_and_steps_as_locally(server, path):
    """A reset after close makes the environment again on its env runner: the same observations, rewards and ends as
    locally (never the runner's missing-key error blamed on the environment), and closing twice is harmless."""
    local = closed_and_reset(path)
    with trainer(server, num_env_runners=1):
        remote = closed_and_reset(path)
        assert gym.make("CartPole-v1").reset(seed=0)[0].shape == (4,)
    assert remote == local


def test_a_step_after_close_says_the_environment_was_closed(server):
    """A closed environment cannot step where a local one would go on from its last state: the step raises saying
    it was closed (not blaming the environment), and a reset makes it serve again."""
    with trainer(server, num_env_runners=1):
        env = gym.make("CartPole-v1")
        env.reset(seed=0)
        env.close()
        with pytest.raises(VorelException) as caught:
            env.step(0)
        assert "was closed" in caught.value.full_message and "KeyError" not in caught.value.full_message
        # What the user reads first points at the close and the reset, not at the actions.
        assert caught.value.__notes__[1].startswith("The environment was closed: close() ended it on its env runner. ")
        assert "Call reset() to make it there again" in caught.value.__notes__[1]
        assert "Check the actions" not in caught.value.full_message
        assert env.reset(seed=0)[0].shape == (4,) and env.step(0)[0].shape == (4,)
        env.close()


@pytest.mark.filterwarnings(INFINITE_BOX)
def test_environments_kept_unwrapped_serve_on_after_a_wrapper_closed_them(server):
    """gymnasium's own test suite keeps spec.make(...).unwrapped of its ids in a module-level list; one test closes
    each through a PassiveEnvChecker around it, a later one resets and steps it. Remote as locally: they serve on."""

    def run():
        envs = [gym.spec(env_id).make(disable_env_checker=True).unwrapped for env_id in ("CartPole-v1", "Acrobot-v1")]
        for env in envs:
            checker = gym.wrappers.PassiveEnvChecker(env)
            checker.reset(seed=0)
            checker.step(0)
            checker.close()
        out = [(env.reset(seed=1)[0].tolist(), env.step(1)[0].tolist()) for env in envs]
        for env in envs:
            env.close()
        return out

    local = run()
    with trainer(server, num_env_runners=1):
        assert run() == local


# --- gym.make's wrappers and metadata ------------------------------------------------------------------------------

WRAPPER_ATTRS = [
    "_max_episode_steps",
    "_elapsed_steps",
    "_has_reset",
    "has_reset",
    "_disable_render_order_enforcing",
    "checked_reset",
    "checked_step",
    "checked_render",
    "close_called",
]
ABSENT = "absent"


def wrapper_attrs(env):
    out = {}
    for name in WRAPPER_ATTRS:
        try:
            out[name] = env.get_wrapper_attr(name)
        except AttributeError:
            out[name] = ABSENT
    return out


def wrapper_life(path, make_kwargs):
    """The wrappers' attributes after the make, a reset, two steps and a close; and _max_episode_steps read directly."""
    env = open_path(path, "CartPole-v1", n=1, **make_kwargs).raw[0]
    seen = [wrapper_attrs(env)]
    env.reset(seed=0)
    seen.append(wrapper_attrs(env))
    env.step(0)
    env.step(1)
    seen.append(wrapper_attrs(env))
    direct = getattr(env, "_max_episode_steps", ABSENT)
    env.close()
    seen.append(wrapper_attrs(env))
    return seen, direct


@over_paths(SINGLE_ROWS)
@pytest.mark.parametrize(
    "make_kwargs",
    [{}, {"max_episode_steps": 3}, {"disable_env_checker": True}, {"max_episode_steps": -1}],
    ids=["spec", "limit", "no checker", "no limit"],
)
def test_the_attributes_of_make_s_wrappers_answer_as_locally(server, path, make_kwargs):
    """TimeLimit's, OrderEnforcing's and PassiveEnvChecker's attributes, through get_wrapper_attr and
    _max_episode_steps directly, hold the values they hold locally through a make, a reset, steps and a close."""
    local = wrapper_life(path, make_kwargs)
    with trainer(server, num_env_runners=1):
        remote = wrapper_life(path, make_kwargs)
    assert remote == local


def vector_wrapper_attrs(path):
    """What a vector environment's children answer for the wrappers' attributes, after a reset and two steps."""
    handle = open_path(path, "CartPole-v1", n=2, max_episode_steps=7)
    try:
        handle.reset(seed=0)
        handle.step([0, 1])
        handle.step([1, 1])
        return {
            name: list(handle.raw.get_attr(name))
            for name in ["_max_episode_steps", "_elapsed_steps", "_has_reset", "checked_step"]
        }
    finally:
        handle.close()


@over_paths(["AsyncVectorEnv factories", "SubprocVecEnv", "SubprocVecEnv factories"])
def test_vector_children_answer_make_s_wrapper_attributes_as_locally(server, path):
    """get_attr of the wrappers' attributes through a vector environment whose children make remote environments."""
    local = vector_wrapper_attrs(path)
    with trainer(server, num_env_runners=1):
        remote = vector_wrapper_attrs(path)
    assert remote == local


@pytest.mark.filterwarnings(INFINITE_BOX)
@pytest.mark.filterwarnings(WRAPPED_CHECKED)
@pytest.mark.filterwarnings("ignore:.*we recommend using a symmetric and normalized space")  # Pendulum's, locally too
@pytest.mark.parametrize("env_id", ["CartPole-v1", "MountainCar-v0", "Pendulum-v1"])
def test_gymnasiums_checker_passes_with_the_environments_metadata(server, env_id):
    """check_env, render check included, passes on gym.make's result and its unwrapped, by every name of make: the
    metadata is the environment's own (render_fps) but declares no render mode, since render() is not served."""
    from gymnasium.utils.env_checker import check_env

    local = registration.make(env_id).metadata
    with trainer(server, num_env_runners=1):
        for path in SINGLE_ROWS:
            env = open_path(path, env_id, n=1).raw[0]
            check_env(env.unwrapped)
            check_env(env)
            assert env.metadata["render_fps"] == local["render_fps"] and env.metadata["render_modes"] == []
            env.close()


# --- make_vec's refusals ---------------------------------------------------------------------------------------------


def _unchanged(env):
    return env


@pytest.mark.parametrize(
    "kwargs",
    [{"wrappers": [_unchanged]}, {"vector_kwargs": {"max_episode_steps": 9}}],
    ids=["wrappers", "vector_kwargs"],
)
def test_make_vec_with_the_mode_unset_refuses_what_gymnasium_refuses(server, kwargs):
    """An id with a vector entry point, the mode unset: gymnasium takes that mode and refuses wrappers and
    vector_kwargs with its own error; the remote make_vec raises that same error."""
    with pytest.raises(gym.error.Error) as local:
        gym.make_vec("CartPole-v1", num_envs=2, **kwargs)
    with trainer(server, num_env_runners=1):
        with pytest.raises(gym.error.Error) as remote:
            gym.make_vec("CartPole-v1", num_envs=2, **kwargs)
        assert gym.make_vec("CartPole-v1", num_envs=2).reset(seed=0)[0].shape == (2, 4)
    assert (type(remote.value), str(remote.value)) == (type(local.value), str(local.value))


# --- SubprocVecEnv ----------------------------------------------------------------------------------------------------


def vec_render_modes(env_id, env_kwargs, vec_env_cls, console):
    """The render_mode make_vec_env's vector environment and its environments read, its first observations, and
    whether the console said anything of a make that failed."""
    vec_env_kwargs = {"start_method": "fork"} if vec_env_cls is SubprocVecEnv else None
    console.readouterr()
    venv = make_vec_env(
        env_id, n_envs=2, seed=0, env_kwargs=env_kwargs, vec_env_cls=vec_env_cls, vec_env_kwargs=vec_env_kwargs
    )
    try:
        first = venv.reset().tolist()
        return venv.render_mode, venv.get_attr("render_mode"), first, "creation failed" in str(console.readouterr())
    finally:
        venv.close()


@pytest.mark.filterwarnings("ignore:.*initialised with render_mode='rgb_array' that is not in")  # gymnasium's, locally
@pytest.mark.parametrize("vec_env_cls", [SubprocVecEnv, DummyVecEnv], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize(
    "env_id, env_kwargs",
    [("CartPole-v1", {}), ("CartPole-v1", {"render_mode": "rgb_array"}), ("KxCountLife-v0", {"scale": 2.0})],
    ids=["default", "named", "constructor refuses render_mode"],
)
def test_make_vec_env_reads_the_render_mode_a_local_one_reads(
    server, forget_ids, capfd, env_id, env_kwargs, vec_env_cls
):
    """make_vec_env makes an id with render_mode rgb_array unless told otherwise, and again without it when the
    constructor refuses the keyword: a remote SubprocVecEnv's children and DummyVecEnv's makes do the same, silently
    as locally (the refused first make printed a failure line per environment), and read the same render_mode."""
    forget_ids.append("KxCountLife-v0")
    registration.register("KxCountLife-v0", entry_point="fidelity_envs:CountEnv")
    local = vec_render_modes(env_id, env_kwargs, vec_env_cls, capfd)
    gym.registry.pop("KxCountLife-v0")
    with trainer(server, num_env_runners=2):
        gym.register("KxCountLife-v0", entry_point="fidelity_envs:CountEnv")
        remote = vec_render_modes(env_id, env_kwargs, vec_env_cls, capfd)
    assert remote == local and not local[3]


ZOO_SPEC = gym.spec("CartPole-v1")
# What the line of a SubprocVecEnv whose environments are made locally says.
MADE_LOCALLY = "environments are made locally, in its subprocesses"


def zoo_make_env(**kwargs):
    """RL Baselines3 Zoo's environment callable: its id's EnvSpec made, no id in make_vec_env's factory."""
    return ZOO_SPEC.make(**kwargs)


def local_class(**kwargs):
    """A factory that makes a local class, no gym.make at all."""
    from gymnasium.envs.classic_control import CartPoleEnv

    return CartPoleEnv(**kwargs)


def subproc_run(factory, start_method, n_envs=2):
    venv = make_vec_env(
        factory, n_envs=n_envs, seed=3, vec_env_cls=SubprocVecEnv, vec_env_kwargs={"start_method": start_method}
    )
    try:
        served = "_kxr_session" in vars(venv)
        steps = [venv.reset().tolist()] + [venv.step(np.array(a[:1] * n_envs))[0].tolist() for a in ACTIONS]
        return served, steps
    finally:
        venv.close()


@pytest.mark.parametrize("start_method", ["forkserver", "fork"])
def test_subproc_factories_that_hold_no_id_are_served(server, capsys, start_method):
    """make_vec_env over RL Baselines3 Zoo's callable (its factories hold no id text): each child's spec.make() is a
    worker environment on its own env runner, stepping as locally; no made-locally line; closing ends the session."""
    _, local = subproc_run(zoo_make_env, start_method)
    with trainer(server, num_env_runners=1):
        served, remote = subproc_run(zoo_make_env, start_method)
        assert served
        eventually(lambda: not live_subproc_sessions(server))
    assert remote == local
    assert MADE_LOCALLY not in capsys.readouterr().out


@pytest.mark.parametrize(
    "factory, n_envs, why",
    [
        (local_class, 2, "its factories made no remote environment (no gym.make of an id a simulator serves)."),
        (zoo_make_env, 5, "they could not be served remotely (this SubprocVecEnv has 5 environments"),
    ],
    ids=["no remote make", "more children than runners"],
)
def test_subproc_factories_not_served_say_so_once(server, capsys, factory, n_envs, why):
    """Factories that make a local class, or more children than the session grants env runners: no session is left
    open, the environments are the library's own, as locally, and one line says that they are made locally and why."""
    _, local = subproc_run(factory, "forkserver", n_envs)
    with trainer(server, num_env_runners=1):
        served, remote = subproc_run(factory, "forkserver", n_envs)
        assert not served
        eventually(lambda: not live_subproc_sessions(server))
        served_again = make_vec_env("CartPole-v1", n_envs=2, vec_env_cls=SubprocVecEnv)
        try:
            assert "_kxr_session" in vars(served_again) and served_again.reset().shape == (2, 4)
        finally:
            served_again.close()
    assert remote == local
    [line] = [line for line in capsys.readouterr().out.splitlines() if MADE_LOCALLY in line]
    assert line.startswith(f"kestrix: this SubprocVecEnv's {n_envs} {MADE_LOCALLY}: {why}"), line


# --- a step limit written after the make -----------------------------------------------------------------------------

# Pendulum never terminates: only a step limit ends its episodes.
PENDULUM_STEPS = [[[0.0]]] * 7
WRITTEN_LIMIT = 5


def _set_attr(handle):
    handle.raw.set_attr("_max_episode_steps", WRITTEN_LIMIT)


def _env_method(handle):
    handle.raw.env_method("set_wrapper_attr", "_max_episode_steps", WRITTEN_LIMIT)


def _set_wrapper_attr(handle):
    handle.raw[0].set_wrapper_attr("_max_episode_steps", WRITTEN_LIMIT)


def _assign(handle):
    handle.raw[0]._max_episode_steps = WRITTEN_LIMIT


def truncations_after_a_limit_write(path, write):
    """Which of seven steps after a step-limit write truncate (the write's AttributeError raised as is)."""
    handle = open_path(path, "Pendulum-v1", n=1)
    try:
        write(handle)
        handle.reset(seed=0)
        return [handle.step(actions)[0][3] for actions in PENDULUM_STEPS]
    finally:
        handle.close()


@pytest.mark.filterwarnings("ignore:.*we recommend using a symmetric and normalized space")  # Pendulum's, locally too
@pytest.mark.filterwarnings("ignore:.*ERROR: ")  # AsyncVectorEnv's logger on a child's error, locally too
@pytest.mark.parametrize(
    "path, write, reaches",
    [
        ("gym.make", _set_wrapper_attr, True),
        ("gym.make", _assign, True),
        ("EnvSpec.make", _set_wrapper_attr, True),
        ("SyncVectorEnv factories", _set_attr, True),
        ("AsyncVectorEnv factories", _set_attr, True),
        ("SubprocVecEnv factories", _set_attr, True),
        ("DummyVecEnv", _env_method, True),
        # make_vec_env's Monitor takes a set_attr itself, locally too: the TimeLimit under it never sees it.
        ("DummyVecEnv", _set_attr, False),
        ("SubprocVecEnv", _set_attr, False),
    ],
)
def test_a_step_limit_written_after_the_make_is_refused_where_it_would_be_ignored(server, path, write, reaches):
    """A write of _max_episode_steps that reaches make's TimeLimit locally (truncating at step 5) is refused remotely,
    naming gym.make's max_episode_steps, since the TimeLimit runs on the simulator: never accepted and ignored. One
    that a wrapper of the user's takes, locally as remotely, changes nothing on either side."""
    local = truncations_after_a_limit_write(path, write)
    assert local == ([False] * 4 + [True, False, False] if reaches else [False] * 7)
    with trainer(server, num_env_runners=1):
        if not reaches:
            assert truncations_after_a_limit_write(path, write) == local
            return
        with pytest.raises(Exception) as refused:
            truncations_after_a_limit_write(path, write)
        assert "gym.make(id, max_episode_steps=N)" in str(refused.value)
        assert "_max_episode_steps of a remote environment cannot be changed" in str(refused.value)
        env = gym.make("Pendulum-v1", max_episode_steps=WRITTEN_LIMIT)
        env.reset(seed=0)
        assert [env.step([0.0])[3] for _ in range(5)] == [False] * 4 + [True]
        env.close()


def test_every_attribute_of_make_s_wrappers_is_refused_a_write_and_keeps_its_value(server):
    """TimeLimit's, OrderEnforcing's and PassiveEnvChecker's attributes (the step limit among them) read as locally
    but refuse a write, which their wrappers on the simulator would never see; the proxy's other attributes, and a
    step limit on a make that added no TimeLimit (as locally, where it lands on a wrapper that ignores it), take it."""
    written = [name for name in WRAPPER_ATTRS if not name.startswith("has_")]
    with trainer(server, num_env_runners=1):
        env = gym.make("CartPole-v1")
        env.reset(seed=0)
        before = wrapper_attrs(env)
        for name in written:
            with pytest.raises(AttributeError, match=f"^{name} of a remote environment cannot be changed after"):
                setattr(env, name, 3)
            with pytest.raises(AttributeError, match="gym.make\\(id, max_episode_steps=N\\)"):
                env.set_wrapper_attr(name, 3)
        assert wrapper_attrs(env) == before
        env.close()


def wrapper_names_written_without_their_wrappers():
    """A make that adds no TimeLimit and no checker takes their attributes' names as any other wrapper would: two
    step-limit writes, an elapsed count and a checker flag, each read back after a reset and a step (nothing on the
    make's side reads or moves them)."""
    env = gym.make("CartPole-v1", max_episode_steps=-1, disable_env_checker=True)
    env._max_episode_steps = 3
    env.set_wrapper_attr("_max_episode_steps", 4)
    env.set_wrapper_attr("_elapsed_steps", 7)
    env.checked_step = "mine"
    env.reset(seed=0)
    env.step(0)
    seen = [env._max_episode_steps, env.get_wrapper_attr("_elapsed_steps"), env.checked_step]
    env.close()
    return seen


def test_wrapper_names_written_on_a_make_without_those_wrappers_are_kept_as_locally(server):
    """The attributes of a wrapper the make did not add are the caller's: taken on every write (not refused on the
    second), and neither a reset nor a step overwrites them."""
    local = wrapper_names_written_without_their_wrappers()
    with trainer(server, num_env_runners=1):
        assert wrapper_names_written_without_their_wrappers() == local == [4, 7, "mine"]


# --- what the proxy says of what it does not serve ---------------------------------------------------------------------

NOT_REACHABLE = "a remote environment's own attributes and methods (those of its class, which runs on the simulator)"


def test_the_environments_own_attributes_and_pickling_are_refused_saying_why(server, forget_ids):
    """env.unwrapped.scale (a driving simulator's configure/config alike) reads locally; remotely it is an
    AttributeError saying the environment's own attributes are not reachable and naming gym.make's arguments, while
    getattr with a default and hasattr answer as for any missing attribute. pickle.dumps(env) is a TypeError saying a
    remote environment cannot be pickled and why, not pickle's own words about an object deep in its connection."""
    forget_ids.append("KxCountLife-v0")
    gym.register("KxCountLife-v0", entry_point="fidelity_envs:CountEnv")
    local = gym.make("KxCountLife-v0", scale=2.0)
    assert local.unwrapped.scale == 2.0
    with trainer(server, num_env_runners=1):
        env = gym.make("KxCountLife-v0", scale=2.0)
        for name in ["scale", "configure"]:
            with pytest.raises(AttributeError) as refused:
                getattr(env.unwrapped, name)
            text = str(refused.value)
            assert text.startswith(f"'GroupedGymEnvWrapper' object has no attribute '{name}': {NOT_REACHABLE}"), text
            assert "the arguments given to gym.make (gym.make(id, config=...)" in text and refused.value.name == name
            assert getattr(env.unwrapped, name, "default") == "default" and not hasattr(env, name)
        with pytest.raises(TypeError) as unpicklable:
            pickle.dumps(env)
        text = str(unpicklable.value)
        assert text.startswith("a remote environment (environment ") and "on env runner slot" in text
        assert "cannot be pickled: it holds its own connection to its env runner" in text
        assert env.reset(seed=0)[0].tolist() == local.reset(seed=0)[0].tolist()
        env.close()


# --- the environment's own attributes written ---------------------------------------------------------------------

# Pendulum's step reads its gravity, self.g, at every step: a write that reaches it changes the motion.
GRAVITY = 20.0
SWINGS = [[[0.5]]] * 4
# What every refusal of a write that would not reach the environment says.
NOT_REACHED = "which this write does not reach"
TO_THE_MAKE = "constructor when it takes that argument"


class Scaled(gym.Wrapper):
    """A wrapper of the user's own, running on the trainer: its scale, read at every step, is its own attribute."""

    def __init__(self, env):
        super().__init__(env)
        self.scale = 1.0

    def step(self, action):
        obs, reward, terminated, truncated, info = self.env.step(action)
        return obs, reward * self.scale, terminated, truncated, info


def _open_scaled(env_id, n, kwargs):
    return SingleEnvs([Scaled(gym.make(env_id, **kwargs)) for _ in range(n)], n)


def _open_scaled_sync(env_id, n, kwargs):
    return GymVector(gym.vector.SyncVectorEnv([lambda: Scaled(gym.make(env_id, **kwargs))] * n), n)


# Rows of the user's own wrappers around remote makes, beside the paths table's.
OWN_WRAPPER_ROWS = {"Scaled(gym.make)": _open_scaled, "SyncVectorEnv(Scaled)": _open_scaled_sync}


def _unwrapped_g(handle):
    handle.raw[0].unwrapped.g = GRAVITY


def _set_wrapper_attr_g(handle):
    handle.raw[0].set_wrapper_attr("g", GRAVITY)


def _set_attr_g(handle):
    handle.raw.set_attr("g", GRAVITY)


def _env_method_g(handle):
    handle.raw.env_method("set_wrapper_attr", "g", GRAVITY)


def _set_wrapper_attr_scale(handle):
    handle.raw[0].set_wrapper_attr("scale", 3.0)


def _assign_scale(handle):
    handle.raw[0].scale = 3.0


def _set_attr_scale(handle):
    handle.raw.set_attr("scale", 3.0)


def swings_after_a_write(path, write):
    """Pendulum's observations and rewards over four steps after a reset and `write` (None: no write); a refused
    write's error raised as is."""
    handle = {**PATHS, **OWN_WRAPPER_ROWS}[path]("Pendulum-v1", 1, {})
    try:
        if write is not None:
            write(handle)
        handle.reset(seed=0)
        return [[_plain(result[:2]) for result in handle.step(actions)] for actions in SWINGS]
    finally:
        handle.close()


@pytest.mark.filterwarnings("ignore:.*we recommend using a symmetric and normalized space")  # Pendulum's, locally too
@pytest.mark.filterwarnings("ignore:.*ERROR: ")  # AsyncVectorEnv's logger on a child's error, locally too
@pytest.mark.parametrize(
    "path, write, changes_locally, refused",
    [
        ("gym.make", _unwrapped_g, True, True),
        ("gym.make", _set_wrapper_attr_g, True, True),
        ("gym.make(EnvSpec)", _unwrapped_g, True, True),
        ("EnvSpec.make", _set_wrapper_attr_g, True, True),
        ("make_vec", _set_attr_g, True, True),
        ("make_vec sync", _set_attr_g, True, True),
        # CleanRL's wrapper asks the environment under it whether it holds g.
        ("SyncVectorEnv factories", _set_attr_g, True, True),
        ("AsyncVectorEnv factories", _set_attr_g, True, True),
        ("DummyVecEnv", _env_method_g, True, True),
        ("SubprocVecEnv", _env_method_g, True, True),
        # Stable-Baselines3 sets it on the factory's outermost env: gym.make's TimeLimit locally, changing nothing.
        ("SubprocVecEnv factories", _set_attr_g, False, True),
        # make_vec_env's Monitor takes it, locally as remotely.
        ("DummyVecEnv", _set_attr_g, False, False),
        ("Scaled(gym.make)", _set_wrapper_attr_scale, True, False),
        ("Scaled(gym.make)", _assign_scale, True, False),
        ("SyncVectorEnv(Scaled)", _set_attr_scale, True, False),
    ],
)
def test_a_write_reaches_the_environment_as_locally_or_is_refused(server, path, write, changes_locally, refused):
    """env.unwrapped.g = 20 (how dynamics are randomised between episodes), set_wrapper_attr, a vector environment's
    set_attr or env_method: where the write lands on the environment on the simulator, it is refused, naming the make's
    arguments, never accepted, read back and ignored. Writes to the user's own wrappers, and those a wrapper on the
    trainer takes, act as locally."""
    local = swings_after_a_write(path, write)
    assert (local != swings_after_a_write(path, None)) == changes_locally
    with trainer(server, num_env_runners=1):
        if not refused:
            assert swings_after_a_write(path, write) == local
            return
        with pytest.raises(Exception) as caught:
            swings_after_a_write(path, write)
        assert NOT_REACHED in str(caught.value) and TO_THE_MAKE in str(caught.value), str(caught.value)


def test_the_proxy_takes_writes_to_what_it_holds_and_refuses_the_environment_s(server):
    """The proxy's own attributes (spec, metadata, and np_random, which it follows the environment's generator
    with) take writes as locally; a name it does not hold (the environment's own, or a new one) is refused, and
    reading such a name afterwards still says it stays on the simulator."""
    with trainer(server, num_env_runners=1):
        env = gym.make("CartPole-v1")
        env.metadata = {**env.metadata, "mine": 1}
        env.unwrapped.spec = gym.spec("CartPole-v1")
        assert env.metadata["mine"] == 1 and env.spec == gym.spec("CartPole-v1")
        for name in ["force_mag", "my_note"]:
            with pytest.raises(AttributeError, match=f"^{name} of a remote environment cannot be written") as caught:
                setattr(env.unwrapped, name, 30.0)
            assert caught.value.name == name and not hasattr(env, name)
            # A value of the caller's own (a new name, most often) belongs on a wrapper: that remedy comes first.
            said = str(caught.value)
            assert said.index("on a gym.Wrapper of yours") < said.index(f"gym.make(id, {name}=...)"), said
            with pytest.raises(AttributeError, match=re.escape(NOT_REACHABLE)):
                getattr(env, name)
        env.np_random = written = np.random.default_rng(1)
        assert env.np_random is written and env.np_random_seed == -1
        # Under a wrapper of the user's: a name only the environment could hold is refused, not put on the wrapper;
        # the wrapper's own attributes take the write.
        wrapped = gym.wrappers.RecordEpisodeStatistics(env)
        with pytest.raises(AttributeError, match="^force_mag of a remote environment cannot be written"):
            wrapped.set_wrapper_attr("force_mag", 30.0)
        assert "force_mag" not in vars(wrapped)
        wrapped.my_note = 1
        assert wrapped.set_wrapper_attr("my_note", 2) and wrapped.get_wrapper_attr("my_note") == 2
        env.close()


def vector_served_whole(env_id):
    """What make_vec with the mode unset answers of its sub-environments: whether it has get_attr, set_attr and
    call, and (when it has them) their spec and spaces through get_attr and call."""
    env = gym.make_vec(env_id, num_envs=2)
    try:
        methods = [hasattr(env, name) for name in ["get_attr", "set_attr", "call"]]
        if not all(methods):
            return methods, None
        return methods, [env.get_attr(name) for name in ["spec", "observation_space", "action_space"]] + [
            env.call("spec"),
            env.get_attr("render_mode"),
        ]
    finally:
        env.close()


@pytest.mark.filterwarnings(INFINITE_BOX)
@pytest.mark.filterwarnings("ignore:.*we recommend using a symmetric and normalized space")  # Pendulum's, locally too
def test_make_vec_served_whole_answers_get_attr_set_attr_and_call_where_a_local_one_has_them(server):
    """An id without a vector entry point (Pendulum) is a SyncVectorEnv locally, with get_attr, set_attr and call: the
    remote one answers what the trainer holds of its sub-environments as locally and refuses the rest, saying where it
    stays and what to do; an id with one (CartPole) has none of the three, locally as remotely."""
    local = [vector_served_whole(env_id) for env_id in ["Pendulum-v1", "CartPole-v1"]]
    with trainer(server, num_env_runners=1):
        assert [vector_served_whole(env_id) for env_id in ["Pendulum-v1", "CartPole-v1"]] == local
        env = gym.make_vec("Pendulum-v1", num_envs=2)
        try:
            with pytest.raises(AttributeError, match="^'g' of the sub-environments .* stays on the simulator"):
                env.get_attr("g")
            with pytest.raises(AttributeError, match="^call\\('get_wrapper_attr'\\) .* methods run on the simulator"):
                env.call("get_wrapper_attr", "g")
            with pytest.raises(AttributeError, match=f"^set_attr\\('g'\\) .* {NOT_REACHED}"):
                env.set_attr("g", GRAVITY)
        finally:
            env.close()
