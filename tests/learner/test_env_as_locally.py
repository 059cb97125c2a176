"""What the user's environment says and returns reaches training code as a local make gives it, on every row of the
paths table: each case runs a row locally, then the same row remotely, in one test, and the two must agree. Live:
this process as the trainer, a simulator child that imports this folder's value_envs, the local server."""

import importlib.util
import os
import sys
import warnings
from multiprocessing import forkserver

import gymnasium as gym
import gymnasium.logger as gym_logger
import pytest
import value_envs
from paths import _plain, all_paths, open_path, over_paths, rollout
from remote_kit import served, trainer

HERE = os.path.dirname(os.path.abspath(__file__))
# Two sub-environments stepped past the end of their first episode (5 steps), so that the checker's first step and
# every later one are met.
ACTIONS = [[t % 2, (t + 1) % 2] for t in range(7)]
# Where a warning of gymnasium's passive env checker is shown from, in this process or its subprocesses.
CHECKER_FILE = "passive_env_checker.py:"


def id_for(path, name):
    """An id value_envs registers when it is imported (this module imports it, as the simulator does). A local
    SubprocVecEnv's forkserver children know only the ids their own imports register: they are given it as
    "value_envs:Id", which imports the module; gym.spec, which the EnvSpec rows call, takes no module."""
    return f"value_envs:{name}" if path.startswith("SubprocVecEnv") else name


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import this folder's value_envs."""
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "value_envs"}) as s:
        yield s


@pytest.fixture
def console(capfd, monkeypatch):
    """capfd, with SubprocVecEnv's children writing into it: they are forked from multiprocessing's forkserver, whose
    stderr is this process's as it was when the forkserver started (for an earlier test, another capture). Stopped
    here, it starts again under this test's capture; stopped again afterwards, so no later test inherits it.
    gymnasium's logger is its own for the test: a test before it in this process that imported the simulator's
    runner module left it quiet, as a simulator process keeps it."""
    fresh = importlib.util.module_from_spec(importlib.util.find_spec("gymnasium.logger"))
    fresh.__spec__.loader.exec_module(fresh)
    monkeypatch.setattr(gym_logger, "warn", fresh.warn)
    monkeypatch.setattr(gym_logger, "min_level", fresh.WARN)
    forkserver._forkserver._stop()
    try:
        yield capfd
    finally:
        forkserver._forkserver._stop()


def _shown(message, category, filename, lineno, file=None, line=None):
    """Python's own showwarning: the warning written to stderr."""
    sys.stderr.write(warnings.formatwarning(message, category, filename, lineno, line))


def checker_lines(console, path, env_id, **kwargs):
    """The passive env checker's warnings of a row's make, reset and steps, as the console shows them, wherever the
    environments live (this process, or a SubprocVecEnv's or AsyncVectorEnv's children): sorted, each once per
    time it was warned here and in forked children (the filter "always"; forkserver children keep Python's own)."""
    console.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = _shown  # onto stderr, as outside pytest (which records them)
        handle = open_path(path, env_id, **kwargs)
        try:
            rollout(handle, 3, ACTIONS)
        finally:
            handle.close()
    return sorted(
        line.split(CHECKER_FILE, 1)[1] for line in console.readouterr().err.splitlines() if CHECKER_FILE in line
    )


def checker_warnings(console, path):
    """An environment gymnasium's checker warns of (at its make, first reset and first step: UserWarnings and a
    DeprecationWarning), made as registered, with the registration's disable_env_checker, and with gym.make's."""
    checked = id_for(path, value_envs.CHECKED_MODULE_ID)
    said = checker_lines(console, path, checked)
    assert said, "the case shows nothing to compare"
    return [
        said,
        checker_lines(console, path, id_for(path, value_envs.UNCHECKED_MODULE_ID)),
        checker_lines(console, path, checked, disable_env_checker=True),
    ]


# Where the warnings of value_envs' WarningEnv are shown from: its own file, and gymnasium's Box for its bounds.
WARNING_FILES = ("value_envs.py:", "box.py:")


def warning_lines(console, path):
    """An environment that warns in its make (its constructor, gymnasium's Box of its bounds), each reset and each
    step, through a row's make, rollout and close: the console's lines of those warnings, wherever the environments
    live, sorted, as checker_lines shows them."""
    console.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = _shown
        handle = open_path(path, id_for(path, value_envs.WARNING_MODULE_ID))
        try:
            rollout(handle, 3, ACTIONS[:2])
        finally:
            handle.close()
    said = sorted(line for line in console.readouterr().err.splitlines() if any(f in line for f in WARNING_FILES))
    assert said, "the case shows nothing to compare"
    return said


