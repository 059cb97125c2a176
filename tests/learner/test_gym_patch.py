"""The gym integration: gym.make served remotely, gymnasium's own signatures and spec fields kept, detach restores."""

import dataclasses
import functools
import sys

import gymnasium as gym
import pytest
from gymnasium.envs.registration import EnvSpec
from paths import _make_env, open_path, over_paths, rollout
from remote_kit import remote_server, served, trainer  # noqa: F401

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import gym_patch

ENTRY = "gymnasium.envs.classic_control.cartpole:CartPoleEnv"


@pytest.fixture(scope="module")
def admitting_server():
    """A server whose simulator admits gymnasium's classic-control code (ENTRY) by its allow-list."""
    with served(env={"KESTRIX_ALLOWED_ENTRY_POINTS": "gymnasium.envs.classic_control"}) as server:
        yield server


def test_make_is_remote_and_steps_like_a_local_env(remote_server):
    """gym.make gives a gateway proxy that resets and steps as the local environment of the same seed."""
    with trainer(remote_server, num_env_runners=1):
        remote = gym.make("CartPole-v1")
        assert type(remote).__name__ == "GroupedGymEnvWrapper"
        local = gym_patch._ORIGINAL_GYM_MAKE("CartPole-v1")
        assert (remote.reset(seed=4)[0] == local.reset(seed=4)[0]).all()
        for action in (0, 1, 1, 0):
            assert (remote.step(action)[0] == local.step(action)[0]).all()
        remote.close()


def test_detach_gives_back_every_name_of_make(remote_server):
    """gym.make's other names (gymnasium.envs.registration.make, which EnvSpec.make calls, and gymnasium.envs.make)
    are patched with gym.make, and detach gives each one back gymnasium's own function."""
    originals = (gym.make, gym.envs.registration.make, gym.envs.make)
    with trainer(remote_server, num_env_runners=1):
        assert gym.envs.registration.make is gym.make is gym.envs.make is not originals[0]
    assert (gym.make, gym.envs.registration.make, gym.envs.make) == originals


def test_rllib_env_specs_are_made_by_gymnasium(remote_server, forget_ids):
    """An EnvSpec of RLlib's helper ids (which RLlib makes in the trainer process) is made by gymnasium itself."""
    forget_ids.append("rllib-kx-probe-v0")
    with trainer(remote_server, num_env_runners=1):
        gym.register("rllib-kx-probe-v0", entry_point=ENTRY)
        for make in (gym.make, gym.envs.registration.make):
            assert _is_local_cartpole(make(gym.spec("rllib-kx-probe-v0")))
        assert type(gym.spec("rllib-kx-probe-v0").make().unwrapped).__name__ == "CartPoleEnv"


# The rows that make environments through one of gym.make's names, and how each tells that it got remote ones.
SERVED_ROWS = {
    "gym.make": lambda h: all(type(e).__name__ == "GroupedGymEnvWrapper" for e in h.raw),
    "gym.make(EnvSpec)": lambda h: all(type(e).__name__ == "GroupedGymEnvWrapper" for e in h.raw),
    "EnvSpec.make": lambda h: all(type(e).__name__ == "GroupedGymEnvWrapper" for e in h.raw),
    "registration.make": lambda h: all(type(e).__name__ == "GroupedGymEnvWrapper" for e in h.raw),
    "DummyVecEnv(EnvSpec.make)": lambda h: h.raw._kxr_routes is not None,
}


def _specs(handle):
    """The sub-environments' EnvSpecs; the register hook's entry point (a partial, copied by gymnasium's wrappers)
    as what it forwards to."""
    envs = handle.raw.envs if hasattr(handle.raw, "envs") else handle.raw
    specs = []
    for spec in (env.spec for env in envs):
        if isinstance(spec.entry_point, functools.partial):
            spec = dataclasses.replace(spec, entry_point=spec.entry_point.args)
        specs.append(spec)
    return specs


def _run(path, env_id, **kwargs):
    handle = open_path(path, env_id, n=2, **kwargs)
    try:
        return handle, rollout(handle, 3, [[(t + i) % 2 for i in range(2)] for t in range(12)])
    finally:
        handle.close()


