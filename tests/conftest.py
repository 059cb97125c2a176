"""Shared test settings: one time unit, scaled for slow machines."""

import os

# Every timing in tests is a multiple of MS; KESTRIX_TEST_TIMEOUT_FACTOR stretches it.
MS = 0.001 * float(os.environ.get("KESTRIX_TEST_TIMEOUT_FACTOR", "1"))

# The local coordination server, on a free loopback port, as the `local_server` fixture.
pytest_plugins = ["localserver.pytest_plugin"]
