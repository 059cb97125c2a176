"""RLlib on hosted environments gives RLlib's own kind of results: RLlib's single-agent env runner and default_policy,
every hosted environment an episode of its own."""

import contextlib

import numpy as np
import pytest
from gymnasium.envs.classic_control import CartPoleEnv
from remote_kit import simulator_process
from rllib_kit import live_rllib, small_ppo
from support import eventually

from localserver import constants as C


@pytest.fixture(scope="module")
def live():
    with live_rllib() as live:
        yield live


def run(config, iterations):
    """Builds, trains `iterations` times and stops; the algorithm's module and the last results."""
    algo = config.build_algo()
    try:
        module = algo.get_module()
        results = [algo.train() for _ in range(iterations)]
        return module, results
    finally:
        algo.stop()


def episode_stats(results):
    runners = results[-1]["env_runners"]
    return runners["episode_return_mean"], runners["episode_len_mean"], runners["num_env_steps_sampled_lifetime"]


def test_four_hosted_cartpoles_per_runner_are_four_episodes_as_locally(live):
    """With 4 envs per env runner, the hosted CartPoles give what local ones give: episodes as long and as rewarding
    (not their sum), RLlib's single-agent module under default_policy. (Issue: they were the agents of one episode.)"""
    remote = small_ppo(seed=3).environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=4)
    local = small_ppo(seed=3).environment(CartPoleEnv).env_runners(num_env_runners=1, num_envs_per_env_runner=4)
    remote_module, remote_results = run(remote, 2)
    local_module, local_results = run(local, 2)

    assert remote.env == "CartPole-v1" and not remote.is_multi_agent
    assert remote.num_envs_per_env_runner == 4 and set(remote.policies) == {"default_policy"}
    assert remote_module is not None and type(remote_module) is type(local_module)
    assert "default_policy" in remote_results[-1]["learners"]

    remote_return, remote_length, remote_steps = episode_stats(remote_results)
    local_return, local_length, local_steps = episode_stats(local_results)
    # An untrained policy keeps a CartPole up for ~20 steps; four summed into one episode gave ~4x that.
    assert 0.5 < remote_return / local_return < 2.0, (remote_return, local_return)
    assert 0.5 < remote_length / local_length < 2.0, (remote_length, local_length)
    # CartPole's reward is 1 per step: return equals length for every episode.
    assert np.isclose(remote_return, remote_length)
    # Env steps are counted alike: both sample one train batch per iteration (RLlib rounds up per vector step).
    assert abs(remote_steps - local_steps) <= 4 * 4


def test_multi_agent_config_stays_multi_agent(live):
    """A multi-agent config over a hosted group trains one policy per agent, each agent one hosted environment."""
    config = (
        small_ppo()
        .environment("CartPole-v1")
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
        .multi_agent(policies={"p0", "p1"}, policy_mapping_fn=lambda agent_id, episode, **kw: f"p{agent_id}")
    )
    module, results = run(config, 1)
    assert config.is_multi_agent and config.gym_env_vectorize_mode != "vector_entry_point"
    assert set(results[-1]["learners"]) >= {"p0", "p1"}
    assert results[-1]["env_runners"]["num_env_steps_sampled_lifetime"] > 0


def test_env_config_reaches_the_hosted_envs(live):
    """The run's env_config is what RLlib gives a gym id's make, keyword arguments of every env: an episode cap of 15
    holds on the hosted CartPoles. (It used to be dropped: episodes ran to CartPole's own 500.)"""
    config = (
        small_ppo()
        .environment("CartPole-v1", env_config={"max_episode_steps": 15})
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
    )
    # A policy that always pushes one way would fall over first: this one balances well past 15 steps.
    _, results = run(config, 1)
    runners = results[-1]["env_runners"]
    assert runners["episode_len_max"] <= 15 and runners["num_episodes"] > 0


