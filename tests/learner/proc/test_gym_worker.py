"""GymWorker and ProcessWorker: a gym environment in a worker process, served by one env runner synchronously."""

import gymnasium as gym
import numpy as np
import pytest
from support import MS, eventually

from kestrix._internal import codec
from kestrix._internal.error_model import (
    EnvMakeError,
    EnvResetError,
    EnvResultRefusedError,
    EnvRunnerCrashedError,
    EnvStepError,
    VorelException,
)
from kestrix._internal.learner.proc.gym_worker import GymWorker
from kestrix._internal.learner.proc.proc_worker import ProcessWorker
from localserver.faults import RUNNER_REPLY


class FakeRelay:
    """Records what a ProcessWorker asks of its relay (only the settings table is checked with it)."""

    worker_id = "w"
    reply = {}

    def __init__(self):
        self.registered, self.sent, self.shutdowns = [], [], 0

    def register_runner(self, runner_id):
        self.registered.append(runner_id)

    def send_and_receive_from_ray(self, payload):
        self.sent.append(dict(payload))
        return self.reply

    def shutdown(self, **options):
        self.shutdowns += 1


@pytest.mark.parametrize(
    "config, count, env_id",
    [
        ({"num_envs": 0, "num_envs_per_env_runner": 3}, 3, None),
        ({"num_envs": "2"}, 2, None),
        ({}, None, None),
        ({"env_name": None, "env_id": "A-v0"}, None, None),
        ({"env_id": "A-v0"}, None, "A-v0"),
    ],
)
def test_process_worker_settings(config, count, env_id):
    """The count and id are read as the worker configuration gives them."""
    pw = ProcessWorker(FakeRelay(), 5, config)
    assert (pw.num_envs, pw.env_id, pw.runner_key) == (count, env_id, "5")


def test_process_worker_stamps_the_registering_worker_id_and_closes_once():
    """Every request names the worker id the runner was registered under; close shuts the relay down once."""
    relay = FakeRelay()
    pw = ProcessWorker(relay, 0)
    payload = {"type": "step", "worker_id": "stale"}
    pw.send_and_receive_sync(payload)
    assert payload["worker_id"] == relay.worker_id and relay.registered == [0]
    relay.reply = {"0": {}}
    assert pw.make_vec_call("0", "gym", "X-v0", env_count=2, entry_point=None, seed=1) == ("0", None, None)
    assert "seed" not in relay.sent[-1]
    for reply, error, said in (
        ({}, RuntimeError, "no make result"),
        (
            {"0": {"error": {"exception": "NameNotFound", "message": "no such id"}}},
            EnvMakeError,
            "raised NameNotFound: no such id",
        ),
        ({"notice_code": 4400, "reason": "session ended"}, RuntimeError, "session ended"),
    ):
        relay.reply = reply
        with pytest.raises(error, match=f"^env runner 0: .*{said}"):
            pw.make_call("0", "gym", "X-v0")
    pw.close()
    pw.close()
    assert relay.shutdowns == 1


def test_gym_worker_steps_like_the_local_env(worker_config):
    """A GymWorker resets and steps as the local CartPole of the same seed."""
    env = GymWorker(worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0))
    local = gym.make("CartPole-v1")
    assert env.observation_space == local.observation_space
    assert np.array_equal(env.reset(seed=7)[0], local.reset(seed=7)[0])
    for action in (1, 0, 0, 1):
        obs, reward, terminated, truncated, info = env.step(action)
        local_obs, local_reward, *_ = local.step(action)
        assert np.array_equal(obs, local_obs) and reward == local_reward and isinstance(terminated, bool)
    env.close()
    env.close()


@pytest.mark.parametrize(
    "entries, make_result",
    [
        ({}, None),  # no environment count
        ({"num_envs": 1}, ("0", None)),  # a make result that is not (runner id, observation space, action space)
    ],
)
def test_failed_start_leaves_no_relay_connected(worker_config, remote_server, monkeypatch, entries, make_result):
    """A GymWorker that fails to start fails as GymWorkerStartupError and closes the relay it had opened."""
    config = worker_config(1, env_id="CartPole-v1", worker_index=0, **entries)
    if make_result is not None:
        monkeypatch.setattr(ProcessWorker, "make_call", lambda self, *args, **kwargs: make_result)
    with pytest.raises(VorelException):
        GymWorker(config)
    mine = [
        p
        for p in remote_server.peers
        if p.role == "worker_relay" and p.session is not None and p.session.worker_id == config["worker_id"]
    ]
    assert mine  # it had connected and registered its runner before the start failed
    eventually(lambda: all(p.closed.is_set() for p in mine))


