"""Starting a trainer again in one process, running a training script again at once, what a start that cannot join
says, and how env runners are counted against a simulator of the README's size (4 env runners)."""

import contextlib
import json
import os
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.classic_control import CartPoleEnv
from support import ENDS_WITH_THE_TEST, MS, ROOT, eventually

from kestrix._internal import bootstrap, teardown
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.trainer_session import Trainer
from kestrix._internal.node_core import VorelNode
from localserver.pytest_plugin import TEST_API_KEY

# The README's simulator: init_kestrix in the simulator role, offering 4 env runners.
SIMULATOR = (
    ENDS_WITH_THE_TEST
    + """
import sys
from kestrix._internal.node_core import VorelNode
import kestrix
VorelNode.default_ws_url = sys.argv[1]
kestrix.init_kestrix(sys.argv[2], "join_simulator", node_option=4)
"""
)


# Every test starts as a new process would (the suite's fresh_start).
pytestmark = pytest.mark.usefixtures("fresh_start")


@contextlib.contextmanager
def simulator_on(server):
    """A simulator process of the README's size on `server`, killed on leaving."""
    proc = subprocess.Popen(
        [sys.executable, "-c", SIMULATOR, server.url, TEST_API_KEY],
        stdout=subprocess.DEVNULL,
        env={**os.environ, "PYTHONPATH": ROOT},
    )
    try:
        eventually(lambda: any(p.role == "join_simulator" for p in server.peers), timeout=60_000 * MS)
        yield proc
    finally:
        proc.kill()
        proc.wait(timeout=30_000 * MS)


@pytest.fixture
def simulator(local_server):
    with simulator_on(local_server) as proc:
        yield proc


def is_remote(env):
    return type(env.unwrapped).__name__ == "UnwrappedEnv"  # a remote make's environment itself


@pytest.mark.parametrize(
    ("key", "role", "line"),
    [
        (
            "not-the-key",
            "join_trainer",
            "kestrix could not join as a trainer: gym.make, Stable-Baselines3 and RLlib will make environments locally",
        ),
        (
            TEST_API_KEY,
            "join_Trainer",
            "is not a kestrix role (join_trainer, join_simulator); nothing was started, "
            "and environments will be made locally",
        ),
    ],
    ids=["wrong-key", "mistyped-role"],
)
def test_a_start_that_cannot_join_says_environments_are_made_locally(key, role, line, capsys):
    """init_kestrix returns False and its last line says where environments will now be made."""
    assert bootstrap.init_kestrix(key, role) is False
    assert line in capsys.readouterr().out.strip().splitlines()[-1]
    assert not is_remote(gym.make("CartPole-v1"))


def test_start_again_after_shutdown_serves_remotely(simulator, local_server):
    """A second init_kestrix after shutdown_kestrix binds a new Trainer to the new node and patches gym again."""
    local_server.settings.release_grace = 60.0  # only the trainer's farewell ends its sessions in time
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    first = gym.make("CartPole-v1")
    assert is_remote(first)
    first.reset(seed=1)
    first.close()
    teardown.shutdown_kestrix()
    assert not local_server.pairing.sessions.live  # the trainer's farewell ended them before shutdown returned
    # Made while gym is its own again: the reference the remote env is compared with below.
    local = gym.make("CartPole-v1")
    assert not is_remote(local)

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    assert Trainer._instance.node is VorelNode._instance
    again = gym.make("CartPole-v1")
    assert is_remote(again)
    obs, _ = again.reset(seed=1)
    assert np.array_equal(obs, local.reset(seed=1)[0])
    assert np.array_equal(again.step(1)[0], local.step(1)[0])


