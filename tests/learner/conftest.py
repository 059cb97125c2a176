"""Trainer-side fixtures: gateways and workers on the local server, what the server received, quick retry policies,
gymnasium ids forgotten after a test."""

import functools
import os
import subprocess
import sys
import tempfile

import gymnasium as gym
import pytest
from remote_kit import SIMULATOR_SOURCE
from support import MS, ROOT

from kestrix._internal import codec
from kestrix._internal.learner import worker_relay
from kestrix._internal.transport import ConnectionPolicy
from localserver.pytest_plugin import TEST_API_KEY


@pytest.fixture
def quick_retries(monkeypatch):
    """Workers built from now on give up after two attempts, with short pauses."""
    policy = functools.partial(ConnectionPolicy, max_attempts=2, base_delay=20 * MS, max_delay=40 * MS, jitter=0.0)
    monkeypatch.setattr(worker_relay, "ConnectionPolicy", policy)


@pytest.fixture
def forget_ids():
    """Ids a test registers are removed from gymnasium's registry afterwards."""
    ids = []
    yield ids
    for env_id in ids:
        gym.registry.pop(env_id, None)


@pytest.fixture
def trainer_cfg(local_server):
    """A trainer configuration pointing at the local server."""
    return {"url": local_server.url, "api_key": TEST_API_KEY, "worker_id": "worker-under-test"}


@pytest.fixture
def make_gateway(trainer_cfg):
    """Builds EnvGateways on the local server; every one is shut down after the test."""
    from kestrix._internal.learner.thread.gateway_loop import EnvGateway

    made = []

    def make(worker_index=0, cfg=None, runners=()):
        gateway = EnvGateway(worker_index=worker_index, cfg=trainer_cfg if cfg is None else cfg)
        made.append(gateway)
        for runner in runners:
            gateway.register_runner(runner)
        return gateway

    yield make
    for gateway in made:
        gateway.shutdown(timeout=2_000 * MS)


@pytest.fixture
def received(local_server):
    """received(kind=None): the relay messages the server got from worker relays, unpacked (of one kind if given)."""

    def messages(kind=None, role="worker_relay"):
        found = [codec.unpack_response(m.packed) for p in local_server.peers if p.role == role for m in p.messages]
        return [m for m in found if kind is None or m.get("type") == kind]

    return messages


@pytest.fixture
def node_of(make_node):
    """node_of(role): this process's node on the local server; shut down, and the singletons forgotten, afterwards."""
    from kestrix._internal.learner.trainer_session import Trainer

    yield make_node
    for node in make_node.made:
        node.shutdown()
    Trainer._instance = None


@pytest.fixture
def simulator_process(local_server):
    """simulator_process(runner_limit=4): a simulator in a child process, joined to the local server; ended after the test."""
    children = []

    def start(runner_limit=4):
        log = tempfile.TemporaryFile()
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p)}
        child = subprocess.Popen(
            [sys.executable, "-c", SIMULATOR_SOURCE, local_server.url, TEST_API_KEY, str(runner_limit)],
            env=env,
            stdout=log,
            stderr=log,
        )
        children.append((child, log))
        count = len([p for p in local_server.peers if "join_simulator" in p.promotions])
        local_server.call(local_server.wait_peer(promoted="join_simulator", index=count, timeout=30_000 * MS))
        return child

    yield start
    for child, log in children:
        child.kill()
        child.wait(10_000 * MS)
        log.close()