@over_paths(list(SERVED_ROWS))
@pytest.mark.parametrize("registered", [False, True], ids=["standard id", "id registered with kwargs and a limit"])
def test_every_name_of_make_is_served_as_gym_make_id(admitting_server, forget_ids, path, registered):
    """gym.make(EnvSpec), EnvSpec.make, gymnasium.envs.registration.make and make_vec_env over EnvSpec.make are
    served remotely as gym.make(id) is: the same rollout and the same EnvSpec as locally, also for an id registered
    with kwargs and a step limit of 5 (which must truncate, with the kwargs' sparse reward)."""
    env_id = "KxSpecMake-v0" if registered else "CartPole-v1"
    forget_ids.append("KxSpecMake-v0")
    with trainer(admitting_server, num_env_runners=1):
        if registered:  # through the register hook; after detach its entry point makes it locally
            gym.register(env_id, entry_point=ENTRY, max_episode_steps=5, kwargs={"sutton_barto_reward": True})
        remote, remote_rows = _run(path, env_id)
        assert SERVED_ROWS[path](remote)
        remote_specs = _specs(remote)
    local, local_rows = _run(path, env_id)
    assert remote_specs == _specs(local)
    assert remote_rows == local_rows
    if registered:
        assert any(step[3] for row in remote_rows[1:] for step in row)  # the limit truncated
        rewards = {step[1][-1] if isinstance(step[1], tuple) else step[1] for row in remote_rows[1:] for step in row}
        assert rewards == {0.0}  # the registration's kwargs: no reward before the pole falls


OWN_SPECS = {
    # The registry's EnvSpec of a standard id with other fields: the simulator's registry has its entry point.
    "copy of a standard id": lambda: dataclasses.replace(
        gym.spec("CartPole-v1"), max_episode_steps=4, kwargs={"sutton_barto_reward": True}
    ),
    # An EnvSpec of an id no registry holds: its entry point travels (the simulator's allow-list admits it).
    "an id of its own": lambda: EnvSpec(
        "KxOwnSpec-v0", entry_point=ENTRY, max_episode_steps=4, kwargs={"sutton_barto_reward": True}
    ),
}


@pytest.mark.parametrize("spec", list(OWN_SPECS))
@pytest.mark.parametrize(
    "make", [lambda spec: gym.make(spec), lambda spec: spec.make()], ids=["gym.make", "EnvSpec.make"]
)
def test_an_env_spec_of_its_own_travels_by_its_fields(admitting_server, make, spec):
    """An EnvSpec that is not the registry's is served with its own fields: its kwargs and its step limit take
    effect remotely, and the remote environment's EnvSpec is the local one's, as in gymnasium's make of it."""
    spec = OWN_SPECS[spec]()
    local = make(spec)
    with trainer(admitting_server, num_env_runners=1):
        remote = make(spec)
        assert type(remote).__name__ == "GroupedGymEnvWrapper"
        assert remote.spec == local.spec
        for env in (remote, local):
            env.reset(seed=1)
        assert [remote.step(0)[1:4] for _ in range(4)] == [local.step(0)[1:4] for _ in range(4)]
        remote.close()


def test_failed_remote_make_says_what_the_simulator_said(remote_server, capsys):
    """A make the remote environment refuses raises there, naming the simulator's reason; nothing is made locally.
    A refused keyword is a TypeError, as gymnasium's own make raises (Stable-Baselines3 relies on it)."""
    with trainer(remote_server, num_env_runners=1):
        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'") as caught:
            gym.make("CartPole-v1", bogus=1)
        assert isinstance(caught.value.__context__, VorelException)
        assert caught.value.__context__.title == "Environment creation failed"
    out = capsys.readouterr().out
    assert "unexpected keyword argument 'bogus'" in out and "NoneType" not in out and "locally instead" not in out


def _is_local_cartpole(env):
    return type(env.unwrapped).__name__ == "CartPoleEnv"


# Every way training code makes an id, each with how to tell that what it got is gymnasium's own local environment.
MAKES = {
    "gym.make": (lambda env_id: gym.make(env_id), _is_local_cartpole),
    "gym.make(EnvSpec)": (lambda env_id: gym.make(gym.spec(env_id)), _is_local_cartpole),
    "EnvSpec.make": (lambda env_id: gym.spec(env_id).make(), _is_local_cartpole),
    "gym.make_vec": (
        lambda env_id: gym.make_vec(env_id, 2),
        lambda env: isinstance(env, gym.vector.SyncVectorEnv) and all(map(_is_local_cartpole, env.envs)),
    ),
    "DummyVecEnv": (
        lambda env_id: _sb3().make_vec_env(env_id, n_envs=2),
        lambda env: all(map(_is_local_cartpole, env.envs)),
    ),
    # A SubprocVecEnv child answers an attribute only CartPoleEnv has; a remote child's worker env has none.
    "SubprocVecEnv": (
        lambda env_id: _sb3().make_vec_env(
            env_id, n_envs=2, vec_env_cls=_sb3().SubprocVecEnv, vec_env_kwargs={"start_method": "fork"}
        ),
        lambda env: "_kxr_session" not in vars(env) and env.get_attr("x_threshold") == [2.4, 2.4],
    ),
    "SubprocVecEnv factories": (
        lambda env_id: _sb3().SubprocVecEnv([_make_env(env_id, i, {}) for i in range(2)], start_method="fork"),
        lambda env: "_kxr_session" not in vars(env) and env.get_attr("x_threshold") == [2.4, 2.4],
    ),
}