def test_subproc_vec_env_gets_the_readme_simulators_runners(simulator):
    """A 4-env SubprocVecEnv runs on a 4-runner simulator after the start: the start itself holds no env runners."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    env = make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv)
    try:
        assert env.reset().shape == (4, 4)
        assert env.step(np.zeros(4, dtype=np.int64))[0].shape == (4, 4)
    finally:
        env.close()


def local_vec_rows(n_envs, steps=3):
    """What make_vec_env("CartPole-v1", n_envs, seed=0) shows locally: its reset and `steps` steps of action 1."""
    envs = [CartPoleEnv() for _ in range(n_envs)]
    rows = [np.stack([env.reset(seed=i)[0] for i, env in enumerate(envs)])]
    rows += [np.stack([env.step(1)[0] for env in envs]) for _ in range(steps)]
    return rows


def vec_rows(env, steps=3):
    rows = [env.reset()]
    rows += [env.step(np.ones(env.num_envs, dtype=np.int64))[0] for _ in range(steps)]
    return rows


def test_gym_session_holds_one_env_runner_and_a_subproc_vec_env_fits_beside_it(simulator):
    """With the count left open, gym.make's session holds only the env runner its environments share: a 3-env
    SubprocVecEnv beside it runs on the README's 4-runner simulator and steps as locally."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    made = gym.make("CartPole-v1")
    assert is_remote(made)
    env = make_vec_env("CartPole-v1", n_envs=3, seed=0, vec_env_cls=SubprocVecEnv)
    try:
        for remote, local in zip(vec_rows(env), local_vec_rows(3)):
            assert np.array_equal(remote, local)
    finally:
        env.close()
        made.close()


def test_subproc_vec_env_built_and_closed_six_times_on_four_runners(simulator, local_server):
    """close() returns once its session's env runners are free again: six 4-env SubprocVecEnvs back to back on the
    README's 4-runner simulator are all served (the server is told not to wait for runners on their way out), and
    each steps as locally."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    local_server.settings.free_wait = 0.0
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    local = local_vec_rows(4)
    for _ in range(6):
        env = make_vec_env("CartPole-v1", n_envs=4, seed=0, vec_env_cls=SubprocVecEnv)
        try:
            for remote, expected in zip(vec_rows(env), local):
                assert np.array_equal(remote, expected)
        finally:
            env.close()
    assert Trainer._instance._held_runners.get("sb3_subproc", 0) == 0


def refused_subproc_after_two_closed(make_vec_env, SubprocVecEnv, opened):
    for _ in range(2):
        make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv).close()
    opened.append(gym.make("CartPole-v1"))
    assert is_remote(opened[-1])
    make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv)


def refused_gym_beside_an_open_subproc(make_vec_env, SubprocVecEnv, opened):
    opened.append(make_vec_env("CartPole-v1", n_envs=4, vec_env_cls=SubprocVecEnv))
    gym.make("CartPole-v1")


@pytest.mark.parametrize(
    ("with_simulator", "refused", "says", "never_says"),
    [
        (
            False,
            lambda *_: gym.make("CartPole-v1"),
            [
                "1 env runner asked, no simulator connected",
                "This trainer holds no env runners",
                "No simulator is connected",
            ],
            ["ask for fewer", "Check the connection"],
        ),
        (
            True,
            refused_subproc_after_two_closed,
            [
                "4 env runners asked, 3 free on 1 simulator",
                "offers 4, 1 held by open sessions",
                "hold 1 env runner(s): 1 for gym.make / gym.make_vec / DummyVecEnv",
                "node_option",
            ],
            ["for a SubprocVecEnv", "No simulator is connected", "Check the connection"],
        ),
        (
            True,
            refused_gym_beside_an_open_subproc,
            ["1 env runner asked, 0 free on 1 simulator", "hold 4 env runner(s): 4 for a SubprocVecEnv"],
            ["No simulator is connected", "Check the connection"],
        ),
    ],
    ids=["no-simulator", "after-closed-subprocs", "beside-an-open-subproc"],
)
def test_refusal_texts_count_open_sessions_and_fit_the_case(with_simulator, refused, says, never_says, request):
    """A refusal for want of env runners leads with what to do in its case (start a simulator; free env runners or
    ask for fewer), and its tally counts this trainer's open sessions only, never sessions that were closed."""
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    if with_simulator:
        request.getfixturevalue("simulator")
    else:
        request.getfixturevalue("local_server").settings.join_wait = 0.0  # no simulator is on its way
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    opened = []
    try:
        with pytest.raises(VorelException) as caught:
            refused(make_vec_env, SubprocVecEnv, opened)
    finally:
        for env in opened:
            env.close()
    error = caught.value
    first = "Too few free env runners on the local server's simulator" if with_simulator else "Start a simulator"
    # The hint, and the note a traceback shows under the error, lead with the remedy of the local server's case.
    assert error.hint.startswith(first) and error.__notes__[1].startswith(first), error.__notes__
    text = f"{error.hint} {error.full_message or ''} {error.__notes__}"
    for phrase in says:
        assert phrase in text
    for phrase in never_says:
        assert phrase not in text