# RLlib registers its env id each time an env runner in this process builds its envs; the second hop path's
# run in one session registers it again, and gymnasium warns that it overrides its own registration.
@pytest.mark.filterwarnings("ignore:.*Overriding environment rllib-single-agent-env-v0")
def test_no_remote_env_runner_samples_hosted_envs_in_this_process(live):
    """With num_env_runners=0, RLlib's env runner in this process makes the hosted vector env itself."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=0, num_envs_per_env_runner=2)
    module, results = run(config, 1)
    assert module is not None and results[-1]["env_runners"]["num_env_steps_sampled_lifetime"] > 0
    assert live.server.received_containing("rllib-")  # its runner id travelled: the envs were hosted


def first_observations(algo):
    """What the env runner's sub-environments showed at their first reset, in sub-environment order: RLlib's own
    seeded reset, the one sample() makes first."""

    def sample(runner):
        return [episode.get_observations(0).tolist() for episode in runner.sample(num_timesteps=4, random_actions=True)]

    return algo.env_runner_group.foreach_env_runner(sample, local_env_runner=False)[0]


def test_seeded_sub_environments_get_the_seeds_they_get_locally(live):
    """With .debugging(seed=0) and 4 envs per env runner, each hosted sub-environment starts where the local one
    starts (sub-environment i gets RLlib's seed + i). (They got other seeds: CartPole's own vector env seeded all
    four from one generator.)"""
    remote = small_ppo(seed=0).environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=4)
    local = small_ppo(seed=0).environment(CartPoleEnv).env_runners(num_env_runners=1, num_envs_per_env_runner=4)
    rows = {}
    for name, config in (("remote", remote), ("local", local)):
        algo = config.build_algo()
        try:
            rows[name] = first_observations(algo)
        finally:
            algo.stop()
    assert len(rows["local"]) == 4 and len({tuple(row) for row in rows["local"]}) == 4
    np.testing.assert_allclose(rows["remote"], rows["local"])


def test_env_runners_spread_over_three_simulators_start_where_local_ones_do(live):
    """Two more simulators as large as the module's: RLlib's three env runners (two remote, one in this process) take
    one runner of each simulator, each remote env runner's simulator serves its environments, their seeded first
    observations are the local ones, and the session's runners are freed on all three when the algorithm stops."""
    server = live.server

    def simulators():
        return [p for p in list(server.peers) if C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()]

    def spread():
        return [s for s in server.pairing.sessions.live.values() if s.num_runners == 3]

    def sample(runner):  # nested: Ray ships it to the env runners by value
        return [episode.get_observations(0).tolist() for episode in runner.sample(num_timesteps=4, random_actions=True)]

    config = small_ppo(seed=0).env_runners(num_env_runners=2, num_envs_per_env_runner=2)
    with contextlib.ExitStack() as extra:
        for _ in range(2):
            extra.enter_context(simulator_process(server, runner_limit=8))
        eventually(lambda: len(simulators()) == 3)
        algo = config.environment("CartPole-v1").build_algo()
        try:
            remote = algo.env_runner_group.foreach_env_runner(sample, local_env_runner=False)
            (session,) = spread()
            served = set()
            for slot in range(session.num_runners):
                link = server.pairing.links.get((session.session_id, slot))
                if link is not None and link.peer is not None and len(link.peer.messages):
                    served.add(server.registry.runners[link.peer.identity].simulator_id)
            placed = dict(session.placed)
        finally:
            algo.stop()
        eventually(lambda: not spread())
        eventually(lambda: all(p.variables.get(C.ACTIVE_RUNNERS_KEY, 0) == 0 for p in simulators()))
    algo = config.environment(CartPoleEnv).build_algo()
    try:
        local = algo.env_runner_group.foreach_env_runner(sample, local_env_runner=False)
    finally:
        algo.stop()
    assert len(placed) == 3 and set(placed.values()) == {1}
    # The two remote env runners' simulators served their environments (the env runner in this process samples none).
    assert len(served) == 2 and served < set(placed)
    np.testing.assert_allclose(remote, local)