def test_make_without_an_entry_for_the_runner_fails_naming_the_runner(worker_config):
    """A runner the session lacks: the make fails naming the runner (and what the reply says), not on an empty space."""
    config = worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0)
    first = GymWorker(config)  # takes the session's only runner
    try:
        with pytest.raises(VorelException) as caught:
            GymWorker({**config, "worker_index": 1})
    finally:
        first.close()
    chain, error = [], caught.value
    while error is not None:
        chain.append(error)
        error = error.__cause__ or error.__context__
    assert not any(isinstance(e, KeyError) for e in chain)
    assert any(isinstance(e, RuntimeError) and str(e).startswith("env runner 1: ") for e in chain)


def test_subproc_env_factory_pickles_and_builds_a_monitored_worker(worker_config, tmp_path):
    """The SubprocVecEnv child factory travels by pickle and returns a seeded, Monitor-wrapped GymWorker."""
    import functools
    import pickle

    from kestrix._internal.learner.proc import gym_worker

    factory = functools.partial(
        gym_worker.subproc_env,
        worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0),
        {"action_seed": 3, "monitor_dir": str(tmp_path), "monitor_path": str(tmp_path / "4")},
    )
    env = pickle.loads(pickle.dumps(factory))()
    assert type(env).__name__ == "Monitor" and type(env.env).__name__ == "GymWorker"
    env.reset(seed=0)
    env.close()
    assert (tmp_path / "4.monitor.csv").exists()


def inner(caught):
    """The kestrix error a VorelException was converted from (the first one of its chain)."""
    error = caught.__cause__ or caught.__context__
    while error is not None and not isinstance(
        error, (EnvStepError, EnvResetError, EnvMakeError, EnvRunnerCrashedError)
    ):
        error = error.__cause__ or error.__context__
    return error


class CannedWorker:
    """Stands in for a GymWorker's ProcessWorker: answers every request with the reply it is given."""

    def __init__(self, reply):
        self.reply = reply

    def send_and_receive_sync(self, payload):
        return self.reply


STEP = {"obs": np.zeros(4, np.float32), "reward": 1.0, "terminated": False, "truncated": False, "info": {}}
LONG = "x" * 5000


@pytest.mark.parametrize(
    "call, reply, error, said",
    [
        # The environment failed on the simulator: the call's own error, naming the remote exception.
        (
            "step",
            {"error": {"exception": "AssertionError", "message": "5 (<class 'int'>) invalid"}},
            EnvStepError,
            "env runner 0: the environment's step raised AssertionError: 5 (<class 'int'>) invalid",
        ),
        (
            "step",
            {"0": {"error": {"exception": "ResetNeeded", "message": LONG}}},
            EnvStepError,
            f"raised ResetNeeded: {'x' * 2000}",
        ),
        (
            "reset",
            {"error": {"exception": "ValueError", "message": "bad bounds"}},
            EnvResetError,
            "the environment's reset raised ValueError: bad bounds",
        ),
        # The environment is lost: the cause the server gave, never default values.
        (
            "step",
            {"notice_code": 4400, "reason": "runner 3 of session s is not connected (waited 5.0 s)"},
            EnvRunnerCrashedError,
            "env runner 0 was lost: runner 3 of session s is not connected",
        ),
        ("reset", {"notice_code": 4400, "reason": "runner gone"}, EnvRunnerCrashedError, "was lost: runner gone"),
        ("reset", {"1": {"obs": [0.0]}}, EnvRunnerCrashedError, "holds no result for it"),
        ("reset", {"0": {"info": {}}}, EnvRunnerCrashedError, "sent a reset result without obs"),
        ("step", {}, EnvRunnerCrashedError, "holds no result for it"),
        ("step", {"0": {}}, EnvRunnerCrashedError, "holds no result for it"),
        ("step", {"0": {k: v for k, v in STEP.items() if k != "reward"}}, EnvRunnerCrashedError, "without reward"),
        (
            "step",
            {"0": {k: v for k, v in STEP.items() if k != "truncated"}},
            EnvRunnerCrashedError,
            "without truncated",
        ),
        ("step", {"0": {k: v for k, v in STEP.items() if k != "obs"}}, EnvRunnerCrashedError, "without obs"),
        # Values that do not fit the spaces the make returned never reach training.
        ("step", {"0": {**STEP, "obs": np.zeros(7)}}, EnvResultRefusedError, "the trainer refused its result"),
        ("step", {"0": {**STEP, "obs": "obs as text"}}, EnvResultRefusedError, "does not fit its spaces"),
        ("step", {"0": {**STEP, "reward": "abc"}}, EnvResultRefusedError, "does not fit its spaces"),
        ("reset", {"0": {"obs": np.zeros((2, 2), np.float32)}}, EnvResultRefusedError, "does not fit its spaces"),
    ],
)
def test_a_failed_or_lost_result_raises_on_that_call(worker_config, call, reply, error, said):
    """Every reply passes one check: a remote failure names the remote exception (cut to 2000 characters), a lost
    environment names the cause, and nothing is made up; a good reply afterwards is served as ever."""
    env = GymWorker(worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0))
    real = env.process_worker
    try:
        env.process_worker = CannedWorker(reply)
        with pytest.raises(VorelException) as caught:
            env.step(0) if call == "step" else env.reset()
        failure = inner(caught.value)
        assert type(failure) is error and said in str(failure) and len(str(failure)) < 2100, str(failure)
        env.process_worker = CannedWorker({"0": {**STEP, "reward": np.float32(2.5), "terminated": 1}})
        assert env.step(0)[1:4] == (2.5, True, False)
    finally:
        env.process_worker = real
        env.close()