def zoo_callable(**kwargs):
    """RL Baselines3 Zoo's environment callable for make_vec_env (its factories hold no id)."""
    return gym.spec("CartPole-v1").make(**kwargs)


def zoo_subproc(n_envs):
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    # forkserver: the children of a construction made locally import gymnasium afresh (a forked one holds the patch).
    return make_vec_env(
        zoo_callable, n_envs=n_envs, vec_env_cls=SubprocVecEnv, vec_env_kwargs={"start_method": "forkserver"}
    )


# The line of a SubprocVecEnv whose environments are made locally, up to its reason.
NOT_SERVED = "environments are made locally, in its subprocesses: they could not be served remotely ("


@pytest.mark.parametrize(
    ("kept", "n_envs", "says"),
    [
        (
            1,
            4,
            [
                f"4 {NOT_SERVED}Training session failed to open: Too few free env runners on the local server's "
                "simulator: close what still holds env runners (a SubprocVecEnv or an AsyncVectorEnv not closed"
            ],
        ),
        (
            0,
            5,
            [
                "The local server grants one session at most 4 env runners and this one asks for 5: start it with "
                "python -m localserver --max-env-runners 5, and a simulator offering that many (RUNNERS=5 python "
                "examples/simulate.py)",
                f"5 {NOT_SERVED}this SubprocVecEnv has 5 environments",
            ],
        ),
    ],
    ids=["zoo-keeps-a-1-env-vector", "more-than-the-grant"],
)
def test_a_local_servers_shortage_names_its_own_remedies_first(simulator, capsys, kept, n_envs, says):
    """RL Baselines3 Zoo's --vec-env subproc keeps a 1-env vector while it builds its training vector, which then
    finds one runner fewer than the README's simulator offers; a vector larger than the local server grants one
    session is lowered to the grant. Each line says so first, with the local server's remedies (closing what holds
    env runners, the simulator's RUNNERS, --max-env-runners), never a plan's num_env_runners or a dashboard."""
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    held = [zoo_subproc(1) for _ in range(kept)]
    try:
        zoo_subproc(n_envs).close()
    finally:
        for env in held:
            env.close()
    out = capsys.readouterr().out
    for phrase in says:
        assert phrase in out, out
    assert "dashboard" not in out and "num_env_runners" not in out.split(NOT_SERVED)[0], out


def test_no_simulator_yet_the_first_make_raises_and_a_later_one_is_served(local_server):
    """The start joins without a simulator; the first gym.make is refused with the server's reason (never made
    locally in silence), and once a simulator has joined the next gym.make opens the session and is served."""
    local_server.settings.join_wait = 0.0  # no simulator is on its way
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    with pytest.raises(VorelException) as refused:
        gym.make("CartPole-v1")
    assert "1 env runner asked, no simulator connected" in refused.value.full_message
    with simulator_on(local_server):
        env = gym.make("CartPole-v1")
        assert is_remote(env)
        env.reset(seed=0)


