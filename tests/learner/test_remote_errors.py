"""What a remote environment raises reaches the user's code as it would locally, on every path of the paths table:
the ``except`` that catches the failure locally catches it remotely, and its traceback says what failed and what to
do. Live: this process as the trainer, a simulator child that may import this folder's error_envs, the local server."""

import contextlib
import importlib.util
import os
import traceback
import warnings

import gymnasium as gym
import pytest
from paths import PATHS, open_path, over_paths
from remote_kit import served, trainer

from kestrix._internal.error_relay import VorelException

HERE = os.path.dirname(os.path.abspath(__file__))
IDS = {
    "KxMissingDependency-v0": "error_envs:MissingDependencyEnv",
    "KxFailedImport-v0": "error_envs:FailedImportEnv",
    "KxStepKeyError-v0": "error_envs:StepKeyErrorEnv",
}


@pytest.fixture(scope="module")
def server():
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "error_envs,fidelity_envs"}) as s:
        yield s


@pytest.fixture
def register(forget_ids):
    """register(): the ids (again), by gym.register as it stands now (a trainer's sends their entry points)."""

    def register_all():
        for env_id, entry in IDS.items():
            gym.registry.pop(env_id, None)
            gym.register(env_id, entry_point=entry, max_episode_steps=50)
            forget_ids.append(env_id)

    return register_all


def first_step(path, env_id):
    handle = open_path(path, env_id, n=2)
    try:
        handle.reset(seed=1)
        handle.step([0, 1])
    finally:
        with contextlib.suppress(Exception), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # AsyncVectorEnv: closing a worker that failed
            handle.close()


def assert_shows_what_failed(error):
    """The converted error in the chain carries its summary and hint as notes, which its traceback prints."""
    vorel = error
    while vorel is not None and not isinstance(vorel, VorelException):
        vorel = vorel.__cause__ or vorel.__context__
    assert vorel is not None, traceback.format_exception(error)
    shown = "".join(traceback.format_exception(error))
    title_and_summary, hint = vorel.__notes__
    assert title_and_summary in shown and hint in shown, shown


# name -> (id, what the failure is caught as, a text of the remote failure the traceback shows)
FAILURES = {
    "missing dependency": ("KxMissingDependency-v0", gym.error.DependencyNotInstalled, "Box2D is not installed"),
    "failed import": ("KxFailedImport-v0", ImportError, "kestrix_test_module_nobody_installed"),
    "step raising KeyError": ("KxStepKeyError-v0", KeyError, "no such level"),
}


# Stable-Baselines3's SubprocVecEnv children die without saying why (the parent reads a ConnectionResetError or an
# EOFError, whatever failed); served, the child's failure is raised in the parent.
UNSAID_LOCALLY = {"SubprocVecEnv", "SubprocVecEnv factories"}
# The user's own factories of a SubprocVecEnv run in forkserver children, which know no id registered in the trainer
# only: the make fails there for that, locally (the child dies of it) as remotely (the simulator makes an id only as
# its maker's registration says, and the child has none).
UNKNOWN_IN_CHILDREN = {"SubprocVecEnv factories"}
# A package missing where the environment is made is said to be missing on the simulator (the trainer may well have
# it), and what to do is to install it there, not to check the id.
MISSING_THERE = {"missing dependency", "failed import"}


@over_paths(list(PATHS))
@pytest.mark.parametrize("failure", FAILURES)
def test_a_remote_failure_is_caught_as_locally(server, register, path, failure):
    """The make's or the step's failure is caught by the remote exception's own class, as the local run's is, and
    its traceback names the remote failure; the trainer then makes and steps environments on the same path."""
    env_id, caught_as, named = FAILURES[failure]
    if path in UNKNOWN_IN_CHILDREN:
        caught_as, named = gym.error.NameNotFound, f"Environment `{env_id[:-3]}` doesn't exist"
    register()
    local = None
    if path not in UNSAID_LOCALLY:
        with pytest.raises(caught_as) as local, warnings.catch_warnings():
            warnings.simplefilter("ignore")  # AsyncVectorEnv's worker failure
            first_step(path, env_id)
    with trainer(server, num_env_runners=2):
        register()
        with pytest.raises(caught_as) as remote, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            first_step(path, env_id)
        handle = open_path(path, "CartPole-v1", n=2)
        try:
            assert len(handle.reset(seed=1)) == 2 and len(handle.step([0, 1])) == 2
        finally:
            handle.close()
    assert_shows_what_failed(remote.value)
    shown = "".join(traceback.format_exception(remote.value))
    assert named in shown
    if failure in MISSING_THERE and path not in UNKNOWN_IN_CHILDREN:
        assert "not installed on the simulator" in shown and "Check the environment id" not in shown, shown
    # Caught as the local class, it reads as that class reads locally (gymnasium's tests log f"{e}"). AsyncVectorEnv
    # re-raises a child's error as type(e)(e): a local KeyError then reads as the repr of the child's, which the
    # message that travelled cannot rebuild; the remote one reads as the child's own.
    if local is not None and not (path == "AsyncVectorEnv factories" and caught_as is KeyError):
        assert f"{remote.value}" == f"{local.value}"


def make_every_id_skipping_missing_dependencies(ids):
    """gymnasium's own test helper (tests/envs/utils.py) over ``ids``: an id whose dependency is missing is skipped."""
    made, skipped = [], []
    for env_id in ids:
        try:
            env = gym.spec(env_id).make(disable_env_checker=True)
        except (ImportError, AttributeError, gym.error.DependencyNotInstalled, gym.error.MissingArgument):
            skipped.append(env_id)
            continue
        env.close()
        made.append(env_id)
    return made, skipped


def test_gymnasiums_make_every_id_pattern_skips_what_the_simulator_cannot_make(server, register):
    """CartPole is made, and the ids whose make fails on the simulator for a missing dependency or a failed import
    (Box2D's LunarLander where Box2D is absent) are skipped, as locally: nothing is raised."""
    ids = ["CartPole-v1", "KxMissingDependency-v0", "KxFailedImport-v0"]
    if importlib.util.find_spec("Box2D") is None:
        ids.append("LunarLander-v3")
    register()
    local = make_every_id_skipping_missing_dependencies(ids)
    with trainer(server, num_env_runners=1):
        register()
        remote = make_every_id_skipping_missing_dependencies(ids)
        env = gym.make("CartPole-v1")
        try:
            assert env.reset(seed=2)[0].shape == (4,)
        finally:
            env.close()
    assert remote == local == (["CartPole-v1"], ids[1:])
