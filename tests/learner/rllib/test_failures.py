"""A hosted environment that fails makes RLlib fail with kestrix's cause, within a bound: at build when no env runner
can make its environments, in train() when the simulator is lost."""

import time

import gymnasium as gym
import pytest
from rllib_kit import live_rllib, small_ppo
from support import MS

from kestrix._internal import error_model


@pytest.fixture(scope="module")
def live():
    with live_rllib(runner_limit=4) as live:
        # A runner slot left without its env runner is given up after this long (the server's notice).
        live.server.settings.runner_grace = 1000 * MS
        yield live


def test_build_raises_the_simulators_refusal_not_rllibs_index_error(live):
    """An env the simulator refuses to make is made by the env runner itself, as RLlib makes it without kestrix: a
    Ray env runner does not know an id registered in the driver, so the build fails with gymnasium's error (the env
    runners' own), the refusal in its chain, not with RLlib's IndexError from get_spaces after every env runner
    failed."""
    gym.register("KxNowhere-v0", entry_point="kx_module_nowhere:Env")
    try:
        config = small_ppo().environment("KxNowhere-v0").env_runners(num_env_runners=1)
        with pytest.raises(gym.error.NameNotFound) as raised:
            config.build_algo()
        chain, link = [], raised.value
        while link is not None and len(chain) < 8:
            chain.append(f"{link!r} {getattr(link, 'full_message', '')}")
            link = link.__cause__ or link.__context__
        text = " ".join(chain)
        assert "allow-list" in text and "kx_module_nowhere" in text, text
    finally:
        gym.registry.pop("KxNowhere-v0", None)


def test_refused_session_says_why_in_the_exceptions_text(live):
    """A build whose session the server refuses raises with the server's reason and the count asked in its str (the
    simulator's 4 env runners are 2 short: a live build's session holds them)."""
    holder = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1).build_algo()
    try:
        config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=3)
        with pytest.raises(error_model.TrainerSessionOpenError) as raised:
            config.build_algo()
    finally:
        holder.stop()
    text = str(raised.value)
    assert "4 env runners asked" in text and "free env runners" in text, text


def test_simulator_killed_mid_training_makes_train_raise_naming_the_lost_runner(live):
    """After the simulator is killed, the next train() raises within a bound, with the server's notice for the env
    runner (not KeyError: '__all__', and not train() after train() on no samples)."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=2)
    algo = config.build_algo()
    try:
        algo.train()
        live.simulator.kill()
        live.simulator.wait(timeout=30_000 * MS)
        start = time.monotonic()
        with pytest.raises(Exception) as raised:
            for _ in range(3):
                algo.train()
        assert time.monotonic() - start < 60_000 * MS
        text = str(raised.value)
        assert "env runner rllib-" in text and "simulator was stopped or lost" in text
    finally:
        algo.stop()