# The rows whose close ends a process worker's session rather than closing each environment on the simulator.
SESSION_CLOSE_PATHS = ("AsyncVectorEnv factories", "SubprocVecEnv", "SubprocVecEnv factories", "RLlib env runner")


def close_warning_lines(console, path):
    """An environment that warns as it closes, through a row's make, rollout and close: the console's lines of it."""
    if path in SESSION_CLOSE_PATHS:
        pytest.skip("the close ends the process worker's session, which closes the environments on the simulator")
    console.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = _shown
        handle = open_path(path, id_for(path, value_envs.CLOSE_WARNING_MODULE_ID))
        try:
            rollout(handle, 3, ACTIONS[:1])
        finally:
            handle.close()
    said = [line for line in console.readouterr().err.splitlines() if "value_envs.py:" in line]
    assert said, "the case shows nothing to compare"
    return said


def warnings_as_errors(console, path):
    """That environment's make, reset and step, each under filterwarnings("error") after the calls before it went
    through with warnings ignored: what each raises (the warning itself), and any line of a make done locally."""
    env_id = id_for(path, value_envs.WARNING_MODULE_ID)
    console.readouterr()
    out = []

    def attempt(call, action, action_filter="error"):
        with warnings.catch_warnings():
            warnings.simplefilter(action_filter)
            try:
                result = action()
            except Exception as e:
                out.append((call, type(e).__name__, str(e)))
                return None
        return result

    attempt("make", lambda: open_path(path, env_id).close())
    handle = attempt("make", lambda: open_path(path, env_id), "ignore")
    try:
        attempt("reset", lambda: handle.reset(seed=3))
        attempt("reset", lambda: handle.reset(seed=3), "ignore")
        attempt("step", lambda: handle.step(ACTIONS[0]))
    finally:
        attempt("close", handle.close, "ignore")
    out.append([line for line in console.readouterr().out.splitlines() if "locally" in line])
    return out


def float32_rewards(console, path):
    """A rollout of an environment whose rewards are np.float32 (BipedalWalker's): the rewards keep their type."""
    handle = open_path(path, id_for(path, value_envs.FLOAT32_REWARD_MODULE_ID))
    try:
        return rollout(handle, 3, ACTIONS)
    finally:
        handle.close()


# What an EnvSpec says of the wrappers around its environment, and of the make's arguments.
SPEC_FIELDS = ("id", "max_episode_steps", "order_enforce", "disable_env_checker", "additional_wrappers", "kwargs")


# Attributes of gym.make's wrappers (TimeLimit, OrderEnforcing, the passive checker).
WRAPPER_ATTRIBUTES = ("_max_episode_steps", "_elapsed_steps", "_has_reset", "checked_step")


def _spec_fields(env_spec):
    return None if env_spec is None else tuple(getattr(env_spec, name) for name in SPEC_FIELDS)


def _sub_environments(handle):
    """The sub-environments a row hands the user, each as the user holds it (under the row's wrappers), or None where
    the row keeps them out of reach (in subprocesses, or inside one vector environment)."""
    raw = handle.raw
    if isinstance(raw, list):
        return raw
    envs = getattr(raw, "envs", None)
    return envs if isinstance(envs, list) else None


def specs_of_the_environment_itself(console, path):
    """The EnvSpec of each sub-environment's unwrapped (gymnasium's make gives it a minimal one: no step limit, no
    wrappers, no checker) and of the sub-environment as the user holds it (what its outer wrappers report), for an id
    with a step limit and gymnasium's checker, and for one registered with kwargs (one of them given again to the make)
    and without the checker; and a draw from the generator read through unwrapped, then a reset that draws after it."""
    if path == "RLlib env runner":
        pytest.skip("a remote env runner's vector environment runs whole on the simulator: no sub-environment to reach")
    out = []
    for env_id, kwargs in [
        ("CartPole-v1", {}),
        (id_for(path, value_envs.BAD_INFO_MODULE_ID), {"bad": "frozenset key"}),
    ]:
        handle = open_path(path, env_id, **kwargs)
        try:
            envs = _sub_environments(handle)
            if envs is None:
                out.append("out of the user's reach")
                continue
            out.append(
                [
                    (
                        _spec_fields(env.unwrapped.spec),
                        _spec_fields(env.spec),
                        env.unwrapped.unwrapped is env.unwrapped,
                        # The wrappers' attributes are theirs, not the environment's.
                        [hasattr(env.unwrapped, name) for name in WRAPPER_ATTRIBUTES],
                    )
                    for env in envs
                ]
            )
            # The generator read through unwrapped is the environment's own: its next reset draws on after it.
            handle.reset(seed=3)
            draws = [env.unwrapped.np_random.random() for env in envs]
            out.append((draws, _plain(handle.reset())))
        finally:
            handle.close()
    return out


