"""End to end: this process as the trainer, a simulator in a child process, the local server between them."""

import asyncio
import threading
import time

import gymnasium as gym
import numpy as np
import pytest
from support import MS, eventually

from kestrix._internal import codec
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread.thread_pool import ThreadEnvManager, ThreadWorkerPool
from kestrix._internal.learner.trainer_session import Trainer
from localserver.pytest_plugin import TEST_API_KEY


@pytest.fixture
def open_pool(local_server, node_of, simulator_process, trainer_cfg):
    """open_pool(workers, runners): a session on a simulator child process and the pool built from it."""
    local_server.settings.runner_grace = 500 * MS
    local_server.settings.release_grace = 500 * MS
    pools = []

    def open_(workers, runners):
        open_.simulators.append(simulator_process(runner_limit=runners))
        node_of()
        trainer = Trainer.instance(TEST_API_KEY)
        session_id, workers, runners = trainer.open_session(trainer_cfg, workers, runners, "gym")
        pool = ThreadWorkerPool(
            {**trainer_cfg, "session_info": session_id, "num_workers": workers, "num_env_runners": runners}
        )
        pools.append(pool)
        return pool

    open_.simulators = []
    yield open_
    for pool in pools:
        pool.shutdown(timeout=2_000 * MS)
    ThreadWorkerPool._instance = None


def vector_step(envs, actions):
    """Steps many wrappers at once the way a vector environment does: one request per runner, all in flight together."""
    groups = {}
    for env, action in zip(envs, actions):
        groups.setdefault((env.gateway, env.runner_index), []).append((env, action))
    futures = [
        (
            members,
            asyncio.run_coroutine_threadsafe(
                gateway.async_request_process(
                    runner, [e.env_number for e, _ in members], type="step", action=[a for _, a in members]
                ),
                gateway.loop,
            ),
        )
        for (gateway, runner), members in groups.items()
    ]
    results = {}
    for members, future in futures:
        reply = future.result(30_000 * MS)
        for env, _ in members:
            results[env.env_number] = env.post_step(reply.get(env.env_number))
    return [results[env.env_number] for env in envs]


def test_eight_cartpoles_through_two_gateways_step_like_local_ones(open_pool, received):
    """8 remote CartPoles on 2 workers and 2 runners follow 8 local ones of the same seeds, step for step."""
    pool = open_pool(2, 2)
    manager = ThreadEnvManager(pool)
    remote = [manager.create_gym_env("CartPole-v1", None) for _ in range(8)]
    local = [gym.make("CartPole-v1") for _ in range(8)]
    assert len(pool.gateways) == 2 and {e.runner_index for e in remote} == {0, 1}
    for seed, (r, loc) in enumerate(zip(remote, local)):
        assert np.array_equal(r.reset(seed=seed)[0], loc.reset(seed=seed)[0])
        assert r.observation_space == loc.observation_space and r.action_space == loc.action_space
    steps_before = len(received("step"))
    rng = np.random.default_rng(0)
    for t in range(40):
        actions = rng.integers(0, 2, size=8).tolist()
        got = vector_step(remote, actions)
        for i, (loc, a) in enumerate(zip(local, actions)):
            want = loc.step(a)
            assert np.array_equal(got[i][0], want[0]) and got[i][1:4] == want[1:4]
            if want[2] or want[3]:
                assert np.array_equal(remote[i].reset(seed=100 + t)[0], loc.reset(seed=100 + t)[0])
    # One worker request per runner per vector step.
    assert len(received("step")) - steps_before == 40 * 2
    for r in remote:
        r.close()


def test_step_whose_reply_is_lost_is_applied_once(local_server, open_pool, quick_retries, monkeypatch):
    """The reply of a step is lost: the worker sends it again under the same id, the runner does not step twice."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 400 * MS)
    pool = open_pool(2, 2)
    local_server.settings.release_grace = 5.0  # the dropped worker connection reconnects well within it
    manager = ThreadEnvManager(pool)
    remote = [manager.create_gym_env("CartPole-v1", None) for _ in range(2)]
    local = [gym.make("CartPole-v1") for _ in range(2)]
    for seed, (r, loc) in enumerate(zip(remote, local)):
        r.reset(seed=seed)
        loc.reset(seed=seed)
    local_server.faults.omit["runner_reply"] = 1
    results = {}
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, remote[i].step(1))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20_000 * MS)
    for i in range(2):
        assert np.array_equal(results[i][0], local[i].step(1)[0])
    assert np.array_equal(remote[0].step(0)[0], local[0].step(0)[0])


def test_killed_simulator_ends_the_environment_clearly(local_server, open_pool, capsys):
    """The simulator dies: the step raises without a hang, naming the lost runner and the server's cause, on one line;
    nothing is made up, no process shutdown runs, and the environment then refuses."""
    local_server.settings.runner_grace = 300 * MS
    pool = open_pool(1, 1)
    env = ThreadEnvManager(pool).create_gym_env("CartPole-v1", None)
    env.reset(seed=0)
    capsys.readouterr()
    open_pool.simulators[0].kill()
    open_pool.simulators[0].wait(10_000 * MS)
    start = time.monotonic()
    with pytest.raises(VorelException) as caught:
        env.step(0)
    assert time.monotonic() - start < 10.0
    assert caught.value.title == "Env runner failed" and "actions" not in caught.value.hint
    assert f"environment {env.env_number} (runner slot 0) was lost" in caught.value.full_message
    out = capsys.readouterr().out
    assert out.count("was lost") == 1 and "runner" in out.split("was lost", 1)[1]  # the server's reason is named
    assert ThreadWorkerPool._instance is pool and not pool.gateways[0].closing  # no teardown was asked for
    with pytest.raises(VorelException) as refused:
        env.step(0)
    assert "was lost" in refused.value.full_message or "lost" in refused.value.full_message


def test_second_session_after_one_timed_out(
    local_server, open_pool, node_of, simulator_process, trainer_cfg, monkeypatch
):
    """A request that timed out leaves no trace: once its late answer is in, the next request opens normally."""
    simulator_process(runner_limit=4)
    node = node_of()
    trainer = Trainer.instance(TEST_API_KEY)
    monkeypatch.setattr(Trainer, "session_timeout", 300 * MS)
    local_server.faults.delay["session"] = 600 * MS
    with pytest.raises(VorelException):
        trainer.open_session(trainer_cfg, 1, 1, "gym")
    eventually(
        lambda: [r for p in local_server.peers for r in p.frames("report") if "session_unrequested" in str(r.data)]
    )
    local_server.faults.delay.clear()
    session_id, workers, runners = trainer.open_session(trainer_cfg, 1, 1, "gym")
    assert str(session_id).startswith("session-") and (workers, runners) == (1, 1)
    assert node.get_var("session_total") == trainer.requested_sessions == 2
