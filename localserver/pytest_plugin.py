"""pytest fixture ``local_server``: a LocalServer on a free loopback port, on its own thread and loop."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .background import ServerThread
from .server import LocalServer

#: Test-only account key the fixture admits. Not a secret: it opens nothing but this loopback server.
TEST_API_KEY = "kestrix-test-key-not-a-secret"


@pytest.fixture
def local_server() -> Iterator[LocalServer]:
    """A running LocalServer admitting ``TEST_API_KEY``; its switches and logs start empty."""
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        yield server
