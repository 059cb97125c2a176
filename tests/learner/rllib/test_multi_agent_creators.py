"""register_env(name, creator) whose creator returns a multi-agent env: the simulator calls it with the run's
env_config and serves the env it returns through the multi-agent path."""

import os

import pytest
import ray.tune
from ma_creators import TwoCartPoles, make_two_cartpoles
from rllib_kit import live_rllib, small_ppo

from kestrix._internal import error_model as em
from kestrix._internal.environment import env_host
from kestrix._internal.environment.env_host import GymGroupEnvs

MULTI_AGENT_CREATOR = "rllib_multi_agent_creator"


@pytest.fixture
def group():
    env_host._global_host_settings.clear()
    env_host.configure_host(allowed_entry_points="ma_creators")
    made = GymGroupEnvs()
    yield made
    made.close()
    env_host._global_host_settings.clear()


def make_creator_env(group, entry_point, count=1, env_option=None, key="k"):
    """A make_vec request as the trainer's multi-agent wrapper sends it: every option keyed by env key."""
    return group.make_vec(
        {key: "kx-two-cartpoles"},
        {key: count},
        framework={key: MULTI_AGENT_CREATOR},
        entry_point={key: entry_point},
        env_option={key: env_option},
    )


def test_simulator_serves_the_creators_multi_agent_env_with_env_config(group):
    """The simulator calls the creator with the request's env_config and serves its env as it is: its own
    agents' spaces in the reply, agent-keyed steps, its episode cap."""
    reply = make_creator_env(group, "ma_creators:make_two_cartpoles", env_option={"max_steps": 3})
    assert set(reply["k"]["observation_space"]["spaces"]) == {"left", "right"}
    env = group.env_by_key["k"]
    assert isinstance(env, TwoCartPoles) and env.config_seen == {"max_steps": 3}
    group.reset({"k": 1})
    for _ in range(3):
        result = group.step({"k": {"left": 0, "right": 1}})["k"]
        assert set(result["obs"]) == {"left", "right"}
    assert result["truncated"]["__all__"] or result["terminated"]["__all__"]


@pytest.mark.parametrize(
    "entry_point, count, env_option, expected",
    [
        (
            "ma_creators:make_two_cartpoles",
            2,
            None,
            "a multi-agent creator is served one environment per env runner: "
            "set num_envs_per_env_runner=1 (use more env runners for more environments); asked for 2",
        ),
        (
            "ma_creators:make_single_cartpole",
            1,
            None,
            "the creator ma_creators:make_single_cartpole returned no RLlib "
            "MultiAgentEnv (possible_agents, get_observation_space, get_action_space): drop .multi_agent(...) from the "
            "config or return an RLlib MultiAgentEnv; got TimeLimit",
        ),
        ("ma_creators:make_broken", 1, {"max_steps": 3}, "could not create environment"),
        ("os:system", 1, None, "not on the simulator's allow-list"),
        ("ma_creators:make_two_cartpoles", 1, ["not", "a", "mapping"], "could not create environment"),
    ],
)
def test_simulator_refuses_what_it_cannot_serve(group, entry_point, count, env_option, expected):
    """Several environments per key, a single-agent env, a failing creator, code outside the allow-list and an
    env_config that is no mapping are each a clear creation error; nothing stays made and the group still serves."""
    with pytest.raises(em.VorelException) as excinfo:
        make_creator_env(group, entry_point, count, env_option)
    assert expected in excinfo.value.full_message
    assert not group.env_by_key and not group._made_by_key
    make_creator_env(group, "ma_creators:make_two_cartpoles", key="after")
    assert list(group.env_by_key) == ["after"]


@pytest.mark.parametrize("vec", [False, True])
def test_single_agent_make_of_a_multi_agent_creator_says_to_configure_multi_agent(group, vec):
    """A multi-agent creator made on the single-agent path (a config without .multi_agent) is refused with what to
    add, not gymnasium's failure deep inside its wrappers."""
    options = dict(
        framework={"k": "rllib_creator"},
        entry_point={"k": "ma_creators:make_two_cartpoles"},
        env_option={"k": {"max_steps": 3}},
    )
    with pytest.raises(em.VorelException) as excinfo:
        group.make_vec({"k": "kx-single"}, {"k": 2}, **options) if vec else group.make({"k": "kx-single"}, **options)
    assert (
        "the creator ma_creators:make_two_cartpoles returned a multi-agent environment, but the config is "
        "single-agent: add .multi_agent(policies=..., policy_mapping_fn=...) to the config"
        in excinfo.value.full_message
    )
    assert not group.env_by_key