def test_rllib_with_two_env_runners_on_the_readme_simulator(simulator, local_server, monkeypatch):
    """RLlib's 2 env runners (3 with its local one) find the README's simulator free after the start, and train."""
    pytest.importorskip("ray.rllib")
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig

    monkeypatch.setenv("KESTRIX_SERVER_URL", local_server.url)  # Ray's env runner processes dial it too
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer") is True
    ray.init(num_cpus=3, include_dashboard=False)
    try:
        algo = (
            PPOConfig()
            .environment("CartPole-v1")
            .env_runners(num_env_runners=2)
            .training(train_batch_size=200, minibatch_size=100, num_epochs=1)
        ).build_algo()
        try:
            assert algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] >= 200
        finally:
            algo.stop()
    finally:
        ray.shutdown()


@pytest.mark.parametrize(
    ("counts", "named"),
    [
        ({"num_env_runners": 0}, "num_env_runners"),
        ({"num_workers": -1}, "num_workers"),
        ({"num_env_runners": 2.0}, "num_env_runners"),
    ],
)
def test_counts_that_serve_nothing_fail_the_start(counts, named, local_server, capsys):
    """A count that can serve nothing fails the start at once (its session only opens with the first environment)."""
    assert bootstrap.init_kestrix(TEST_API_KEY, "join_trainer", **counts) is False
    out = capsys.readouterr().out
    assert f"{named} must be a whole number of at least 1" in out
    assert "environments locally" in out.strip().splitlines()[-1]
    assert local_server.peers == [] and VorelNode._instance is None


# A training script as a user runs it: kestrix started, a 4-env vector environment on the README's 4-runner
# simulator, a reset and three steps printed, and an end of the given kind (the environment left open).
TRAINER_SCRIPT = """
import json, sys
import numpy as np
import kestrix
from kestrix._internal.node_core import VorelNode
VorelNode.default_ws_url = sys.argv[1]
vec_env, ending = sys.argv[3], sys.argv[4]
counts = {"num_env_runners": 4} if vec_env == "dummy" else {}
assert kestrix.init_kestrix(sys.argv[2], "join_trainer", **counts)
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
env = make_vec_env("CartPole-v1", n_envs=4, seed=0, vec_env_cls={"dummy": DummyVecEnv, "subproc": SubprocVecEnv}[vec_env])
rows = [env.reset().tolist()] + [env.step(np.ones(4, dtype=np.int64))[0].tolist() for _ in range(3)]
print("ROWS " + json.dumps(rows), flush=True)
if ending == "shutdown_kestrix":
    kestrix.shutdown_kestrix()
"""


@pytest.mark.parametrize(
    ("vec_env", "ending"), [("subproc", "shutdown_kestrix"), ("subproc", "exit"), ("dummy", "exit")]
)
def test_a_training_script_run_twice_back_to_back(vec_env, ending, simulator, local_server):
    """A script that ended (with or without shutdown_kestrix, its vector environment left open) has ended its
    sessions and freed their env runners before its process is gone: the same script started at once gets all 4
    env runners again, and both runs show what the local run shows. (The server is told to end a departed
    trainer's sessions only after a minute, so nothing but the trainer's own farewell frees them in time.)"""
    local_server.settings.release_grace = 60.0
    local = [rows.tolist() for rows in local_vec_rows(4)]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p)}
    for run in range(2):
        done = subprocess.run(
            [sys.executable, "-c", TRAINER_SCRIPT, local_server.url, TEST_API_KEY, vec_env, ending],
            capture_output=True,
            text=True,
            timeout=300_000 * MS,
            env=env,
        )
        assert done.returncode == 0, f"run {run + 1}: {done.stdout[-3000:]}\n{done.stderr[-3000:]}"
        shown = [line for line in done.stdout.splitlines() if line.startswith("ROWS ")]
        assert shown and json.loads(shown[-1][len("ROWS ") :]) == local
    assert not local_server.pairing.sessions.live
