"""An id resolves remotely as gymnasium's registry resolves it locally: an unversioned id is its latest version, a
misspelt one gets gymnasium's suggestion from this process's registry, an EnvSpec's additional wrappers wrap what was
made, an id registered with only a vector entry point is built by make_vec, and a remote environment's EnvSpec holds
the fields a local make leaves there. Each case runs locally, then remotely, in the same test, and the two must agree;
where the id cannot be served remotely it is made locally with one line naming why. An id a package registers on both
sides is made as this trainer registers it, never mixed with the simulator's registration. Live: this process as the
trainer, a simulator child that admits gymnasium's classic-control code (and two that hold module_envs' release 2),
the local server."""

import contextlib
import dataclasses
import importlib
import os
import sys
import traceback
import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs import registration
from gymnasium.envs.registration import WrapperSpec
from paths import PATHS, _make_env, all_paths, over_paths, rollout, sides_taken_out
from remote_kit import served, trainer

from kestrix._internal.learner import gym_patch

CARTPOLE = "gymnasium.envs.classic_control.cartpole:CartPoleEnv"
CARTPOLE_VECTOR = "gymnasium.envs.classic_control.cartpole:CartPoleVectorEnv"
CLIP = WrapperSpec("ClipReward", "gymnasium.wrappers.transform_reward:ClipReward", {"min_reward": 0, "max_reward": 0.5})
# Registered as a package registers its ids, before the trainer starts; forgotten after this module.
REGISTERED = {
    **{f"KxNs/KxEnv-v{v}": dict(entry_point=CARTPOLE, max_episode_steps=10 + v) for v in range(6)},
    "KxNs/KxLongName-v0": dict(entry_point=CARTPOLE),
    "KxOwnName-v0": dict(entry_point=CARTPOLE),
    "KxWrapped-v0": dict(entry_point=CARTPOLE, additional_wrappers=(CLIP,)),
    "KxVectorOnly-v0": dict(vector_entry_point=CARTPOLE_VECTOR, max_episode_steps=7),
    "KxBothEntries-v0": dict(entry_point=CARTPOLE, vector_entry_point=CARTPOLE_VECTOR, max_episode_steps=9),
}
MADE_HERE_LINE = "made locally: its vector entry point"


@pytest.fixture(scope="module", autouse=True)
def registered():
    for env_id, fields in REGISTERED.items():
        registration.register(env_id, **fields)
    yield
    for env_id in REGISTERED:
        gym.registry.pop(env_id, None)


@pytest.fixture(scope="module")
def server():
    with served(env={"KESTRIX_ALLOWED_ENTRY_POINTS": "gymnasium.envs.classic_control"}) as s:
        yield s


PROXIES = {"GroupedGymEnvWrapper", "RemoteVectorEnv", "GymWorker"}
# The wrappers gymnasium's make adds: a remote environment's proxy stands for them (they run on its simulator).
MAKES_OWN = {"TimeLimit", "OrderEnforcing", "PassiveEnvChecker"}


def _chain(env):
    """The class names of env and every environment under it (a vector environment's first sub-environment's)."""
    names = []
    for inner in [env, *getattr(env, "envs", [])[:1]]:
        while inner is not None:
            names.append(type(inner).__name__)
            inner = getattr(inner, "env", None)
    return names


def _remote(env):
    """Whether what the user got steps a remote environment (a proxy somewhere under its wrappers)."""
    return bool(set(_chain(env)) & PROXIES)


def _wrappers(env):
    """The user's and the EnvSpec's wrappers, outermost first, above the environment (or its proxy)."""
    names = _chain(env)
    cut = next((i for i, name in enumerate(names) if name in PROXIES), len(names) - 1)
    return [name for name in names[:cut] if name not in MAKES_OWN]


def _stepped(env):
    env.reset(seed=3)
    return [env.step(i % 2)[1:4] for i in range(4)]