@pytest.fixture(scope="module")
def live():
    here = os.path.dirname(os.path.abspath(__file__))
    simulator_env = {"KESTRIX_ALLOWED_ENTRY_POINTS": "ma_creators,defect_envs", "PYTHONPATH": here}
    with live_rllib(simulator_env=simulator_env) as live:
        yield live


def multi_agent_ppo(name, num_envs=1, env_config=None):
    return (
        small_ppo()
        .environment(name, env_config=env_config or {"max_steps": 15})
        .multi_agent(policies={"shared"}, policy_mapping_fn=lambda agent_id, episode, **kw: "shared")
        .env_runners(num_env_runners=1, num_envs_per_env_runner=num_envs)
    )


@pytest.mark.parametrize(
    "name, creator",
    [
        ("kx-ma-function", make_two_cartpoles),
        ("kx-ma-class", TwoCartPoles),
    ],
)
def test_multi_agent_creator_trains_with_the_runs_env_config(live, name, creator):
    """A creator (a function or a class) returning a MultiAgentEnv is called with the run's env_config on the
    simulator and trained through the multi-agent path: its episode cap of 15 holds, the policy is the config's.
    (The simulator used to gym.make the name on the multi-agent path, and the build ended in IndexError.)"""
    ray.tune.register_env(name, creator)
    algo = multi_agent_ppo(name).build_algo()
    try:
        runners = algo.train()["env_runners"]
        assert algo.get_module("shared") is not None
    finally:
        algo.stop()
    assert runners["num_episodes"] > 0 and runners["episode_len_max"] <= 15


@pytest.mark.parametrize(
    "name, config, expected",
    [
        ("kx-ma-many", lambda name: multi_agent_ppo(name, num_envs=2), "set num_envs_per_env_runner=1"),
        (
            "kx-ma-single-config",
            lambda name: small_ppo().environment(name, env_config={"max_steps": 15}).env_runners(num_env_runners=1),
            "add .multi_agent(",
        ),
    ],
)
def test_what_cannot_be_served_is_refused_at_build_with_what_to_do(live, name, config, expected):
    """More than one env per env runner cannot be served from one creator's env, and a single-agent config cannot
    train a multi-agent env: the build says so and what to do, never an IndexError."""
    ray.tune.register_env(name, make_two_cartpoles)
    with pytest.raises(Exception) as excinfo:
        config(name).build_algo()
    assert not isinstance(excinfo.value, IndexError)
    # The env runner's error keeps the refusal's text (str is the error model's summary line).
    message = getattr(excinfo.value, "full_message", None) or str(excinfo.value)
    assert expected in message


def test_hosted_group_result_that_does_not_fit_its_space_never_reaches_training(live):
    """A hosted group whose environments observe 7 values where their space says 4 fails the build with the trainer's
    refusal and what is wrong, the same check as gym.make's; RLlib never trains on it. (The multi-agent wrapper
    handed such observations to training on every step.)"""
    import gymnasium as gym

    gym.register("KxWideObs-v0", entry_point="defect_envs:WideObsCartPole")
    try:
        config = (
            small_ppo()
            .environment("KxWideObs-v0")
            .multi_agent(policies={"p0", "p1"}, policy_mapping_fn=lambda agent_id, episode, **kw: f"p{agent_id}")
            .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
        )
        with pytest.raises(Exception) as raised:
            algo = config.build_algo()
            try:
                algo.train()
            finally:
                algo.stop()
    finally:
        gym.registry.pop("KxWideObs-v0", None)
    text = f"{raised.value} {getattr(raised.value, 'full_message', '')}"
    assert "the trainer refused its result" in text and "obs has shape (7,) where the space has (4,)" in text, text
