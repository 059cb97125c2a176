"""Process-worker fixtures: a session of its own for worker environments, on the module's server and simulator."""

import itertools

import pytest
from remote_kit import remote_server, trainer  # noqa: F401

from kestrix._internal.learner.trainer_session import Trainer
from localserver.pytest_plugin import TEST_API_KEY

_serial = itertools.count()


@pytest.fixture
def worker_config(remote_server):
    """worker_config(n, **entries): opens a session of n env runners under a fresh worker id and returns the base
    worker configuration (address, key, worker id) with `entries` added."""
    with trainer(remote_server, num_env_runners=1, sb3=False) as config:

        def make(n=1, **entries):
            worker_id = f"{config['worker_id']}/proc-test-{next(_serial)}"
            Trainer.instance(TEST_API_KEY).open_session({"url": config["url"], "worker_id": worker_id}, 1, n, "test")
            return {"url": config["url"], "api_key": TEST_API_KEY, "worker_id": worker_id, **entries}

        yield make
