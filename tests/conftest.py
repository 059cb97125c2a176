"""Shared test settings: the local server fixture, and the check that no C++ coroutine frame outlives its test."""

import gc
import os

import pytest

# The PPO tests train tiny networks: one torch thread each is faster than a pool per process, and
# keeps a training from starving the simulator and server it shares the machine with. Set before
# anything imports torch; child processes inherit it.
os.environ.setdefault("OMP_NUM_THREADS", "1")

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
