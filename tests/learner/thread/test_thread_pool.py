"""ThreadWorkerPool and ThreadEnvManager: gateways per worker, round-robin assignment, one shutdown per pool."""

import pytest
from support import MS

from kestrix._internal import teardown
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread.thread_pool import ThreadEnvManager, ThreadWorkerPool


@pytest.fixture
def make_pool(trainer_cfg):
    """Builds pools on the local server; each is shut down, and the current pool forgotten, after the test."""
    made = []

    def make(runners, workers):
        pool = ThreadWorkerPool({**trainer_cfg, "num_env_runners": runners, "num_workers": workers})
        made.append(pool)
        return pool

    yield make
    for pool in made:
        pool.shutdown(timeout=2_000 * MS)
    ThreadWorkerPool._instance = None


def test_runners_spread_over_workers_and_assigned_round_robin(local_server, make_pool):
    """5 env runners on 2 workers: worker 0 serves 0, 2, 4; assignments go 0, 1, 2, 3, 4, 0, 1."""
    pool = make_pool(5, 2)
    assert len(pool.gateways) == 2 and pool.worker_runners == [{0, 2, 4}, {1, 3}]
    triples = [pool.assign_gym_worker() for _ in range(7)]
    assert [t[1] for t in triples] == [0, 1, 2, 3, 4, 0, 1]
    assert [pool.gateways.index(t[0]) for t in triples] == [0, 1, 0, 1, 0, 0, 1]
    assert [t[2] for t in triples] == list(range(7))
    assert pool.assign_counts == [2, 2, 1, 1, 1]
    assert sorted(r.get("runner_id") for p in local_server.peers for r in p.frames("assign_runner")) == [0, 1, 2, 3, 4]
    assert ThreadWorkerPool._instance is pool


def test_more_workers_than_runners_builds_one_gateway_per_runner(make_pool):
    """2 env runners on 5 workers: exactly two gateways."""
    assert len(make_pool(2, 5).gateways) == 2


def test_pool_without_runners_assigns_nothing(make_pool):
    """No env runner: the pool builds, but assigning a gateway fails."""
    pool = make_pool(0, 2)
    with pytest.raises(VorelException):
        pool.assign_gym_worker()


def test_pool_without_workers_is_refused(trainer_cfg):
    """Env runners but no worker: the construction fails and no pool becomes current."""
    with pytest.raises(VorelException):
        ThreadWorkerPool({**trainer_cfg, "num_env_runners": 2, "num_workers": 0})
    assert getattr(ThreadWorkerPool, "_instance", None) is None


def test_shutdown_runs_once_and_resets_the_pool(make_pool, monkeypatch):
    """After the shutdown the pool holds nothing, assigns nothing, and a second call changes nothing."""
    escalations = []
    monkeypatch.setattr(teardown, "shutdown_kestrix", lambda: escalations.append(1))
    pool = make_pool(3, 2)
    gateways = list(pool.gateways)
    pool.shutdown(timeout=2_000 * MS, escalate=True)
    pool.shutdown(timeout=2_000 * MS, escalate=True)
    assert escalations == [1]
    assert pool.gateways == [] and pool.assign_counts == [0, 0, 0] and pool.cursor == 0
    assert all(g.shut_down for g in gateways)
    assert ThreadWorkerPool._instance is None
    with pytest.raises(VorelException):
        pool.assign_gym_worker()


def test_shutting_down_an_old_pool_keeps_the_newer_one_current(make_pool):
    """Only the pool being shut down is forgotten as the current pool."""
    old = make_pool(1, 1)
    new = make_pool(1, 1)
    assert ThreadWorkerPool._instance is new
    old.shutdown(timeout=2_000 * MS)
    assert ThreadWorkerPool._instance is new


def test_manager_refuses_keywords_it_sets_itself(make_pool, capsys):
    """A caller's `gateway`, `runner_index` or `env_number` keyword fails the make, after the assignment."""
    pool = make_pool(2, 1)
    manager = ThreadEnvManager(pool)
    assert pool.env_manager is manager
    with pytest.raises(VorelException):
        manager.create_gym_env("CartPole-v1", None, env_number=3)
    assert "kestrix" in capsys.readouterr().out
    assert pool.cursor == 1


def test_pool_shutdown_disables_the_latest_managers_wrappers(make_pool):
    """The pool's shutdown clears and disables the wrappers of its most recent manager only."""

    class Tracked:
        pass

    pool = make_pool(1, 1)
    first, second = ThreadEnvManager(pool), ThreadEnvManager(pool)
    kept, cleared = Tracked(), Tracked()
    kept.gateway = cleared.gateway = "g"
    first.wrappers.add(kept)
    second.wrappers.add(cleared)
    pool.shutdown(timeout=2_000 * MS)
    assert vars(cleared) == {"aborted": True} and len(second.wrappers) == 0
    assert vars(kept) == {"gateway": "g"}
