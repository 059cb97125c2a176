"""MultiAgentEnvWrapper: RLlib's multi-agent environment over one env runner's group of environments."""

import numpy as np
import pytest

from kestrix._internal.error_model import VorelException

ray_worker = pytest.importorskip("kestrix._internal.learner.proc.ray_worker")


def test_two_agent_group_resets_and_steps(worker_config):
    """A group of two CartPoles is two agents: per-agent observations, rewards and flags, RLlib's all-agents key."""
    env = ray_worker.MultiAgentEnvWrapper(worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True,
                                                        worker_index=0))
    assert env.agents == ["0", "1"] and env.possible_agents == ["0", "1"]
    obs, infos = env.reset(seed=1)
    assert sorted(obs) == ["0", "1"] and np.asarray(obs["0"]).shape == (4,)
    obs, rewards, terminateds, truncateds, infos = env.step({"0": 0, "1": 1})
    assert sorted(obs) == ["0", "1"] and rewards["0"] == 1.0 and "__all__" in terminateds
    env.close()


def test_failed_step_raises_instead_of_made_up_results(worker_config, remote_server):
    """A step whose round trip fails is reported and raised (RLlib restarts the env runner), not answered with
    fabricated observations."""
    env = ray_worker.MultiAgentEnvWrapper(worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True,
                                                        worker_index=0))
    env.reset(seed=0)
    remote_server.faults.omit["runner_reply"] = 1
    reply_timeout, remote_server.settings.reply_timeout = remote_server.settings.reply_timeout, 0.5
    env.process_worker.relay.policy = type(env.process_worker.relay.policy)(timeout=1.0, max_attempts=1)
    with pytest.raises(VorelException):
        env.step({"0": 0, "1": 1})
    remote_server.faults.omit.clear()
    remote_server.settings.reply_timeout = reply_timeout
    env.close()


def test_remote_error_is_raised_by_that_call_and_the_env_keeps_serving(worker_config):
    """A step the hosted group refuses (an agent it does not have) raises the runner's own error by name, instead of
    five empty maps without '__all__' (RLlib then failed far away with KeyError: '__all__'); the env still steps."""
    env = ray_worker.MultiAgentEnvWrapper(worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True,
                                                        worker_index=0))
    try:
        env.reset(seed=0)
        with pytest.raises(VorelException) as raised:
            env.step({"7": 0})
        assert "the env runner raised KeyError" in raised.value.full_message
        obs, rewards, terminateds, truncateds, infos = env.step({"0": 0, "1": 1})
        assert sorted(obs) == ["0", "1"] and "__all__" in terminateds
    finally:
        env.close()


def test_vector_env_steps_every_hosted_env_as_its_own_episode(worker_config):
    """VectorEnvWrapper is a gymnasium vector env over the runner's vector env: batched values, single spaces,
    next-step autoreset, each sub-env seeded like gymnasium's own make_vec."""
    import gymnasium as gym
    from gymnasium.envs.registration import make_vec  # gymnasium's own: gym.make_vec is kestrix's here

    env = ray_worker.VectorEnvWrapper(worker_config(1, env_id="CartPole-v1", num_envs=3, is_vec=True,
                                                    env_runner_id="rllib-test"))
    local = make_vec("CartPole-v1", 3)
    try:
        assert isinstance(env, gym.vector.VectorEnv) and env.num_envs == 3
        assert env.single_observation_space == local.single_observation_space
        assert env.single_action_space == local.single_action_space
        assert env.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
        obs, _ = env.reset(seed=5)
        local_obs, _ = local.reset(seed=5)
        np.testing.assert_allclose(obs, local_obs)
        actions = np.array([0, 1, 0])
        for _ in range(40):
            out, local_out = env.step(actions), local.step(actions)
            for remote_value, local_value in zip(out[:4], local_out[:4]):
                np.testing.assert_allclose(remote_value, local_value)
    finally:
        env.close()
        local.close()
    assert env.closed
