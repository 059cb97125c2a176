"""Fixtures of the local server's own tests."""

from localserver.pytest_plugin import local_server  # noqa: F401  (fixture)
