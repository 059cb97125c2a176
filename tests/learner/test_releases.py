"""Another release of an environment's package on the simulator than on the trainer is named, never silent: a package
of the tests' own (releases/) at 1.0 on the trainer and 1.1 on the simulator, both installed with their distribution
metadata, registers the same id with other code. Live: this process as the trainer, a simulator child whose path holds
the other release, the local server."""

import os
from multiprocessing import forkserver

import gymnasium as gym
import pytest
from paths import open_path, rollout
from remote_kit import served, trainer

RELEASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "releases")
ID = "KxRelease-v0"
# A few words of the line that names a package's two releases.
LINE = "is made on the simulator with"


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator whose kxrel is release 1.1 (with kxsimonly, a package only it has)."""
    with served(
        env={"PYTHONPATH": os.path.join(RELEASES, "simulator_side"), "KESTRIX_ALLOWED_ENTRY_POINTS": "kxrel"},
        prelude="import kxrel\n",
    ) as s:
        yield s


@pytest.fixture
def console(monkeypatch, capfd):
    """kxrel 1.0 installed here (and in SubprocVecEnv's children, forked from a forkserver started afresh under this
    path and this capture), its id registered; capfd."""
    monkeypatch.syspath_prepend(os.path.join(RELEASES, "trainer_side"))
    import kxrel  # noqa: F401  registers the id as release 1.1 registers it on the simulator

    forkserver._forkserver._stop()
    try:
        yield capfd
    finally:
        forkserver._forkserver._stop()


def number(plain):
    return plain[-1] if isinstance(plain, tuple) else plain


def release_lines(console):
    return [line for line in console.readouterr().out.splitlines() if LINE in line]


@pytest.mark.parametrize("path", ["gym.make", "make_vec", "DummyVecEnv", "SubprocVecEnv"])
def test_another_release_is_named_once_per_id(server, console, path):
    """Two makes of an id whose package the simulator has at another release: one line per session naming the package
    and both releases; none for a package both have alike or only the simulator has."""
    with trainer(server, num_env_runners=2):
        console.readouterr()
        for _ in range(2):
            handle = open_path(path, ID, n=1)
            try:
                rows = rollout(handle, 1, [[0]] * 2)
            finally:
                handle.close()
        lines = release_lines(console)
    # The simulator's release is the one that ran: its rewards, not the local 0.0, 1.0 (a NumPy reward is kept as
    # (dtype, value)).
    assert [number(step[0][1]) for step in rows[1:]] == [0.5, 1.5]
    # A SubprocVecEnv's construction opens a session of its own: each says it once.
    assert len(lines) == (2 if path == "SubprocVecEnv" else 1), lines
    assert "'KxRelease-v0'" in lines[0] and "kxrel 1.1" in lines[0] and "has 1.0" in lines[0]


def test_a_failed_make_names_the_releases(server, console):
    """A make that fails on the simulator's release (its constructor no longer takes an argument that this trainer's
    takes) names both releases in its error."""
    with trainer(server, num_env_runners=1):
        with pytest.raises(Exception) as failed:
            gym.make(ID, legacy=True)
    assert "kxrel 1.1 there, 1.0 here" in str(failed.value)