def _sb3():
    import types

    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return types.SimpleNamespace(make_vec_env=make_vec_env, SubprocVecEnv=SubprocVecEnv)


# The paths whose first refusal is said of a vector environment (SB3's; gym.make_vec meets it in its first make).
VECTOR_FIRST = {"SubprocVecEnv", "SubprocVecEnv factories"}


@pytest.mark.parametrize(
    "first", ["gym.make", "EnvSpec.make", "gym.make_vec", "SubprocVecEnv", "SubprocVecEnv factories"]
)
def test_an_id_the_operator_does_not_admit_is_made_locally_on_every_path(remote_server, forget_ids, capsys, first):
    """The simulator admits no entry point: whichever path meets the refusal first, every later make of the id on
    every path (three times each) is gymnasium's own local one, and the fallback line is printed once."""
    env_id = f"KxNotAdmitted{first.replace('.', '').replace(' ', '')}-v0"
    forget_ids.append(env_id)
    with trainer(remote_server, num_env_runners=1):
        gym.register(env_id, entry_point=ENTRY, max_episode_steps=50)
        for name in [first] + [n for n in MAKES for _ in range(3)]:
            make, is_local = MAKES[name]
            env = make(env_id)
            try:
                assert is_local(env), name
                env.reset()
            finally:
                env.close()
    out = capsys.readouterr().out
    assert out.count("made locally instead") == 1, out
    # The line names the module refused and the operator's setting, in the simulator's own words.
    what = "the vector environment " if first in VECTOR_FIRST else ""
    refusal = (
        f"entry point '{ENTRY}' refused: module 'gymnasium.envs.classic_control.cartpole' is not on the simulator's "
        "allow-list (KESTRIX_ALLOWED_ENTRY_POINTS / allowed_entry_points=, admitting nothing); ids registered on the "
        "simulator are always allowed"
    )
    assert f"kestrix: could not make {what}'{env_id}' remotely: {refusal}; it is made locally instead.\n" in out, out
    assert "NameNotFound" not in out


@pytest.mark.parametrize("first", ["module:Id", "EnvSpec"])
def test_a_module_id_the_operator_does_not_admit_is_local_by_every_name(remote_server, forget_ids, capsys, first):
    """gym.make("module:Id") of a module the simulator does not admit, or the EnvSpec its import registered: the
    first make says once that it is made locally, and it and every later make (by either name, or from the
    EnvSpec) is gymnasium's own local environment, never the refusal."""
    forget_ids.extend(["KxModuleEnv-v0", "KxModule/Wrapped-v0", "KxModule/Release-v0"])  # what module_envs registers
    names = {
        "module:Id": lambda: gym.make("module_envs:KxModuleEnv-v0"),
        "id": lambda: gym.make("KxModuleEnv-v0"),
        "EnvSpec": lambda: gym.make(gym.spec("KxModuleEnv-v0")),
    }
    try:
        with trainer(remote_server, num_env_runners=1):
            if first == "EnvSpec":
                import module_envs  # noqa: F401  its registration goes through the register hook
            for name in [first] + [n for n in names for _ in range(2)]:
                env = names[name]()
                assert _is_local_cartpole(env), name
                env.reset(seed=0)
                env.close()
    finally:
        sys.modules.pop("module_envs", None)
    out = capsys.readouterr().out
    assert out.count("made locally instead") == 1, out


def test_an_env_spec_no_simulator_can_import_is_made_locally_with_one_line(remote_server, capsys):
    """An EnvSpec whose entry point has no importable name (a lambda) is made locally, said once for its id."""
    from gymnasium.envs.classic_control.cartpole import CartPoleEnv

    spec = EnvSpec("KxLambdaSpec-v0", entry_point=lambda: CartPoleEnv(), max_episode_steps=9)
    with trainer(remote_server, num_env_runners=1):
        envs = [gym.make(spec), spec.make(), gym.make(spec)]
        assert all(map(_is_local_cartpole, envs)) and envs[0].spec.max_episode_steps == 9
        with pytest.raises(gym.error.Error, match="entry_point is not specified"):  # gymnasium's own refusal
            gym.make(EnvSpec("KxNoEntrySpec-v0"))
    out = capsys.readouterr().out
    assert (
        out.count(
            "could not make 'KxLambdaSpec-v0' remotely: its EnvSpec's entry point has no importable module:name, so "
            "no simulator can import it; it is made locally instead"
        )
        == 1
    ), out
    assert "KxNoEntrySpec" not in out