def wrapper_walks(console, path):
    """Each sub-environment as the user holds it, walked down its wrappers as training code walks them: by env until
    unwrapped (gymnasium's own tests, code that looks for a wrapper), where the walk ends, that the end wraps nothing
    and its EnvSpec; and by isinstance (Stable-Baselines3's unwrap_wrapper) for the wrappers a row adds itself."""
    if path == "RLlib env runner":
        pytest.skip("a remote env runner's vector environment runs whole on the simulator: no sub-environment to reach")
    from stable_baselines3.common.env_util import unwrap_wrapper
    from stable_baselines3.common.monitor import Monitor

    handle = open_path(path, "CartPole-v1")
    try:
        envs = _sub_environments(handle)
        if envs is None:
            return "out of the user's reach"
        out = []
        for env in envs:
            end = env
            while end is not end.unwrapped:
                end = end.env
            found = [unwrap_wrapper(env, cls) is not None for cls in (Monitor, gym.wrappers.RecordEpisodeStatistics)]
            out.append((end is env.unwrapped, hasattr(end, "env"), _spec_fields(end.spec), found))
        return out
    finally:
        handle.close()


def render_modes(console, path):
    """The render_mode an id's EnvSpec gives in its kwargs (not the make's keywords), as each sub-environment the user
    holds reads it, directly and through unwrapped, and as the vector environment reads it."""
    if path == "RLlib env runner":
        pytest.skip("RLlib's env runner reads no render_mode")
    handle = open_path(path, id_for(path, value_envs.RENDERED_MODULE_ID))
    try:
        envs = _sub_environments(handle)
        subs = None if envs is None else [(env.render_mode, env.unwrapped.render_mode) for env in envs]
        return subs, None if isinstance(handle.raw, list) else handle.raw.render_mode
    finally:
        handle.close()


# case -> what one run of a row gives; each was lost on some rows remotely until it was mended.
CASES = {
    # The simulator kept gymnasium's warnings to itself: not one reached the trainer.
    "checker warnings": checker_warnings,
    # Every other warning an environment raised on the simulator (its own, gymnasium's make and spaces') stayed
    # there, printed in the simulator's console: the trainer's filters, records and errors never saw one.
    "simulator warnings": warning_lines,
    # A close's warnings stayed on the simulator, with every other warning of an environment's call.
    "close warnings": close_warning_lines,
    # Under filterwarnings("error") the remote call returned normally, and a make was taken for a failed one (made
    # locally instead, with a line saying so).
    "warnings as errors": warnings_as_errors,
    # A SubprocVecEnv's children made each reward a Python float: float64 where the local ones stack float32.
    "float32 rewards": float32_rewards,
    # The proxy gym.make returns was its own unwrapped: env.unwrapped.spec read the full EnvSpec (step limit 500,
    # order_enforce, the checker) where the local environment itself holds the minimal one gymnasium's make gives it.
    "unwrapped spec": specs_of_the_environment_itself,
    # Once unwrapped was a view of its own, the proxy was not its own unwrapped, had no env, and the walk by env failed
    # on it with an AttributeError that blamed the environment's own attributes.
    "wrapper walks": wrapper_walks,
    # The render_mode in an EnvSpec's kwargs (gym.make(spec), spec.make()) read None: only the make's keywords counted.
    "render_mode from the EnvSpec": render_modes,
}


@over_paths(all_paths())
@pytest.mark.parametrize("case", CASES)
def test_the_environment_reaches_training_as_locally(server, console, path, case):
    """A row's run of a case remotely gives what the same row's run gives locally."""
    local = CASES[case](console, path)
    with trainer(server, num_env_runners=2):
        remote = CASES[case](console, path)
    assert remote == local
