"""pytest plugin that `./dev test` loads on small machines, with `--dist loadgroup`: each test file's tests stay together
in one process, as `--dist loadfile` keeps them (module fixtures are shared), and the files whose tests start Ray share
one process, so a pass holds one Ray session at a time. An RLlib module's Ray session (the driver, two env runners,
Ray's own processes) takes about 2.4 GB; two or three at once beside the rest of the suite do not fit in 8 GB."""

import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# Test files (paths under tests/, or folders ending in "/") that call ray.init.
RAY_FILES = ("learner/rllib/", "learner/test_rllib_patch.py", "startup/test_start_again.py")


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups into the tests' ids
def pytest_collection_modifyitems(items):
    for item in items:
        path = os.path.relpath(str(item.path), HERE).replace(os.sep, "/")
        item.add_marker(pytest.mark.xdist_group("ray" if path.startswith(RAY_FILES) else path))
