"""A worker connection that comes back after the server has cleared its runner: the environments are lost, and each
trainer path says so (never a hint about actions or seeds)."""

import contextlib

import gymnasium as gym
import numpy as np
import pytest
from remote_kit import simulator_process, trainer
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
from support import MS, error_chain, error_texts

from kestrix._internal.error_model import EnvRunnerCrashedError, VorelException
from kestrix._internal.learner.thread import gateway_loop
from localserver import constants as C
from localserver.faults import RUNNER_REPLY
from localserver.pytest_plugin import TEST_API_KEY

CLEARED = "the runner's environments were cleared while the connection was down"


@pytest.fixture(scope="module")
def releasing_server():
    """A local server that clears a dropped worker's runners at once (a release grace of zero), and a simulator."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.release_grace = 0.0
        server.settings.runner_grace = 500 * MS
        with simulator_process(server, runner_limit=8):
            yield server


@pytest.fixture
def cut_next_reply(releasing_server):
    """cut_next_reply(): the next runner reply to a worker is replaced by an abrupt end of that worker's connection,
    so the worker comes back (and sends its request again) after the server has cleared the runner."""
    faults = releasing_server.faults

    def arm():
        faults.roles = {C.ROLE_WORKER_RELAY}
        faults.cut[RUNNER_REPLY] = 1

    yield arm
    faults.cut.clear()
    faults.roles = None


def assert_lost(caught):
    """The failure is a lost environment naming the clear, and no text of its chain hints at the caller's values."""
    errors = error_chain(caught)
    lost = [e for e in errors if isinstance(e, EnvRunnerCrashedError)]
    assert lost and f"was lost: {CLEARED}; make the environment again" in str(lost[0]), errors
    texts = error_texts(caught)
    assert "Check the actions" not in texts and "Check the seed" not in texts and "KeyError" not in texts, texts


@pytest.mark.parametrize("direct", [True, False], ids=["direct-exchange", "loop-exchange"])
@pytest.mark.parametrize("vec_env_cls", [None, DummyVecEnv, SubprocVecEnv], ids=["gym-make", "dummy", "subproc"])
def test_a_step_sent_again_to_a_cleared_runner_raises_as_a_lost_environment(
    releasing_server, cut_next_reply, monkeypatch, vec_env_cls, direct
):
    """The step whose reply was cut is sent again after the server cleared the runner: it raises as a lost
    environment naming the clear, on gym.make, DummyVecEnv and SubprocVecEnv alike, whether the training thread
    exchanges with the server itself or through its gateway's loop."""
    monkeypatch.setenv(gateway_loop.DIRECT_EXCHANGE_VAR, "1" if direct else "0")
    with trainer(releasing_server, num_env_runners=1):
        if vec_env_cls is None:
            env = gym.make("CartPole-v1")
            env.reset(seed=0)
            env.step(0)
            cut_next_reply()
            with pytest.raises(VorelException) as caught:
                env.step(1)
        else:
            env = make_vec_env("CartPole-v1", n_envs=2, seed=0, vec_env_cls=vec_env_cls)
            env.reset()
            env.step(np.array([0, 1]))
            cut_next_reply()
            with pytest.raises(VorelException) as caught:
                env.step(np.array([1, 0]))
        try:
            assert_lost(caught.value)
        finally:
            with contextlib.suppress(VorelException):  # a lost environment refuses every later call, close included
                env.close()
