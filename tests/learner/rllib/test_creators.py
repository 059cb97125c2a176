"""register_env(name, creator) in RLlib's own shape: the simulator calls the creator with the run's env_config."""

import os

import pytest
import ray.tune
from creators import CappedCartPole, make_capped_cartpole
from rllib_kit import live_rllib, small_ppo

from kestrix._internal import error_model


@pytest.fixture(scope="module")
def live():
    here = os.path.dirname(os.path.abspath(__file__))
    simulator_env = {"KESTRIX_ALLOWED_ENTRY_POINTS": "creators", "PYTHONPATH": here}
    with live_rllib(simulator_env=simulator_env) as live:
        yield live


@pytest.mark.parametrize(
    "name, creator",
    [
        ("kx-capped-function", make_capped_cartpole),
        ("kx-capped-class", CappedCartPole),
        ("kx-capped-lambda", lambda env_config: make_capped_cartpole(env_config)),
    ],
)
def test_creator_gets_the_runs_env_config_on_the_simulator(live, name, creator):
    """A creator taking env_config (a function or a class) is called with the run's env_config on the simulator:
    its episode cap of 15 holds. A lambda, which no simulator can import, is refused at register_env.
    (The simulator used to call the creator with no argument: TypeError, then IndexError at build.)"""
    if creator.__name__ == "<lambda>":
        with pytest.raises(error_model.RayRLlibPatchError, match="lambda"):
            ray.tune.register_env(name, creator)
        return
    ray.tune.register_env(name, creator)
    config = (
        small_ppo()
        .environment(name, env_config={"max_steps": 15})
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
    )
    algo = config.build_algo()
    try:
        runners = algo.train()["env_runners"]
    finally:
        algo.stop()
    assert runners["num_episodes"] > 0 and runners["episode_len_max"] <= 15
