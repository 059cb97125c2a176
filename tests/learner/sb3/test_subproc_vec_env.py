"""Remote SubprocVecEnv and the batched DummyVecEnv as Stable-Baselines3's own: failures raised where they happen,
sessions given back, close that never fails."""

import multiprocessing
import os
import threading
import time
import traceback

import gymnasium as gym
import numpy as np
import pytest
from remote_kit import episode_lengths, remote_server, simulator_process, trainer  # noqa: F401
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.monitor import Monitor
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
from support import MS, error_chain, eventually

from kestrix._internal.error_model import (
    EnvMakeError,
    EnvResetError,
    EnvRunnerCrashedError,
    EnvStepError,
    VorelException,
)
from localserver.pytest_plugin import TEST_API_KEY


def kestrix_cause(error, cls):
    """The first exception of `cls` in error's chain, or None."""
    return next((e for e in error_chain(error) if isinstance(e, cls)), None)


def test_a_child_failure_is_raised_in_the_parent_and_the_env_keeps_serving(remote_server):
    """An invalid action or a failing reset in one child raises in the parent naming the remote exception (not
    EOFError, not made-up observations); the same vector environment then resets and steps."""
    with trainer(remote_server, num_env_runners=1):
        env = make_vec_env("CartPole-v1", n_envs=2, seed=0, vec_env_cls=SubprocVecEnv)
        try:
            env.reset()
            with pytest.raises(VorelException) as caught:
                env.step(np.array([5, 0]))
            failure = kestrix_cause(caught.value, EnvStepError)
            assert failure is not None and "the environment's step raised " in str(failure), error_chain(caught.value)
            obs, rewards, dones, infos = env.step(np.array([0, 1]))  # the other child's answer was not left behind
            assert obs.shape == (2, 4) and list(rewards) == [1.0, 1.0]

            env.set_options({"low": 1.0, "high": 0.0})
            with pytest.raises(VorelException) as caught:
                env.reset()
            failure = kestrix_cause(caught.value, EnvResetError)
            assert failure is not None and "raised ValueError" in str(failure), error_chain(caught.value)
            env.set_options()  # the failed reset kept them, as Stable-Baselines3 keeps them
            assert env.reset().shape == (2, 4)
            assert env.step(np.array([1, 1]))[0].shape == (2, 4)
        finally:
            env.close()


def test_a_make_that_fails_in_a_child_is_raised_by_the_constructor(remote_server):
    """An id the simulator cannot make: the constructor raises, the EnvMakeError naming the simulator's exception in
    its chain, and no child is left running. (An id neither registry knows raises gymnasium's own error from this
    process's registry, as locally, with the simulator's answer as its context.)"""
    with trainer(remote_server, num_env_runners=1):
        with pytest.raises(gym.error.NameNotFound) as caught:
            make_vec_env("NoSuchEnvAnywhere-v0", n_envs=2, vec_env_cls=SubprocVecEnv)
        failure = kestrix_cause(caught.value, EnvMakeError)
        assert failure is not None and "env runner 0: the environment raised " in str(failure), error_chain(
            caught.value
        )
        eventually(lambda: not multiprocessing.active_children())