def _made(make, vector=False):
    """What a make gives: its EnvSpec, its wrappers, its first steps (rewards through the wrappers), and whether it
    steps remotely; closed afterwards."""

    def case():
        env = make()
        try:
            if vector:
                env.reset(seed=3)
                steps = [tuple(map(list, env.step(np.array([i % 2] * env.num_envs))[1:4])) for i in range(4)]
                return {"spec": env.spec, "steps": steps, "remote": _remote(env)}
            return {"spec": env.spec, "wrappers": _wrappers(env), "steps": _stepped(env), "remote": _remote(env)}
        finally:
            env.close()

    return case


def _respec(make):
    """gym.make(env.spec) of a make that the user wrapped (gymnasium's test_make_with_env_spec)."""

    def make_again():
        first = gym.wrappers.ClipReward(make(), 0, 0.5)
        try:
            return gym.make(first.spec)
        finally:
            first.close()

    return _made(make_again)


def _vector_again():
    first = gym.make_vec("CartPole-v1", 2)
    try:
        return gym.make_vec(first.spec)
    finally:
        first.close()


# case -> (what it does, whether its remote run steps remotely)
CASES = {
    "gym.make(env.spec) of a wrapped make": (_respec(lambda: gym.make("CartPole-v1")), True),
    "gym.make(env.spec) of a wrapped make of a registered id": (_respec(lambda: gym.make("KxNs/KxEnv-v2")), True),
    "an id registered with additional wrappers": (_made(lambda: gym.make("KxWrapped-v0")), True),
    "its EnvSpec": (_made(lambda: gym.make(gym.spec("KxWrapped-v0"))), True),
    "an unversioned id: its latest version": (_made(lambda: gym.make("KxNs/KxEnv")), True),
    "an unversioned id of gymnasium's": (_made(lambda: gym.make("CartPole")), True),
    "make_vec of an unversioned id": (_made(lambda: gym.make_vec("KxNs/KxEnv", 2), vector=True), True),
    "disable_env_checker=True": (_made(lambda: gym.make("CartPole-v1", disable_env_checker=True)), True),
    "max_episode_steps=-1": (_made(lambda: gym.make("KxNs/KxEnv-v1", max_episode_steps=-1)), True),
    "make_vec's EnvSpec (vector entry point)": (_made(lambda: gym.make_vec("CartPole-v1", 2), vector=True), True),
    "make_vec(make_vec(id).spec)": (_made(_vector_again, vector=True), True),
    "make_vec(EnvSpec) 'sync' of a registered id": (
        _made(lambda: gym.make_vec(gym.spec("KxNs/KxEnv-v3"), 2, vectorization_mode="sync"), vector=True),
        True,
    ),
    "make_vec of an id with only a vector entry point": (
        _made(lambda: gym.make_vec("KxVectorOnly-v0", 2), vector=True),
        False,
    ),
    "make_vec of an id with a vector entry point of its own": (
        _made(lambda: gym.make_vec("KxBothEntries-v0", 2), vector=True),
        False,
    ),
    "make_vec 'sync' of that id": (
        _made(lambda: gym.make_vec("KxBothEntries-v0", 2, vectorization_mode="sync"), vector=True),
        True,
    ),
    "gym.make of that id": (_made(lambda: gym.make("KxBothEntries-v0")), True),
}


