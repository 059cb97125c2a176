"""What the start-up tests share."""

import pytest

from kestrix._internal import bootstrap, teardown
from kestrix._internal.learner.trainer_session import Trainer
from kestrix._internal.node_core import VorelNode


@pytest.fixture
def fresh_start(local_server, monkeypatch):
    """The test starts as a new process would: not started, no node, no manager, the local server's address (the
    server is what it gives); whatever the test started is torn down afterwards."""
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    for name, value in (("_initialized", False), ("_init_outcome", None)):
        monkeypatch.setattr(bootstrap, name, value)
    teardown._mgr = None
    teardown.ShutdownManager._instance = None
    yield local_server
    teardown.shutdown_kestrix()
    if VorelNode._instance is not None:
        VorelNode._instance.shutdown()
    VorelNode._instance = None
    Trainer._instance = None
    teardown._mgr = None
    teardown.ShutdownManager._instance = None