def test_closing_gives_the_runners_back(tmp_path):
    """Build-and-close a 4-env SubprocVecEnv more often than the simulator has runners for: each close ends its
    session, so the next construction finds its runners free."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.release_grace = 200 * MS
        with simulator_process(server, runner_limit=7), trainer(server, num_env_runners=1):
            for _ in range(3):  # the trainer's own session opens with its first gym.make: none here
                env = make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv)
                assert env.reset().shape == (4, 4)
                env.close()
                eventually(
                    lambda: not [s for s in server.pairing.sessions.live.values() if "/subproc-" in str(s.worker_id)]
                )
                # The simulator's own count follows once its runners have ended.
                eventually(
                    lambda: (
                        [p.variables.get("active_runners") for p in server.peers if "join_simulator" in p.promotions]
                        == [0]
                    )
                )


def test_close_after_the_trainer_shut_down_does_not_raise(remote_server):
    """Vector environments made before the trainer shut down close without an error (SB3's close never raises)."""
    with trainer(remote_server, num_env_runners=2):
        subproc = make_vec_env("CartPole-v1", n_envs=2, vec_env_cls=SubprocVecEnv)
        dummy = DummyVecEnv([lambda: Monitor(gym.make("CartPole-v1")) for _ in range(2)])
        subproc.reset()
        dummy.reset()
    subproc.close()
    dummy.close()


def test_monitor_refusals_on_the_batched_path_are_stable_baselines3s(remote_server):
    """A remote DummyVecEnv refuses what its Monitors refuse with Stable-Baselines3's own exceptions and texts."""
    with trainer(remote_server, num_env_runners=1):
        cases = [
            (dict(allow_early_resets=False), "reset", RuntimeError, "Tried to reset an environment before done"),
            (dict(), "step", RuntimeError, "Tried to step environment that needs reset"),
            (dict(reset_keywords=("level",)), "reset", ValueError, "Expected you to pass keyword argument level"),
        ]
        for monitor_kwargs, call, error, text in cases:
            env = DummyVecEnv([lambda kw=monitor_kwargs: Monitor(gym.make("CartPole-v1"), **kw)])
            try:
                assert env._kxr_routes is not None
                if call == "reset":
                    if "reset_keywords" not in monitor_kwargs:
                        env.reset()
                    with pytest.raises(error, match=text):
                        env.reset()
                else:
                    with pytest.raises(error, match=text):
                        env.step(np.array([0]))
            finally:
                env.close()


def test_a_killed_simulator_fails_the_subproc_step_clearly(tmp_path):
    """The simulator dies mid-training: the step raises naming the lost runner within the limit, no Monitor row is
    made up, and close returns in bounded time."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.runner_grace = 300 * MS
        server.settings.reply_timeout = 3_000 * MS
        with simulator_process(server) as sim, trainer(server, num_env_runners=1):
            env = make_vec_env("CartPole-v1", n_envs=2, seed=0, vec_env_cls=SubprocVecEnv, monitor_dir=str(tmp_path))
            env.reset()
            for _ in range(40):
                env.step(np.array([0, 1]))
            rows = episode_lengths(tmp_path)
            sim.kill()
            sim.wait()
            start = time.monotonic()
            with pytest.raises(VorelException) as caught:
                for _ in range(50):
                    env.step(np.array([0, 1]))
            assert time.monotonic() - start < 30
            lost = kestrix_cause(caught.value, EnvRunnerCrashedError)
            assert lost is not None and "env runner " in str(lost) and " was lost: " in str(lost), error_chain(
                caught.value
            )
            assert episode_lengths(tmp_path) == rows
            start = time.monotonic()
            env.close()
            assert time.monotonic() - start < 15


def test_a_child_that_dies_is_named_with_its_exit_code(remote_server):
    """A child process killed under a remote SubprocVecEnv: the parent's call says which child ended and how (not a
    bare EOFError), and close still returns."""
    with trainer(remote_server, num_env_runners=1):
        env = make_vec_env("CartPole-v1", n_envs=2, vec_env_cls=SubprocVecEnv)
        env.reset()
        env.processes[1].kill()
        env.processes[1].join(10_000 * MS)
        with pytest.raises(BrokenPipeError, match=r"SubprocVecEnv child 1 is gone \(exit code -9\)"):
            env.step(np.array([0, 1]))
        # Child 0's step answer was not left behind: it answers with make_vec_env's render_mode, as locally.
        assert env.get_attr("render_mode", indices=[0]) == ["rgb_array"]
        env.close()


def test_a_simulator_killed_while_the_children_make_is_named(tmp_path):
    """The simulator dies while a SubprocVecEnv's children make their environments: the construction's error says
    that the env runner went with its simulator, not to check the environment id and its arguments."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    learner = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    started = tmp_path / "started"
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.runner_grace = 300 * MS
        sim_env = {"PYTHONPATH": learner, "KESTRIX_ALLOWED_ENTRY_POINTS": "texts_envs"}
        with simulator_process(server, env=sim_env) as sim, trainer(server, num_env_runners=2):
            gym.register("KxSlowMake-v0", entry_point="texts_envs:SlowMakeEnv")
            try:

                def kill_once_making():
                    eventually(started.exists, timeout=60_000 * MS)
                    sim.kill()

                killer = threading.Thread(target=kill_once_making, daemon=True)
                killer.start()
                with pytest.raises(VorelException) as caught:
                    make_vec_env(
                        "KxSlowMake-v0",
                        n_envs=2,
                        env_kwargs={"delay": 30_000 * MS, "started": str(started)},
                        vec_env_cls=SubprocVecEnv,
                    )
                killer.join(timeout=60_000 * MS)
            finally:
                gym.registry.pop("KxSlowMake-v0", None)
    said = "".join(traceback.format_exception(caught.value))
    assert "its env runner is gone, most likely with its simulator" in said, said
    assert "Check the environment id" not in said, said