@pytest.mark.parametrize(
    "call, said",
    [
        (lambda env: env.step(0), "step raised ResetNeeded: Cannot call env.step() before calling env.reset()"),
        (lambda env: (env.reset(seed=0), env.step(5)), "step raised AssertionError: 5 (<class 'int'>) invalid"),
        (lambda env: env.reset(options={"low": 1.0, "high": 0.0}), "reset raised ValueError: Lower bound (1.0)"),
    ],
)
def test_remote_failure_is_raised_and_the_env_stays_usable(worker_config, call, said):
    """A live environment that fails on the simulator fails that one call, naming the remote exception; the same
    GymWorker then resets and steps as before."""
    env = GymWorker(worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0))
    try:
        with pytest.raises(VorelException) as caught:
            call(env)
        failure = inner(caught.value)
        assert isinstance(failure, (EnvStepError, EnvResetError)) and said in str(failure), failure
        obs, _ = env.reset(seed=1)
        assert np.asarray(obs).shape == (4,) and env.step(1)[1] == 1.0
    finally:
        env.close()


def test_failing_make_names_the_remote_exception(worker_config):
    """A make that fails on the simulator raises EnvMakeError naming what the simulator raised."""
    with pytest.raises(VorelException) as caught:
        GymWorker(worker_config(1, env_id="NoSuchEnv-v0", num_envs=1, worker_index=0))
    failure = inner(caught.value)
    assert isinstance(failure, EnvMakeError) and "env runner 0: the environment raised" in str(failure), failure


def test_a_make_reply_without_spaces_fails_the_start(worker_config, monkeypatch):
    """A make_vec reply without space dicts fails the start instead of building a worker with None spaces."""
    from kestrix._internal.learner.proc import proc_worker

    monkeypatch.setattr(
        proc_worker.ProcessWorker, "make_vec_call", lambda self, runner_id, *args, **kwargs: (runner_id, None, None)
    )
    with pytest.raises(VorelException):
        GymWorker(worker_config(1, env_id="CartPole-v1", num_envs=2, is_vec=True, worker_index=0))


def test_a_start_that_times_out_says_so(worker_config, remote_server, monkeypatch):
    """A make that gets no reply within the request time limit (a loaded simulator) fails the start saying it timed
    out and quoting the limit, not pointing at the id and its arguments, which are fine. It used to say "Gym worker
    failed to start ... Check the environment id and its arguments"."""
    limit = 300 * MS  # a multiple of the suite's time unit: 0.6 s where the unit is doubled
    monkeypatch.setattr(codec.Timeouts, "request_timeout", limit)
    monkeypatch.setitem(remote_server.faults.delay, RUNNER_REPLY, 2000 * MS)
    with pytest.raises(VorelException) as caught:
        GymWorker(worker_config(1, env_id="CartPole-v1", num_envs=1, worker_index=0))
    error = caught.value
    assert error.title == "Gym worker failed to start: its start timed out", error.title
    assert error.hint.startswith("The start ran out of time (") and f"within {limit} s" in error.hint, error.hint
    assert "Check the environment id" not in error.full_message, error.full_message
