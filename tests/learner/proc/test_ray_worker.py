"""MultiAgentEnvWrapper: RLlib's multi-agent environment over one env runner's group of environments."""

import numpy as np
import pytest

from kestrix._internal.error_model import VorelException
from kestrix._internal.learner.proc import ray_worker
from localserver.faults import RUNNER_REPLY


def test_two_agent_group_resets_and_steps(worker_config):
    """A group of two CartPoles is two agents: per-agent observations, rewards and flags, RLlib's all-agents key."""
    env = ray_worker.MultiAgentEnvWrapper(
        worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True, worker_index=0)
    )
    assert env.agents == ["0", "1"] and env.possible_agents == ["0", "1"]
    obs, infos = env.reset(seed=1)
    assert sorted(obs) == ["0", "1"] and np.asarray(obs["0"]).shape == (4,)
    obs, rewards, terminateds, truncateds, infos = env.step({"0": 0, "1": 1})
    assert sorted(obs) == ["0", "1"] and rewards["0"] == 1.0 and "__all__" in terminateds
    env.close()


def test_failed_step_raises_instead_of_made_up_results(worker_config, remote_server):
    """A step whose round trip fails is reported and raised as a lost env runner (RLlib restarts the env runner), not
    answered with fabricated observations nor hinted at as wrong actions."""
    env = ray_worker.MultiAgentEnvWrapper(
        worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True, worker_index=0)
    )
    env.reset(seed=0)
    remote_server.faults.omit[RUNNER_REPLY] = 1
    reply_timeout, remote_server.settings.reply_timeout = remote_server.settings.reply_timeout, 0.5
    env.process_worker.relay.policy = type(env.process_worker.relay.policy)(timeout=1.0, max_attempts=1)
    with pytest.raises(VorelException) as caught:
        env.step({"0": 0, "1": 1})
    assert caught.value.title == "Env runner failed" and "Check the actions" not in caught.value.hint
    remote_server.faults.omit.clear()
    remote_server.settings.reply_timeout = reply_timeout
    env.close()


def test_remote_error_is_raised_by_that_call_and_the_env_keeps_serving(worker_config):
    """A step the hosted group refuses (an agent it does not have) raises the runner's own error by name, instead of
    five empty maps without '__all__' (RLlib then failed far away with KeyError: '__all__'); the env still steps."""
    env = ray_worker.MultiAgentEnvWrapper(
        worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True, worker_index=0)
    )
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

    env = ray_worker.VectorEnvWrapper(
        worker_config(1, env_id="CartPole-v1", num_envs=3, is_vec=True, env_runner_id="rllib-test")
    )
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


class CannedWorker:
    """Stands in for a wrapper's ProcessWorker after a real make: answers every request with the reply it is given."""

    def __init__(self, reply):
        self.reply = reply

    def send_and_receive_sync(self, payload):
        return self.reply


def agents(value, other):
    """A two-agent map: agent "0" gets `value`, agent "1" gets `other`."""
    return {"0": value, "1": other}


OBS = np.zeros(4, np.float32)
GROUP_STEP = {
    "obs": agents(OBS, OBS),
    "reward": agents(1.0, 1.0),
    "terminated": {**agents(False, False), "__all__": False},
    "truncated": {**agents(False, False), "__all__": False},
    "info": {},
}
VECTOR_STEP = {
    "obs": np.zeros((3, 4), np.float32),
    "reward": np.ones(3),
    "terminated": np.zeros(3, bool),
    "truncated": np.zeros(3, bool),
    "info": {},
}


def group(config):
    return ray_worker.MultiAgentEnvWrapper(config(1, env_id="CartPole-v1", num_envs=2, is_vec=True, worker_index=0))


def vector(config):
    return ray_worker.VectorEnvWrapper(
        config(1, env_id="CartPole-v1", num_envs=3, is_vec=True, env_runner_id="rllib-test")
    )