def _outcome(case):
    """The case's result, or the error it raised (its class and text)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = case()
        except Exception as e:  # noqa: BLE001  the error is the outcome compared
            result = {"error": (type(e).__name__, str(e))}
    result["warnings"] = sorted({str(w.message) for w in caught})
    return result


def _comparable(result):
    """A vector EnvSpec's `wrappers` kwarg and a make's entry point compare by what they name."""
    spec = result.get("spec")
    if spec is not None:
        result["spec"] = dataclasses.replace(spec, kwargs={k: repr(v) for k, v in spec.kwargs.items()})
    return result


@pytest.mark.parametrize("case", list(CASES))
def test_an_id_resolves_as_locally(server, capsys, case):
    """The remote run gives what the local run gives (EnvSpec, wrappers, steps, errors, gymnasium's warnings), on a
    remote environment where one can be served; an id that cannot be served is made locally with the one line."""
    run, served_remotely = CASES[case]
    local = _comparable(_outcome(run))
    with trainer(server, num_env_runners=1):
        remote = _comparable(_outcome(run))
    out = capsys.readouterr().out
    assert local.pop("remote", False) is False
    assert remote.pop("remote", None) is served_remotely, remote
    assert remote == local
    if served_remotely:
        assert "locally instead" not in out and MADE_HERE_LINE not in out, out
    else:
        assert out.count("kestrix:") <= 1 and "could not make" not in out, out


# gymnasium's test_env_suggestions, over the ways an id is made: the misspelt id, and the suggestion its error names.
SUGGESTIONS = {
    "KxNs/KxLongNam-v0": "KxLongName",
    "KxNs/KxLongNam": "KxLongName",
    "KxNs2/KxLongName-v0": "KxNs",
    "KxOwnNane-v0": "KxOwnName",
    "cartpole-v1": "CartPole",
    "KxNs/KxEnv-v9": None,  # a version this registry does not have
}
MAKES = {
    "gym.make": lambda env_id: gym.make(env_id),
    "gym.make_vec": lambda env_id: gym.make_vec(env_id, 2),
    "gym.make_vec sync": lambda env_id: gym.make_vec(env_id, 2, vectorization_mode="sync"),
    "DummyVecEnv": lambda env_id: _sb3().make_vec_env(env_id, n_envs=2),
    "SubprocVecEnv": lambda env_id: _sb3().make_vec_env(
        env_id, n_envs=2, vec_env_cls=_sb3().SubprocVecEnv, vec_env_kwargs={"start_method": "fork"}
    ),
    "SubprocVecEnv factories": lambda env_id: _sb3().SubprocVecEnv(
        [_make_env(env_id, i, {}) for i in range(2)], start_method="fork"
    ),
    "AsyncVectorEnv factories": lambda env_id: gym.vector.AsyncVectorEnv(
        [lambda: gym.make(env_id)] * 2, context="fork"
    ),
    "RLlib env runner": lambda env_id: PATHS["RLlib env runner"](env_id, 2, {}),
}
# A local SubprocVecEnv's or AsyncVectorEnv's child dies of the error, and its parent meets a closed pipe: the
# error the remote rows raise is the one gym.make raises.
LOCAL_TWIN = {
    "SubprocVecEnv": "gym.make",
    "SubprocVecEnv factories": "gym.make",
    "AsyncVectorEnv factories": "gym.make",
}


def _sb3():
    import types

    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return types.SimpleNamespace(make_vec_env=make_vec_env, SubprocVecEnv=SubprocVecEnv)


@pytest.mark.parametrize("path", list(MAKES))
@pytest.mark.parametrize("env_id", list(SUGGESTIONS))
def test_a_misspelt_id_gets_gymnasiums_suggestion_from_this_registry(server, capsys, env_id, path):
    """A name neither registry knows raises the error a local make raises, its suggestion from this process's
    registry (a namespace and names the simulator does not have), on every path; nothing is made locally."""
    with pytest.raises(gym.error.Error) as local:
        MAKES[LOCAL_TWIN.get(path, path)](env_id).close()
    with trainer(server, num_env_runners=1):
        with pytest.raises(gym.error.Error) as remote:
            MAKES[path](env_id).close()
    assert (type(remote.value).__name__, str(remote.value)) == (type(local.value).__name__, str(local.value))
    if SUGGESTIONS[env_id]:
        assert f"Did you mean: `{SUGGESTIONS[env_id]}`?" in str(remote.value)
    # Alone, as a local make raises it: no remote failure printed before it, no line quoting the simulator's lookup.
    shown = "".join(traceback.format_exception(remote.value))
    assert "During handling" not in shown and "The above exception" not in shown, shown
    out = capsys.readouterr().out
    assert "locally instead" not in out and "kestrix:" not in out, out


def test_a_vector_entry_point_registered_here_is_said_once(server, capsys):
    """make_vec of an id whose vector entry point only this process registered is made here, said once, naming the
    entry point; gym.make of the same id is still served remotely."""
    with trainer(server, num_env_runners=1):
        for _ in range(2):
            gym.make_vec("KxBothEntries-v0", 2).close()
        env = gym.make("KxBothEntries-v0")
        assert _remote(env)
        env.close()
    out = capsys.readouterr().out
    assert out.count(MADE_HERE_LINE) == 1 and f"({CARTPOLE_VECTOR})" in out, out


def _forked_subproc(env_id, n, kwargs):
    from paths import Sb3Vector

    return Sb3Vector(
        _sb3().make_vec_env(
            env_id,
            n_envs=n,
            env_kwargs=kwargs,
            vec_env_cls=_sb3().SubprocVecEnv,
            vec_env_kwargs={"start_method": "fork"},
        ),
        n,
    )


# A local SubprocVecEnv's forkserver children know only the ids their imports register: its twin forks them. The
# user's own factories run in such children remotely too, where an id registered only here is unknown, as locally.
LOCAL_TWINS = {"SubprocVecEnv": _forked_subproc}
# gymnasium's EnvSpec lookup (gym.spec) takes no unversioned id: these rows cannot make one, locally either.
BY_ENV_SPEC = {"gym.make(EnvSpec)", "EnvSpec.make", "DummyVecEnv(EnvSpec.make)"}
# id -> what its rollout shows: the registration's wrapper (rewards clipped to 0.5), the latest version's step limit.
ROLLED = {"KxWrapped-v0": "additional wrappers", "KxNs/KxEnv": "unversioned"}
# An RLlib env runner's remote vector environment has no single environment for the EnvSpec's wrappers to wrap.
REFUSED = {("RLlib env runner", "KxWrapped-v0"): r"additional_wrappers \(ClipReward\).*register_env"}


@pytest.mark.parametrize("env_id", list(ROLLED))
@over_paths(all_paths("SubprocVecEnv factories"))
def test_every_path_resolves_as_locally(server, capsys, env_id, path):
    """Every row makes the id as locally: the registration's additional wrappers around the remote environment
    (rewards clipped), an unversioned id as its latest version (its step limit of 15 truncates); the same rollout as
    the row's local twin, remotely, with no fallback line."""
    if env_id == "KxNs/KxEnv" and path in BY_ENV_SPEC:
        pytest.skip("gym.spec takes no unversioned id")
    actions = [[(t + i) % 2 for i in range(2)] for t in range(18)]

    def run(opener):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            handle = opener(env_id, 2, {})
            try:
                return rollout(handle, 5, actions)
            finally:
                handle.close()

    local = run(LOCAL_TWINS.get(path, PATHS[path]))
    with trainer(server, num_env_runners=1):
        if (path, env_id) in REFUSED:
            # Nothing to wrap on the trainer: refused, naming the wrappers and what to do instead.
            with pytest.raises(ValueError, match=REFUSED[path, env_id]):
                run(PATHS[path])
            return
        remote = run(PATHS[path])
    assert remote == local
    out = capsys.readouterr().out
    assert "locally instead" not in out and MADE_HERE_LINE not in out, out


# --- an id a package registers on both sides ----------------------------------------------------------------------
# module_envs stands for a user's package installed on the trainer and on the simulator: release 1 here, release 2
# there (KX_MODULE_RELEASE), whose KxModule/Wrapped-v0 is the same (with a reward wrapper of the registration's) and
# whose KxModule/Release-v0 has other default kwargs and a step limit. One simulator's operator imported it at the
# start; the other learns its ids from the import of the first make's entry point, which its allow-list admits.
HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_IDS = ("KxModuleEnv-v0", "KxModule/Wrapped-v0", "KxModule/Release-v0")
MODULE_SIMULATORS = {
    "registered at its start": dict(prelude="import module_envs\n"),
    "registered by the first make's import": dict(env={"KESTRIX_ALLOWED_ENTRY_POINTS": "module_envs"}),
}
# What the simulator's release 2 registers otherwise, as the fallback line names it.
OTHER_RELEASE = (
    "kwargs {'offset': 70.0} on the simulator, {} on the trainer; "
    "max_episode_steps 9 on the simulator, None on the trainer"
)


@pytest.fixture(scope="module")
def module_server():
    """module_server(name): the simulator of MODULE_SIMULATORS named, with its server, started at its first use."""
    with contextlib.ExitStack() as stack:
        started = {}

        def server(name):
            if name not in started:
                setup = MODULE_SIMULATORS[name]
                env = {"PYTHONPATH": HERE, "KX_MODULE_RELEASE": "2", "KX_ORIGIN_SIDE": "simulator"}
                env.update(setup.get("env", {}))
                started[name] = stack.enter_context(served(env=env, prelude=setup.get("prelude", "")))
            return started[name]

        yield server


@pytest.fixture
def module_envs_here():
    """module_envs imported here (release 1) before the trainer starts, as a script imports its package; its ids and
    the module forgotten afterwards."""
    for env_id in MODULE_IDS:
        gym.registry.pop(env_id, None)
    sys.modules.pop("module_envs", None)
    importlib.import_module("module_envs")
    yield
    for env_id in MODULE_IDS:
        gym.registry.pop(env_id, None)
    sys.modules.pop("module_envs", None)


def _module_rollout(opener, env_id):
    """Two sub-environments over 12 steps (past both step limits); the step infos' `on_simulator` taken out and
    returned beside the rollout (the set of values seen)."""
    actions = [[(t + i) % 3 != 0 for i in range(2)] for t in range(12)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        handle = opener(env_id, 2, {})
        try:
            rows = rollout(handle, 5, [[int(a) for a in step] for step in actions])
        finally:
            handle.close()
    return rows, sides_taken_out(rows)


# id -> whether the simulator serves it: its registration there is this trainer's (wrappers run once, here), or it
# differs (made here, with one line naming both).
MODULE_CASES = {"KxModule/Wrapped-v0": True, "KxModule/Release-v0": False}


@pytest.mark.parametrize("simulator", list(MODULE_SIMULATORS))
@pytest.mark.parametrize("env_id", list(MODULE_CASES))
@over_paths(all_paths("SubprocVecEnv factories"))
def test_a_package_registered_on_both_sides_is_made_as_this_trainer_registers_it(
    module_server, module_envs_here, capsys, simulator, env_id, path
):
    """An id the simulator registers too is made as this trainer's registration says on every make, the first and
    every later one: the registration's wrappers once (rewards 2.75, never 1.375); a registration of another release
    there is never mixed in (its kwargs and step limit), the id is made here with one line naming both."""
    if path == "RLlib env runner" and env_id == "KxModule/Wrapped-v0":
        pytest.skip("RLlib refuses an id with additional wrappers (test_every_path_resolves_as_locally)")
    if path == "SubprocVecEnv" and not MODULE_CASES[env_id]:
        pytest.skip("a SubprocVecEnv made here is the library's own: its forkserver children know no such id")
    local, _ = _module_rollout(LOCAL_TWINS.get(path, PATHS[path]), env_id)
    capsys.readouterr()
    with trainer(module_server(simulator), num_env_runners=1):
        remote, sides = _module_rollout(PATHS[path], env_id)
        made_here = set(gym_patch._global_local_ids)
    out = capsys.readouterr().out
    assert remote == local
    if MODULE_CASES[env_id]:
        assert sides == {1} and not made_here and "locally instead" not in out, out
    else:
        assert sides == {0} and made_here == {env_id}, (sides, made_here)
        assert out.count("locally instead") == 1 and f"the simulator registers '{env_id}' otherwise" in out, out
        assert OTHER_RELEASE in out, out
