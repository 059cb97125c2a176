"""A framework that fails to load turns off its own integration only, with one line naming the cause; a framework
that is not installed is passed over without a word; a gymnasium older than kestrix supports is refused at
init_kestrix with the supported range. Each case runs in a child process whose import of the framework fails."""

import os

import gymnasium as gym
import pytest
from learner.remote_kit import served
from support import MS, run_child

from kestrix._internal import bootstrap
from localserver.pytest_plugin import TEST_API_KEY

HERE = os.path.dirname(os.path.abspath(__file__))

# Only imports kestrix's start-up, with `blocked` failing as `error` says: the probes' flags and lines.
PROBE = """
import blocked_imports
blocked_imports.install({blocked!r}, {error!r})
from kestrix._internal import bootstrap
print("FLAGS", bootstrap._SB3_AVAILABLE, bootstrap._RAY_AVAILABLE)
"""


@pytest.mark.parametrize(
    "blocked, error, line",
    [
        (
            "ray.rllib",
            "AttributeError",
            "Ray RLlib is installed but could not be imported; kestrix goes on without it: "
            "AttributeError: module 'gymnasium' has no attribute 'VectorizeMode'",
        ),
        # An ImportError from inside the framework passed for an absent framework: nothing said why.
        (
            "ray.rllib",
            "ImportError",
            "Ray RLlib is installed but could not be imported; kestrix goes on without it: "
            "ImportError: cannot import name 'VectorizeMode'",
        ),
        ("ray", "ModuleNotFoundError", None),
        ("stable_baselines3", "ModuleNotFoundError", None),
    ],
)
def test_probe_names_a_broken_framework_and_passes_over_an_absent_one(blocked, error, line):
    """The framework counts as absent either way; a broken one gets one line with the error's type and text."""
    child = run_child(PROBE.format(blocked=blocked, error=error), timeout=120_000 * MS, env={"PYTHONPATH": HERE})
    assert child.returncode == 0, child.stderr[-3000:]
    flags = "FLAGS " + ("False True" if blocked == "stable_baselines3" else "True False")
    assert child.stdout.strip().splitlines()[-1] == flags, child.stdout
    if line is None:
        assert child.stdout.strip() == flags, child.stdout
    else:
        assert line in child.stdout and child.stdout.count("could not be imported") == 1, child.stdout


# A trainer started with `blocked` failing as `error` says: what init_kestrix returns, what gym.make and SB3's
# DummyVecEnv give, and whether RLlib's build method is kestrix's.
TRAINER = """
import sys
import blocked_imports
blocked_imports.install({blocked!r}, {error!r})
import gymnasium as gym
import kestrix
print("STARTED", kestrix.init_kestrix(sys.argv[1], "join_trainer", num_workers=1, num_env_runners=1))
env = gym.make("CartPole-v1")
env.reset(seed=0)
print("MAKE", type(env).__name__, len(env.step(0)))
try:
    from stable_baselines3.common.env_util import make_vec_env
    print("SB3", type(make_vec_env("CartPole-v1", n_envs=2).envs[0].unwrapped).__name__)
except Exception as error:
    print("SB3", type(error).__name__)
try:
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
    print("RLLIB", "patched" if hasattr(AlgorithmConfig.build_algo, "__wrapped__") else "own")
except Exception as error:
    print("RLLIB", type(error).__name__)
kestrix.shutdown_kestrix()
"""


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


@pytest.mark.parametrize(
    "blocked, error, expected, line",
    [
        # Ray's RLlib imports, its algorithm config does not (an older gymnasium): the start used to fail with "RLlib
        # patch failed", leaving gym.make local and the cause unsaid.
        (
            "ray.rllib.algorithms.algorithm_config",
            "AttributeError",
            ["MAKE GroupedGymEnvWrapper 5", "SB3 UnwrappedEnv", "RLLIB AttributeError"],
            "Ray RLlib could not be loaded, so kestrix does not serve it",
        ),
        # (Stable-Baselines3's own import reaches its Monitor: the probe finds it broken already.)
        (
            "stable_baselines3.common.monitor",
            "AttributeError",
            ["MAKE GroupedGymEnvWrapper 5", "SB3 AttributeError", "RLLIB patched"],
            "Stable-Baselines3 is installed but could not be imported; kestrix goes on without it",
        ),
        # No Ray at all: every environment of a trainer that does not use it is served.
        (
            "ray",
            "ModuleNotFoundError",
            ["MAKE GroupedGymEnvWrapper 5", "SB3 UnwrappedEnv", "RLLIB ModuleNotFoundError"],
            None,
        ),
    ],
)
def test_trainer_without_a_framework_serves_the_others(server, blocked, error, expected, line):
    """init_kestrix returns True, gym.make (and each framework that loads) is served, and a framework that does not
    load is named once with its cause."""
    child = run_child(
        "import sys\nsys.argv[1:] = [" + repr(TEST_API_KEY) + "]\n" + TRAINER.format(blocked=blocked, error=error),
        timeout=240_000 * MS,
        env={"PYTHONPATH": HERE, "KESTRIX_SERVER_URL": server.url, "KESTRIX_API_KEY": ""},
    )
    assert child.returncode == 0, child.stderr[-3000:]
    out = child.stdout
    assert "STARTED True" in out and "patch failed" not in out, out[-3000:]
    for text in expected:
        assert text in out, out[-3000:]
    if line is None:
        assert "could not be" not in out, out[-3000:]
    if blocked == "ray":
        assert "RLlib" not in out.replace("RLLIB", ""), out[-3000:]
    else:
        assert out.count(line) == 1 and "AttributeError: module 'gymnasium' has no attribute" in out, out[-3000:]


@pytest.mark.parametrize("version", ["0.29.1", "1.2.1", "1.2.1.post3"])
@pytest.mark.parametrize("role", ["join_trainer", "join_simulator"])
def test_unsupported_gymnasium_is_refused_with_the_range(fresh_start, monkeypatch, capsys, version, role):
    """A gymnasium older than 1.2.2 is refused before anything connects, naming the installed release and the
    supported range."""
    monkeypatch.setattr(gym, "__version__", version)
    assert bootstrap.init_kestrix(TEST_API_KEY, role) is False
    out = capsys.readouterr().out
    assert (
        f"kestrix supports gymnasium >=1.2.2; the installed gymnasium is {version}. Install a supported release "
        '(pip install "gymnasium>=1.2.2"); nothing was started.'
    ) in out, out
    assert fresh_start.peers == [] and bootstrap._initialized is False


def test_a_later_gymnasium_is_supported(fresh_start, monkeypatch, capsys):
    """A release past 1.2.2 whose text sorts before it (1.10.0) starts."""
    monkeypatch.setattr(gym, "__version__", "1.10.0")
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    assert "kestrix supports gymnasium" not in capsys.readouterr().out
