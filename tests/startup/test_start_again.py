"""Starting a trainer again in one process, what a start that cannot join says, and how env runners are counted
against a simulator of the README's size (4 env runners)."""

import contextlib
import os
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

from kestrix._internal import bootstrap, teardown
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.trainer_session import Trainer
from kestrix._internal.node_core import VorelNode
from localserver.pytest_plugin import TEST_API_KEY
from support import MS, ROOT, eventually

# The README's simulator: init_kestrix in the simulator role, offering 4 env runners.
SIMULATOR = """
import sys
from kestrix._internal.node_core import VorelNode
import kestrix
VorelNode.default_ws_url = sys.argv[1]
kestrix.init_kestrix(sys.argv[2], "join_simulator", node_option=4)
"""


@pytest.fixture(autouse=True)
def fresh_start(local_server, monkeypatch):
    """Every test starts as a new process would; whatever it started is torn down afterwards."""
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    monkeypatch.setattr(bootstrap, "_initialized", False)
    monkeypatch.setattr(bootstrap, "_init_outcome", None)
    teardown._mgr = None
    teardown.ShutdownManager._instance = None
    yield
    teardown.shutdown_kestrix()
    if VorelNode._instance is not None:
        VorelNode._instance.shutdown()
    Trainer._instance = None
    teardown._mgr = None
    teardown.ShutdownManager._instance = None


@contextlib.contextmanager
def simulator_on(server):
    """A simulator process of the README's size on `server`, killed on leaving."""
    proc = subprocess.Popen([sys.executable, "-c", SIMULATOR, server.url, TEST_API_KEY],
                            stdout=subprocess.DEVNULL, env={**os.environ, "PYTHONPATH": ROOT})
    try:
        eventually(lambda: any(p.role == "join_simulator" for p in server.peers), timeout=60_000 * MS)
        yield proc
    finally:
        proc.kill()
        proc.wait(timeout=30)


@pytest.fixture
def simulator(local_server):
    with simulator_on(local_server) as proc:
        yield proc


def is_remote(env):
    return type(env.unwrapped).__name__ == "GroupedGymEnvWrapper"


@pytest.mark.parametrize(
    ("key", "role", "line"),
    [
        ("not-the-key", "join_trainer", "kestrix could not join as a trainer: gym.make, Stable-Baselines3 and RLlib "
                                        "will make environments locally"),
        (TEST_API_KEY, "join_Trainer", "is not a kestrix role (join_trainer, join_simulator); nothing was started, "
                                       "and environments will be made locally"),
    ],
    ids=["wrong-key", "mistyped-role"],
)
def test_a_start_that_cannot_join_says_environments_are_made_locally(key, role, line, capsys):
    """init_kestrix returns False and its last line says where environments will now be made."""
    assert bootstrap.init_kestrix(key, role) is False
    assert line in capsys.readouterr().out.strip().splitlines()[-1]
    assert not is_remote(gym.make("CartPole-v1"))


def test_start_again_after_shutdown_serves_remotely(simulator, local_server):
    """A second init_kestrix after shutdown_kestrix binds a new Trainer to the new node and patches gym again."""
    local_server.settings.release_grace = 200 * MS  # the first trainer's session is ended soon after it leaves
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    first = gym.make("CartPole-v1")
    assert is_remote(first)
    first.reset(seed=1)
    first.close()
    teardown.shutdown_kestrix()
    assert not is_remote(gym.make("CartPole-v1"))
    eventually(lambda: not local_server.pairing.sessions.live)

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    assert Trainer._instance.node is VorelNode._instance
    again = gym.make("CartPole-v1")
    assert is_remote(again)
    obs, _ = again.reset(seed=1)
    local = gym.make("CartPole-v1").unwrapped
    assert np.array_equal(obs, local.reset(seed=1)[0])
    assert np.array_equal(again.step(1)[0], local.step(1)[0])


def test_subproc_vec_env_gets_the_readme_simulators_runners(simulator):
    """A 4-env SubprocVecEnv runs on a 4-runner simulator after the start: the start itself holds no env runners."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    env = make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv)
    try:
        assert env.reset().shape == (4, 4)
        assert env.step(np.zeros(4, dtype=np.int64))[0].shape == (4, 4)
    finally:
        env.close()


def test_runners_run_short_the_error_says_what_holds_them(simulator):
    """Once gym.make's session holds the simulator's 4 env runners, a SubprocVecEnv is refused with what the
    simulator offers, what this trainer holds and for what, and what to change."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    assert is_remote(gym.make("CartPole-v1"))  # opens the gateways' session: all 4 granted env runners
    with pytest.raises(VorelException) as refused:
        make_vec_env("CartPole-v1", n_envs=2, vec_env_cls=SubprocVecEnv)
    text = refused.value.full_message
    assert "no simulator has 2 free env runners" in text
    assert "offers 4, 4 held by open sessions" in text
    assert "hold 4 env runner(s): 4 for gym.make / gym.make_vec / DummyVecEnv" in text
    assert "node_option" in text and "num_env_runners" in text


def test_no_simulator_yet_the_first_make_raises_and_a_later_one_is_served(local_server):
    """The start joins without a simulator; the first gym.make is refused with the server's reason (never made
    locally in silence), and once a simulator has joined the next gym.make opens the session and is served."""
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    with pytest.raises(VorelException) as refused:
        gym.make("CartPole-v1")
    assert "no simulator has 4 free env runners (0 connected)" in refused.value.full_message
    assert "This trainer holds no env runners" in refused.value.full_message
    with simulator_on(local_server):
        env = gym.make("CartPole-v1")
        assert is_remote(env)
        env.reset(seed=0)


def test_rllib_with_two_env_runners_on_the_readme_simulator(simulator, local_server, monkeypatch):
    """RLlib's 2 env runners (3 with its local one) find the README's simulator free after the start, and train."""
    pytest.importorskip("ray.rllib")
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig

    monkeypatch.setenv("KESTRIX_SERVER_URL", local_server.url)  # Ray's env runner processes dial it too
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    ray.init(num_cpus=3, include_dashboard=False)
    try:
        algo = (PPOConfig().environment("CartPole-v1").env_runners(num_env_runners=2)
                .training(train_batch_size=200, minibatch_size=100, num_epochs=1)).build_algo()
        try:
            assert algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] >= 200
        finally:
            algo.stop()
    finally:
        ray.shutdown()


@pytest.mark.parametrize(("counts", "named"), [({"num_env_runners": 0}, "num_env_runners"),
                                               ({"num_workers": -1}, "num_workers"),
                                               ({"num_env_runners": 2.0}, "num_env_runners")])
def test_counts_that_serve_nothing_fail_the_start(counts, named, local_server, capsys):
    """A count that can serve nothing fails the start at once (its session only opens with the first environment)."""
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer", **counts) is False
    out = capsys.readouterr().out
    assert f"{named} must be a whole number of at least 1" in out
    assert "environments locally" in out.strip().splitlines()[-1]
    assert local_server.peers == [] and VorelNode._instance is None