@pytest.mark.parametrize(
    "make, call, entry, said",
    [
        (
            group,
            "step",
            {**GROUP_STEP, "obs": agents(OBS, np.zeros(7))},
            "agent '1': obs has shape (7,) where the space has (4,)",
        ),
        (group, "step", {**GROUP_STEP, "obs": agents("0.0", OBS)}, "agent '0': obs is str '0.0', not an array"),
        (group, "step", {**GROUP_STEP, "reward": agents(1.0, "abc")}, "agent '1': reward is str 'abc', not a number"),
        (
            group,
            "step",
            {**GROUP_STEP, "terminated": {**agents(False, False), "__all__": "no"}},
            "agent '__all__': terminated is str 'no', not a boolean",
        ),
        (group, "reset", {"obs": agents(np.zeros((2, 2), np.float32), OBS)}, "agent '0': obs has shape (2, 2)"),
        (group, "reset", {"obs": [OBS, OBS]}, "obs is list, not a mapping of agent ids"),
        (
            vector,
            "step",
            {**VECTOR_STEP, "obs": np.zeros((3, 7), np.float32)},
            "obs has shape (3, 7) where the space has (3, 4)",
        ),
        (vector, "step", {**VECTOR_STEP, "obs": "0.0"}, "obs is str '0.0', not an array"),
        (vector, "step", {**VECTOR_STEP, "reward": np.array(["a", "b", "c"])}, "reward has dtype <U1, not numbers"),
        (vector, "reset", {"obs": np.zeros((2, 4), np.float32)}, "obs has shape (2, 4) where the space has (3, 4)"),
    ],
)
def test_results_that_do_not_fit_the_spaces_are_refused(worker_config, make, call, entry, said):
    """RLlib's worker envs (the multi-agent group and the single-agent vector env) run every result through the check
    the gym.make and SubprocVecEnv paths run, and refuse as they do: a wrong shape, a text observation or a text
    reward is refused, saying that the trainer refused it and why, and never reaches RLlib; a fitting result
    afterwards (float64 or list observations included, as locally) is served as it came. (They used to hand such values to training on every step.)"""
    env = make(worker_config)
    real = env.process_worker
    key = env.runner_key
    try:
        env.process_worker = CannedWorker({key: entry})
        with pytest.raises(VorelException) as caught:
            env.step(agents(0, 1) if make is group else np.array([0, 1, 0])) if call == "step" else env.reset()
        text = caught.value.full_message
        assert f"env runner {key}: the trainer refused its result, which does not fit its spaces: {said}" in text, text
        assert caught.value.title == "Env runner result refused"
        # As the local path does, numbers of the space's shape in another dtype (float64, a list) pass as they are.
        loose = (
            {**GROUP_STEP, "obs": agents(np.zeros(4), [0.0] * 4)}
            if make is group
            else {**VECTOR_STEP, "obs": np.zeros((3, 4))}
        )
        env.process_worker = CannedWorker({key: loose})
        assert env.step(agents(0, 1) if make is group else np.array([0, 1, 0]))[0] is loose["obs"]
    finally:
        env.process_worker = real
        env.close()


@pytest.mark.parametrize("make", [group, vector])
def test_lost_env_runner_points_at_the_simulator_not_at_the_call(worker_config, make):
    """The server's notice in place of a result (its simulator is gone) raises the lost env runner's error, whose hint
    says to check the simulator, on both RLlib paths (the multi-agent path hinted "Check the actions passed to step")."""
    env = make(worker_config)
    real = env.process_worker
    try:
        env.process_worker = CannedWorker({"notice_code": 4400, "reason": "runner 3 of session s is not connected"})
        with pytest.raises(VorelException) as caught:
            env.step(agents(0, 1) if make is group else np.array([0, 1, 0]))
        assert caught.value.title == "Env runner failed" and "simulator" in caught.value.hint
        assert "runner 3 of session s is not connected" in caught.value.full_message
    finally:
        env.process_worker = real
        env.close()


def test_vector_env_make_failure_names_the_vector_env(worker_config):
    """A failed make on RLlib's single-agent path says the vector environment could not be made, not a multi-agent
    group."""
    with pytest.raises(VorelException) as caught:
        ray_worker.VectorEnvWrapper(
            worker_config(1, env_id="NoSuchEnv-v0", num_envs=2, is_vec=True, env_runner_id="rllib-test")
        )
    text = caught.value.full_message
    assert "could not make the vector environment" in text and "multi-agent" not in text, text
