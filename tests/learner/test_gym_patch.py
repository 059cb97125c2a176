"""The gym integration: gym.make served remotely, gymnasium's own signatures and spec fields kept, detach restores."""

import gymnasium as gym
import pytest
from gymnasium.envs.registration import EnvSpec

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import gym_patch
from remote_kit import remote_server, trainer  # noqa: F401

ENTRY = "gymnasium.envs.classic_control.cartpole:CartPoleEnv"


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


def test_make_passes_env_specs_and_rllib_ids_to_gymnasium(remote_server):
    """An EnvSpec (as RLlib passes) is made by gymnasium itself, not sent."""
    with trainer(remote_server, num_env_runners=1):
        env = gym.make(gym.spec("CartPole-v1"))
        assert type(env.unwrapped).__name__ == "CartPoleEnv"


def test_make_vec_defaults_num_envs_like_gymnasium(remote_server):
    """gym.make_vec(id) needs no count, as in gymnasium (one environment)."""
    with trainer(remote_server, num_env_runners=1):
        env = gym.make_vec("CartPole-v1")
        assert env.num_envs == 1
        env.close()


def test_register_keeps_gymnasiums_spec_fields_and_detach_restores_it(remote_server, forget_ids):
    """gym.register through the hook keeps max_episode_steps and kwargs as spec fields, not env kwargs; after
    detach, gym.register is gymnasium's again and the hooked id makes its registered entry point locally."""
    forget_ids.append("KxTest-v0")
    original = gym.register
    with trainer(remote_server, num_env_runners=1):
        assert gym.register is not original
        gym.register("KxTest-v0", entry_point=ENTRY, max_episode_steps=7, kwargs={"sutton_barto_reward": True})
        spec = gym.spec("KxTest-v0")
        assert (spec.max_episode_steps, spec.kwargs) == (7, {"sutton_barto_reward": True})
        assert gym_patch._global_kestrix_registry == {"KxTest-v0": ENTRY}
    assert gym.register is original
    env = gym.make("KxTest-v0")
    assert type(env.unwrapped).__name__ == "CartPoleEnv" and env.unwrapped._sutton_barto_reward
    env.reset(seed=0)
    steps = 0
    while not any(env.step(0)[2:4]):
        steps += 1
    assert steps < 7


def test_make_requests_carry_env_kwargs_and_never_the_session_configuration(remote_server):
    """The make request of gym.make(id, **kw) holds the env's own keyword arguments only."""
    with trainer(remote_server, num_env_runners=1) as config:
        try:
            gym.make("CartPole-v1", sutton_barto_reward=True).close()
        except Exception:
            pass  # whether the simulator accepts the option is its matter; what was sent is ours
    import kestrix._internal.codec as codec

    makes = [codec.unpack_response(m.packed) for p in remote_server.peers if p.role == "worker_relay"
             for m in p.messages]
    makes = [m for m in makes if m.get("type") == "make"]
    assert makes and all(config["api_key"] not in repr(m) and "session_info" not in repr(m) for m in makes)
    assert any("sutton_barto_reward" in repr(m) for m in makes)


def test_second_apply_changes_nothing(remote_server):
    """apply_kestrix_gym while patched returns None and opens no session."""
    with trainer(remote_server, num_env_runners=1):
        make = gym.make
        sessions = len(remote_server.pairing.sessions.live)
        assert gym_patch.apply_kestrix_gym("ws://x", "k", "w", num_workers=1, num_env_runners=1) is None
        assert gym.make is make and len(remote_server.pairing.sessions.live) == sessions


@pytest.mark.parametrize("entry, text", [(ENTRY, ENTRY), (EnvSpec, "gymnasium.envs.registration:EnvSpec")])
def test_entry_text(entry, text):
    """A text entry point is kept; a class becomes gymnasium's module:name text."""
    assert gym_patch.entry_text(entry) == text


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
    "gym.make_vec": (lambda env_id: gym.make_vec(env_id, 2),
                     lambda env: isinstance(env, gym.vector.SyncVectorEnv) and all(map(_is_local_cartpole, env.envs))),
    "DummyVecEnv": (lambda env_id: _sb3().make_vec_env(env_id, n_envs=2),
                    lambda env: all(map(_is_local_cartpole, env.envs))),
    # A SubprocVecEnv child answers an attribute only CartPoleEnv has; a remote child's worker env has none.
    "SubprocVecEnv": (lambda env_id: _sb3().make_vec_env(env_id, n_envs=2, vec_env_cls=_sb3().SubprocVecEnv,
                                                         vec_env_kwargs={"start_method": "fork"}),
                      lambda env: "_kxr_session" not in vars(env) and env.get_attr("x_threshold") == [2.4, 2.4]),
}


def _sb3():
    import types

    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return types.SimpleNamespace(make_vec_env=make_vec_env, SubprocVecEnv=SubprocVecEnv)


@pytest.mark.parametrize("first", ["gym.make", "gym.make_vec", "SubprocVecEnv"])
def test_an_id_the_operator_does_not_admit_is_made_locally_on_every_path(remote_server, forget_ids, capsys, first):
    """The simulator admits no entry point: whichever path meets the refusal first, every later make of the id on
    every path (three times each) is gymnasium's own local one, and the fallback line is printed once."""
    env_id = f"KxNotAdmitted{first.replace('.', '')}-v0"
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
    assert "NameNotFound" not in out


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
