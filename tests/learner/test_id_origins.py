"""An id is served however it came to be: built into gymnasium, registered by the script after kestrix started
(``gym.register``, gymnasium's ``registration.register``), by a package imported before it started, or named as
``module:Id``. Every row of the paths table runs each such id remotely and steps as its local twin (its registered
kwargs and step limit in force); an id no simulator may make (its code not admitted by the operator, or without an
importable name) is made locally with the one line. Live: this process as the trainer, a simulator child that admits
``origin_walk`` and ``origin_late`` and nothing else, the local server."""

import importlib
import os
import sys

import gymnasium as gym
import pytest
from gymnasium.envs import registration
from origin_walk import OriginEnv
from paths import PATHS, Sb3Vector, all_paths, over_paths, rollout, sides_taken_out
from remote_kit import served, trainer

from kestrix._internal.learner import gym_patch

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = "origin_walk:OriginEnv"
FIELDS = dict(max_episode_steps=5, kwargs={"scale": 2.0})
FALLBACK = "it is made locally instead."


@pytest.fixture(scope="module", autouse=True)
def registered_before_start():
    """origin_envs imported before any trainer starts, as training scripts import such packages, and an id registered
    then whose entry point no simulator can import; all of them forgotten after this module's tests."""
    importlib.import_module("origin_envs")
    registration.register("KxOrigin/Lambda-v0", entry_point=lambda **kwargs: OriginEnv(**kwargs), max_episode_steps=3)
    yield
    for env_id in ("KxOrigin/Module-v0", "KxOrigin/Refused-v0", "KxOrigin/Lambda-v0", "KxOrigin/Late-v0"):
        gym.registry.pop(env_id, None)
    for module in ("origin_envs", "origin_late.ids"):
        sys.modules.pop(module, None)


