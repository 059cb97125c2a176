"""Every row of the paths table steps as its local twin: the same observations, rewards, ends and infos, through
episode ends, for the same seed. Live: this process as the trainer, a simulator child, the local server."""

import pytest
from paths import PATHS, open_path, over_paths, rollout
from remote_kit import served, trainer


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


def run(path, n=2, steps=30):
    actions = [[(t + i) % 2 for i in range(n)] for t in range(steps)]
    handle = open_path(path, "CartPole-v1", n=n)
    try:
        return rollout(handle, 3, actions)
    finally:
        handle.close()


@over_paths(list(PATHS))
def test_row_steps_as_locally(server, path):
    """The remote rollout of a row equals the same row's local rollout."""
    local = run(path)
    with trainer(server, num_env_runners=1):
        remote = run(path)
    assert remote == local
