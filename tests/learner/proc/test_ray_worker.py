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