@pytest.fixture(scope="module")
def server():
    """A simulator that admits the code of origin_walk and origin_late and no other (gymnasium's own neither)."""
    env = {"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "origin_walk,origin_late", "KX_ORIGIN_SIDE": "simulator"}
    with served(env=env) as s:
        yield s


# origin -> (id, the script's registration of it, run after the trainer started (None: it has none))
ORIGINS = {
    "built in": ("CartPole-v1", None),
    "gym.register after start": ("KxOrigin/Hooked-v0", lambda env_id: gym.register(env_id, ENTRY, **FIELDS)),
    "package imported before start": ("KxOrigin/Module-v0", None),
    "registration.register after start": (
        "KxOrigin/Registered-v0",
        lambda env_id: registration.register(env_id, ENTRY, **FIELDS),
    ),
    "module:Id": ("origin_late.ids:KxOrigin/Late-v0", None),
}


# gymnasium's EnvSpec lookup takes no "module:Id": these rows cannot make one, locally either.
NO_MODULE_ID = {"gym.make(EnvSpec)", "EnvSpec.make", "DummyVecEnv(EnvSpec.make)"}


def _forked_subproc(env_id, n, kwargs):
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return Sb3Vector(
        make_vec_env(
            env_id, n_envs=n, env_kwargs=kwargs, vec_env_cls=SubprocVecEnv, vec_env_kwargs={"start_method": "fork"}
        ),
        n,
    )


# A local SubprocVecEnv's children (forkserver) know only the ids their own imports register. make_vec_env's children
# are built from this process's registry remotely: their local twin forks its children, which inherit it. The user's
# own factories run in such children remotely too, where an id registered only here is unknown, as locally.
LOCAL_TWINS = {"SubprocVecEnv": _forked_subproc}
REGISTERED_HERE_ONLY = {
    "gym.register after start",
    "package imported before start",
    "registration.register after start",
}


def run(path, env_id, n=2, steps=12, local=False):
    """A rollout through two step limits of the origin ids (``local``: by the row's local twin); each step's
    ``on_simulator`` info taken out and returned beside it (the set of values seen)."""
    actions = [[(3 * t + i) % 4 != 0 for i in range(n)] for t in range(steps)]
    opener = LOCAL_TWINS.get(path, PATHS[path]) if local else PATHS[path]
    handle = opener(env_id, n, {})
    try:
        rows = rollout(handle, 3, [[int(a) for a in step] for step in actions])
    finally:
        handle.close()
    return rows, sides_taken_out(rows)


@pytest.fixture
def registered(forget_ids):
    """registered(origin): runs the origin's registration (also for the local run, where gym.register is gymnasium's
    own) and forgets the id afterwards."""

    def register(origin):
        env_id, how = ORIGINS[origin]
        if how is not None:
            forget_ids.append(env_id)
            gym.registry.pop(env_id, None)  # the local run's registration
            how(env_id)
        return env_id

    return register


@pytest.mark.parametrize("origin", ORIGINS)
@over_paths(list(PATHS))
def test_an_id_steps_as_locally_however_it_was_registered(server, registered, capsys, origin, path):
    """Remote and local rollouts of the row are equal (the registered scale and step limit in force remotely), every
    step ran on the simulator, and nothing was made locally behind the caller's back."""
    if origin == "module:Id" and path in NO_MODULE_ID:
        pytest.skip("gymnasium's EnvSpec lookup takes no module:Id")
    if origin in REGISTERED_HERE_ONLY and path == "SubprocVecEnv factories":
        pytest.skip("the user's factories run in forkserver children, which do not know the id, locally as remotely")
    local, local_sides = run(path, registered(origin), local=True)
    with trainer(server, num_env_runners=1):
        remote, remote_sides = run(path, registered(origin))
        made_here = set(gym_patch._global_local_ids)
    assert remote == local
    if origin != "built in":
        assert (local_sides, remote_sides) == ({0}, {1})
    assert not made_here and FALLBACK not in capsys.readouterr().out


ALLOW_LIST = "is not on the simulator's allow-list (KESTRIX_ALLOWED_ENTRY_POINTS / allowed_entry_points=, admitting "
# Each id no simulator may make, with what its one line may say of why (RLlib's env runners send the lambda's own
# entry text, which the allow-list refuses).
WHY_MADE_HERE = {
    "KxOrigin/Refused-v0": [
        f"entry point 'origin_envs:RefusedEnv' refused: module 'origin_envs' {ALLOW_LIST}origin_walk, origin_late)"
    ],
    "KxOrigin/Lambda-v0": [
        "its EnvSpec's entry point has no importable module:name, so no simulator can import it",
        f"refused: module 'test_id_origins' {ALLOW_LIST}origin_walk, origin_late)",
    ],
}


@pytest.mark.parametrize("env_id", list(WHY_MADE_HERE))
@over_paths(all_paths("SubprocVecEnv", "SubprocVecEnv factories"))
def test_an_id_no_simulator_may_make_is_made_locally_with_one_line(server, capsys, env_id, path):
    """A package's id whose entry point the simulator does not admit, or one whose entry point has no importable
    name: the row steps as locally, made here, and the fallback line says so once, naming why (the module refused and
    the operator's setting). (A SubprocVecEnv made here is the library's own: its children know no such id.)"""
    local, _ = run(path, env_id)
    capsys.readouterr()
    with trainer(server, num_env_runners=1):
        remote, sides = run(path, env_id)
        made_here = set(gym_patch._global_local_ids)
    assert remote == local and sides == {0}
    assert made_here == {env_id}
    out = capsys.readouterr().out
    # The one line: the refusal it answers is not announced as a failure to check the id and its arguments.
    assert out.count(FALLBACK) == 1 and f"'{env_id}'" in out and out.count("kestrix:") == 1, out
    assert any(why in out for why in WHY_MADE_HERE[env_id]), out


@pytest.mark.parametrize("make", [lambda env_id: gym.make(env_id), lambda env_id: gym.make_vec(env_id, 2)])
def test_a_module_id_is_described_by_the_id_its_module_registers(server, make):
    """A remote make of "package.module:Id" carries the EnvSpec of the Id its module registers, as a local one does."""
    env_id = ORIGINS["module:Id"][0]
    local = make(env_id)
    with trainer(server, num_env_runners=1):
        remote = make(env_id)
        described = (remote.spec.id, remote.spec.max_episode_steps)
        remote.close()
    assert described == (local.spec.id, local.spec.max_episode_steps) == ("KxOrigin/Late-v0", 6)
    local.close()


def test_only_gymnasiums_own_ids_travel_alone(forget_ids):
    """gymnasium's own ids (a callable entry point of gymnasium's among them) travel alone; an id of the script's or a
    package's travels with its entry point, also when that is gymnasium's own code, and one without an importable
    name has none to send (it is made locally)."""
    forget_ids.extend(["KxOrigin/OwnCartPole-v0", "KxOrigin/Nested-v0"])
    cartpole = "gymnasium.envs.classic_control.cartpole:CartPoleEnv"
    registration.register("KxOrigin/OwnCartPole-v0", entry_point=cartpole, max_episode_steps=7)

    class Nested(OriginEnv):
        pass

    registration.register("KxOrigin/Nested-v0", entry_point=Nested)
    entry = gym_patch._registered_entry_point
    assert [entry(i) for i in ("CartPole-v1", "Hopper-v2", "KxNowhere-v0")] == [None, None, None]
    assert entry("KxOrigin/OwnCartPole-v0") == cartpole and entry("KxOrigin/Module-v0") == ENTRY
    assert entry("KxOrigin/Nested-v0") is None and gym_patch.entry_text(Nested) is None
    assert gym_patch.entry_text(OriginEnv) == ENTRY
