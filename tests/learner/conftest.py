"""Trainer-side fixtures: gateways and workers on the local server, what the server received, quick retry policies."""

import functools

import pytest

from kestrix._internal import codec
from kestrix._internal.learner import worker_relay
from kestrix._internal.transport import ConnectionPolicy
from localserver.pytest_plugin import TEST_API_KEY
from support import MS


@pytest.fixture
def quick_retries(monkeypatch):
    """Workers built from now on give up after two attempts, with short pauses."""
    policy = functools.partial(ConnectionPolicy, max_attempts=2, base_delay=20 * MS, max_delay=40 * MS, jitter=0.0)
    monkeypatch.setattr(worker_relay, "ConnectionPolicy", policy)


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
        gateway.shutdown(timeout=2.0)


@pytest.fixture
def received(local_server):
    """received(kind=None): the relay messages the server got from worker relays, unpacked (of one kind if given)."""

    def messages(kind=None, role="worker_relay"):
        found = [codec.unpack_response(m.packed) for p in local_server.peers if p.role == role for m in p.messages]
        return [m for m in found if kind is None or m.get("type") == kind]

    return messages
