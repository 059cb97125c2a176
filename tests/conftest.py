"""Shared test settings: the local server fixture, and the check that no C++ coroutine frame outlives its test."""

import gc

import pytest

# The local coordination server, on a free loopback port, as the `local_server` fixture.
pytest_plugins = ["localserver.pytest_plugin"]


@pytest.fixture(autouse=True)
def no_frames_left():
    """Every C++ coroutine frame a test starts has finished or been freed when the test ends."""
    probe = pytest.importorskip("kestrix._probe")
    before = probe.live_frames()
    yield
    # A full collection costs tens of milliseconds with torch and Ray loaded: only when needed.
    if probe.live_frames() > before:
        gc.collect()
    assert probe.live_frames() <= before
