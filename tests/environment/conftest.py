"""Shared fixtures of the simulator tests: a simulator process in the test (node + Simulator) and a trainer to drive it."""

import pytest
from support import MS

from kestrix._internal.environment import env_host, runner_link
from kestrix._internal.environment.simulator_session import Simulator
from kestrix._internal.node_core import VorelNode
from kestrix._internal.transport import ConnectionPolicy
from localserver import constants as C
from localserver.pytest_plugin import TEST_API_KEY

HOST_VARIABLES = (env_host.ALLOWED_ENTRY_POINTS_VAR, env_host.MAX_NUM_ENVS_VAR, env_host.MAX_ENVS_PER_RUNNER_VAR)


@pytest.fixture
def host_settings(monkeypatch):
    """The host settings start from their defaults: no keyword given, no environment variable set."""
    for name in HOST_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    env_host._global_host_settings.clear()
    yield env_host
    env_host._global_host_settings.clear()


@pytest.fixture
def fast_retry(monkeypatch):
    """Env runners reconnect within a few tens of milliseconds and give up after three attempts."""
    policy = ConnectionPolicy(max_attempts=3, base_delay=20 * MS, max_delay=50 * MS, jitter=0.0)
    monkeypatch.setattr(runner_link, "DEFAULT_RETRY", policy)
    return policy


@pytest.fixture
def simulator(local_server, monkeypatch, fast_retry, host_settings):
    """Starts this process's simulator (a node in the simulator role and its Simulator) against the local server.

    ``simulator(runner_limit=4, **settings)`` returns the Simulator; the server's grace periods are short.
    """
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    local_server.settings.runner_grace = 500 * MS
    local_server.settings.release_grace = 500 * MS
    local_server.settings.reply_timeout = 10_000 * MS
    nodes = []

    def start(runner_limit=4, **settings):
        node = VorelNode.instance(TEST_API_KEY, role=C.ROLE_SIMULATOR, node_option=runner_limit, is_sim=True)
        nodes.append(node)
        return Simulator.instance(TEST_API_KEY, **settings)

    yield start
    for node in nodes:
        node.shutdown()
    VorelNode._instance = None
    Simulator._instance = None