def test_a_wrapper_that_raises_in_make_vec_raises_the_callers_error(remote_server, capsys):
    """A wrapper of the caller's that fails inside gym.make_vec fails it with the caller's error, once: nothing is
    retried locally and no fallback line is printed."""
    calls = []

    class Refusing(gym.Wrapper):
        def __init__(self, env):
            calls.append(env)
            raise ValueError("this wrapper refuses the environment")

    with trainer(remote_server, num_env_runners=1):
        with pytest.raises(ValueError, match="this wrapper refuses the environment"):
            gym.make_vec("CartPole-v1", 2, vectorization_mode="sync", wrappers=[Refusing])
    assert len(calls) == 1
    assert "locally instead" not in capsys.readouterr().out


@pytest.mark.filterwarnings("ignore:.*out of date:DeprecationWarning")
@pytest.mark.parametrize("env_id, error", [("Acrobot-v0", "DeprecatedEnv"), ("CartPole-v9", "VersionNotFound")])
@pytest.mark.parametrize("path", ["gym.make", "gym.make_vec", "DummyVecEnv", "SubprocVecEnv"])
def test_a_version_gymnasium_rules_on_here_raises_gymnasiums_own_error(remote_server, capsys, env_id, error, path):
    """An id whose name this trainer's registry holds, at a deprecated or missing version, raises gymnasium's own
    error on every path, as a local make does: nothing is asked of the simulator and nothing is made locally.
    (A local SubprocVecEnv child dies of that error and its parent meets a closed pipe: the error itself is raised.)"""
    with pytest.raises(getattr(gym.error, error)) as local:
        MAKES["gym.make" if path == "SubprocVecEnv" else path][0](env_id)
    with trainer(remote_server, num_env_runners=1):
        with pytest.raises(getattr(gym.error, error)) as remote:
            MAKES[path][0](env_id)
    assert str(remote.value) == str(local.value)
    assert "locally instead" not in capsys.readouterr().out


@pytest.mark.parametrize("under", [None, TimeoutError()], ids=["alone", "over a bare time-out"])
def test_a_make_whose_way_there_failed_says_what_happened_and_what_to_do(remote_server, monkeypatch, capsys, under):
    """A make whose way there failed with a kestrix error that holds no text of its own (its class's fixed sentence,
    as one that crossed from the gateway's thread arrives) is made locally with a line naming its title and hint;
    so is one whose chain ends in a time-out that says nothing (regression: the line quoted that empty text)."""

    class Unreachable:
        def __init__(self, pool):
            pass

        def create_gym_env(self, *args, **kwargs):
            raise VorelException(
                title="Server unreachable",
                summary="The coordination server could not be reached.",
                hint="Check the network connection and the server address settings.",
                full_message="the relay connection could not be opened",
            ) from under

    with trainer(remote_server, num_env_runners=1):
        monkeypatch.setattr(gym_patch, "ThreadEnvManager", Unreachable)
        env = gym.make("CartPole-v1")
        assert _is_local_cartpole(env)
        env.close()
    out = capsys.readouterr().out
    line = (
        "kestrix: could not make 'CartPole-v1' remotely: Server unreachable. Check the network connection and the "
        "server address settings; it is made locally instead.\n"
    )
    assert line in out and "see the exception's title" not in out, out


def test_a_make_whose_way_there_failed_quotes_its_cause_as_a_sentence(remote_server, monkeypatch, capsys):
    """A failure of the way there made of several texts (the handlers on the way put theirs before the failure's
    own, as a make's time-out does) is quoted as one sentence, never as a tuple's repr."""

    class TimedOut:
        def __init__(self, pool):
            pass

        def create_gym_env(self, *args, **kwargs):
            raise RuntimeError(
                "The env runner did not answer the worker request.", "operation failed after attempt 2: no reply"
            )

    with trainer(remote_server, num_env_runners=1):
        monkeypatch.setattr(gym_patch, "ThreadEnvManager", TimedOut)
        gym.make("CartPole-v1").close()
    out = capsys.readouterr().out
    line = (
        "kestrix: could not make 'CartPole-v1' remotely: The env runner did not answer the worker request: operation "
        "failed after attempt 2: no reply; it is made locally instead.\n"
    )
    assert line in out and "('" not in out, out
