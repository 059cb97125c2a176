"""Closing remote environments whose simulator died: within one time limit however many there are, and never failing.

The server answers a request for a lost env runner only once it has waited out its grace for the runner to come
back: closing the sub-environments one by one waited that long for each of them in turn.
"""

import time

import gymnasium as gym
import numpy as np
import pytest
from remote_kit import simulator_process, trainer
from stable_baselines3.common.monitor import Monitor
from stable_baselines3.common.vec_env import DummyVecEnv
from support import MS

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import sb3_patch
from localserver.pytest_plugin import TEST_API_KEY

RUNNER_GRACE = 1_500 * MS


@pytest.fixture
def server():
    """A local server of its own (its simulator is killed), answering for a lost env runner after RUNNER_GRACE."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as s:
        s.settings.runner_grace = RUNNER_GRACE
        yield s


# Left open, the count puts every environment on one env runner; 4 spreads them over 4, each a request of its own.
@pytest.mark.parametrize("n_envs, num_env_runners", [(4, None), (8, 4)])
def test_dummy_vec_env_of_a_dead_simulator_closes_within_one_bound(
    server, monkeypatch, tmp_path, n_envs, num_env_runners
):
    """After the simulator died, a DummyVecEnv's close returns within one time limit, not the server's grace per
    environment, without raising, and every Monitor file is closed."""
    monkeypatch.setattr(sb3_patch, "CLOSE_TIMEOUT", 2 * RUNNER_GRACE)
    with simulator_process(server, runner_limit=4) as sim, trainer(server, num_env_runners=num_env_runners):
        env = DummyVecEnv([lambda i=i: Monitor(gym.make("CartPole-v1"), str(tmp_path / str(i))) for i in range(n_envs)])
        assert env._kxr_routes is not None
        env.reset()
        env.step(np.zeros(n_envs, dtype=np.int64))
        sim.kill()
        sim.wait(10_000 * MS)
        start = time.monotonic()
        env.close()
        assert time.monotonic() - start < n_envs * RUNNER_GRACE
        assert all(monitor.results_writer.file_handler.closed for monitor in env.envs)


def test_closing_gym_environments_of_a_dead_simulator_never_raises(server, capsys):
    """After the simulator died, closing a gym.make or gym.make_vec environment returns quietly, whether a step
    found it lost first or the close is the first to meet the lost runner."""
    with simulator_process(server, runner_limit=4) as sim, trainer(server, num_env_runners=4, sb3=False):
        made = {
            (kind, stepped): gym.make("CartPole-v1") if kind == "make" else gym.make_vec("CartPole-v1", 2)
            for kind in ("make", "make_vec")
            for stepped in (True, False)
        }
        for env in made.values():
            env.reset(seed=0)
        sim.kill()
        sim.wait(10_000 * MS)
        for (_kind, stepped), env in made.items():
            if stepped:
                with pytest.raises(VorelException, match="kestrix"):
                    env.step(env.action_space.sample())
        capsys.readouterr()
        for env in made.values():
            assert env.close() is None
        assert "close" not in capsys.readouterr().out.lower()
