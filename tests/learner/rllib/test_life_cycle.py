"""The life cycle of an algorithm on hosted environments: checkpoints that hold the user's config, restored in a new
process (with or without kestrix) and in this one, Tune refused rather than training locally, locally made envs left
alone, algo.stop() giving the build's env runners back."""

import os
import pickle

import gymnasium as gym
import pytest
import ray.tune
from gymnasium.envs.classic_control import CartPoleEnv
from ray.rllib.algorithms.algorithm import Algorithm
from rllib_kit import live_rllib, small_ppo
from support import MS, eventually, run_child

from kestrix._internal import error_model
from kestrix._internal.learner.trainer_session import Trainer

# Restores a checkpoint in a new process, trains once and prints what it sampled and the config it restored. With
# kestrix started first, or without kestrix at all, as a user of the checkpoint elsewhere would.
RESTORE = """
import sys
{start}
import ray
from ray.rllib.algorithms.algorithm import Algorithm
ray.init(num_cpus=2, include_dashboard=False, configure_logging=False, object_store_memory=200 * 2**20)
algo = Algorithm.from_checkpoint(sys.argv[2])
result = algo.train()
print("SAMPLED", result["env_runners"]["num_env_steps_sampled_lifetime"], "MODULE", algo.get_module() is not None)
print("ENV", algo.config.env, "KESTRIX", "kestrix" in sys.modules)
algo.stop()
ray.shutdown()
"""
START_KESTRIX = """
import kestrix
assert kestrix.init_kestrix(sys.argv[1], "join_trainer", num_workers=1, num_env_runners=1, node_option=0)
"""


RUNNER_LIMIT = 5


def simulator_runners(server):
    """Env runners the simulator reports active: its count follows a session's end a moment later."""
    return [p.variables.get("active_runners") for p in server.peers if "join_simulator" in p.promotions]


@pytest.fixture(scope="module")
def live():
    # Room for two builds of one remote env runner (two runners each) and one runner to spare (a child's own
    # session may still be ending): builds that never give their runners back run out at the third build.
    with live_rllib(runner_limit=RUNNER_LIMIT) as live:
        yield live


def test_stop_gives_the_builds_env_runners_back(live):
    """Each build takes num_env_runners + 1 runners; algo.stop() ends that build's session only. Builds in a loop,
    two alive at a time, never run out on a simulator with room for two (builds used to hold their runners until the
    process ended: the third failed); the build still alive keeps sampling after the other stopped; the trainer's
    tally of held runners goes back to what it was."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=1)
    held = Trainer._instance._held_runners
    before = held.get("ray", 0)
    algos = [config.build_algo()]
    try:
        for _ in range(2):
            algos.append(config.build_algo())
            assert held["ray"] == before + 4
            algos.pop(0).stop()
            assert held["ray"] == before + 2
            # The server counts what the simulator reports; the next build waits until its count has followed.
            eventually(lambda: simulator_runners(live.server) == [2])
        assert algos[0].train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0
    finally:
        for algo in algos:
            algo.stop()
    assert held["ray"] == before
    algo.stop()  # a second stop ends nothing twice
    assert held["ray"] == before


def test_failed_build_gives_its_env_runners_back(live):
    """A build whose env runners cannot make their environments fails, and its session ends with it: nothing else
    would ever end it."""
    held = Trainer._instance._held_runners
    before = held.get("ray", 0)
    gym.register("KxNowhere-v0", entry_point="kx_module_nowhere:Env")
    try:
        with pytest.raises(Exception) as raised:
            small_ppo().environment("KxNowhere-v0").env_runners(num_env_runners=1).build_algo()
        assert not isinstance(raised.value, error_model.TrainerSessionOpenError)  # the session was opened
    finally:
        gym.registry.pop("KxNowhere-v0", None)
    assert held.get("ray", 0) == before


# The config every checkpoint here is saved from, as its user wrote it.
USERS_CONFIG = {
    "env": "CartPole-v1",
    "num_env_runners": 1,
    "num_envs_per_env_runner": 2,
    "gym_env_vectorize_mode": "sync",
    "env_config": {},
    "restart_failed_env_runners": True,
}


def users_entries(config):
    """The USERS_CONFIG entries of an AlgorithmConfig or of its state (a dict)."""
    return {name: config[name] if isinstance(config, dict) else getattr(config, name) for name in USERS_CONFIG}


@pytest.fixture(scope="module")
def checkpoint(live, tmp_path_factory):
    """A checkpoint of a trained algorithm, saved from the second build of one config object (builds in a loop), and
    the algorithm stopped. Also checks what the build leaves in the config objects on the way."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=2)
    config.build_algo().stop()
    algo = config.build_algo()
    try:
        # The user's config object keeps its own values while the algorithm runs and after it stopped; the
        # algorithm's config names the user's env id. (Both read 'CartPole-v1@kestrix', which only kestrix makes.)
        assert users_entries(config) == USERS_CONFIG
        assert users_entries(algo.config) == users_entries(algo.config.to_dict()) == USERS_CONFIG
        algo.train()
        return algo.save(str(tmp_path_factory.mktemp("checkpoint"))).checkpoint.path
    finally:
        algo.stop()
        assert users_entries(config) == USERS_CONFIG


@pytest.mark.parametrize("component", ["", "env_runner", "learner_group", "learner_group/learner"])
def test_checkpoint_holds_the_users_config(checkpoint, component):
    """The config the checkpoint and each of its components restore from is the user's own: its gym id, counts and
    vectorize mode, not kestrix's rewrite ('CartPole-v1@kestrix', which only kestrix can make), also after the
    config object was built before."""
    with open(os.path.join(checkpoint, component, "class_and_ctor_args.pkl"), "rb") as f:
        args, kwargs = pickle.load(f)["ctor_args_and_kwargs"]
    assert users_entries(args[0] if args else kwargs["config"]) == USERS_CONFIG


# Ray Data, which a learner group of learner actors imports, warns about its own settings at import.
@pytest.mark.filterwarnings(r"ignore::DeprecationWarning:ray\.data\.context")
def test_remote_learners_checkpoint_holds_the_users_config(live, tmp_path):
    """A learner in an actor of its own (num_learners=1) is made from the user's config, and the checkpoint it writes
    holds that config. (It was made from the rewrite, which its checkpoint held.)"""
    config = (
        small_ppo()
        .environment("CartPole-v1")
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
        .learners(num_learners=1)
    )
    algo = config.build_algo()
    try:
        path = algo.save(str(tmp_path)).checkpoint.path
    finally:
        algo.stop()
    with open(os.path.join(path, "learner_group", "learner", "class_and_ctor_args.pkl"), "rb") as f:
        args, kwargs = pickle.load(f)["ctor_args_and_kwargs"]
    assert users_entries(kwargs["config"]) == USERS_CONFIG


# Without kestrix: the env runner of the checkpoint, and the algorithm's config as to_dict() gave it, each made
# into what they make alone, and sampled from.
RESTORE_PARTS = """
import pickle, sys
import ray
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner
runner = SingleAgentEnvRunner.from_checkpoint(sys.argv[1] + "/env_runner")
print("RUNNER", runner.config.env, sum(len(e) for e in runner.sample(num_timesteps=8, random_actions=True)))
ray.init(num_cpus=2, include_dashboard=False, configure_logging=False, object_store_memory=200 * 2**20)
with open(sys.argv[2], "rb") as f:
    algo = PPOConfig.from_dict(pickle.load(f)).build_algo()
print("ALGO", algo.config.env, algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0)
algo.stop()
ray.shutdown()
"""


def test_algorithm_config_and_env_runner_restore_without_kestrix(live, checkpoint, tmp_path):
    """The checkpoint's env runner alone, and PPOConfig.from_dict of the algorithm's to_dict(), restore and sample in
    a process without kestrix (both failed with 'Malformed environment ID': they named 'CartPole-v1@kestrix')."""
    algo = Algorithm.from_checkpoint(checkpoint)
    try:
        with open(tmp_path / "config.pkl", "wb") as f:
            pickle.dump(algo.config.to_dict(), f)
    finally:
        algo.stop()
    child = run_child(
        "import sys\nsys.argv[1:] = " + repr([checkpoint, str(tmp_path / "config.pkl")]) + "\n" + RESTORE_PARTS,
        timeout=240_000 * MS,
        env={"RAY_ADDRESS": "", "KESTRIX_API_KEY": ""},
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert "RUNNER CartPole-v1 8" in child.stdout and "ALGO CartPole-v1 True" in child.stdout, child.stdout[-2000:]


# Without kestrix: PPOConfig.from_dict of an algorithm's to_dict() (the algorithm was built with kestrix) builds and
# samples.
BUILD_FROM_DICT = """
import pickle, sys
import ray
from ray.rllib.algorithms.ppo import PPOConfig
ray.init(num_cpus=2, include_dashboard=False, configure_logging=False, object_store_memory=200 * 2**20)
with open(sys.argv[1], "rb") as f:
    algo = PPOConfig.from_dict(pickle.load(f)).build_algo()
print("ALGO", algo.config.env, algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0)
algo.stop()
ray.shutdown()
"""

# The settings the build rewrites for its env runners, as to_dict() names them.
RUNNER_SETTINGS = [
    "env",
    "env_config",
    "num_env_runners",
    "num_envs_per_env_runner",
    "gym_env_vectorize_mode",
    "restart_failed_env_runners",
    "evaluation_config",
]


EVALUATING = {
    "evaluation_num_env_runners": 1,
    "evaluation_interval": 1,
    "evaluation_duration": 2,
    "evaluation_duration_unit": "episodes",
}


@pytest.mark.parametrize(
    "env_id, evaluation",
    [("CartPole-v1", {}), ("Pendulum-v1", {}), ("CartPole-v1", EVALUATING)],
    ids=["CartPole-v1", "Pendulum-v1", "evaluating"],
)
def test_algorithm_config_keeps_the_users_values(live, tmp_path, env_id, evaluation):
    """The algorithm's config holds the user's counts, vectorize mode, env_config and evaluation overrides (RLlib's
    defaults where the user set none), not the env runners' rewrite, which its env runners (evaluation ones too) still
    sample with; built from its to_dict() in a process without kestrix, it trains. (It held
    gym_env_vectorize_mode='vector_entry_point', which Pendulum-v1 does not have: that build failed.)"""
    config = (
        small_ppo()
        .environment(env_id)
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
        .evaluation(**evaluation)
    )
    algo = config.build_algo()
    try:
        users, built = config.to_dict(), algo.config.to_dict()
        assert {name: built[name] for name in RUNNER_SETTINGS} == {name: users[name] for name in RUNNER_SETTINGS}
        result = algo.train()
        assert result["env_runners"]["num_env_steps_sampled_lifetime"] > 0  # still sampled from the simulator
        if evaluation:
            assert result["evaluation"]["env_runners"]["num_episodes"] >= 2
            assert algo.eval_env_runner_group.num_healthy_remote_workers() == 1
        with open(tmp_path / "config.pkl", "wb") as f:
            pickle.dump(built, f)
    finally:
        algo.stop()
    child = run_child(
        BUILD_FROM_DICT,
        timeout=240_000 * MS,
        args=[str(tmp_path / "config.pkl")],
        env={"RAY_ADDRESS": "", "KESTRIX_API_KEY": ""},
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert f"ALGO {env_id} True" in child.stdout, child.stdout[-2000:]


@pytest.mark.parametrize("start", [START_KESTRIX, ""], ids=["with kestrix", "without kestrix"])
def test_checkpoint_restores_and_trains_in_a_new_process(live, checkpoint, start):
    """Algorithm.from_checkpoint in a new process trains: on hosted envs after init_kestrix, on local ones as a
    local checkpoint does in a process without kestrix. (The stored name 'CartPole-v1@kestrix' was known only to the
    process that built it, and without kestrix the restore failed with 'Malformed environment ID'.)"""
    child = run_child(
        "import sys\nsys.argv[1:] = " + repr([live.key, checkpoint]) + "\n" + RESTORE.format(start=start),
        timeout=240_000 * MS,
        env={"KESTRIX_SERVER_URL": live.server.url, "RAY_ADDRESS": "", "KESTRIX_API_KEY": ""},
    )
    assert child.returncode == 0, child.stderr[-3000:]
    sampled = [line for line in child.stdout.splitlines() if line.startswith("SAMPLED")]
    assert sampled and float(sampled[0].split()[1]) > 0 and sampled[0].endswith("MODULE True")
    # With kestrix the restore is served under the user's own id; without, RLlib makes CartPole-v1 itself.
    expected = "CartPole-v1 KESTRIX True" if start else "CartPole-v1 KESTRIX False"
    assert f"ENV {expected}" in child.stdout, child.stdout[-2000:]


def test_restore_in_this_process_has_a_session_of_its_own(live, checkpoint):
    """Algorithm.from_checkpoint in the process that built the saved algorithm opens a session of its own: made after
    that algorithm stopped, and while another build lives, it keeps training when that build stops, and its stop()
    gives its runners back. (A restore reused the first build's session: ended, it failed at env runner creation;
    alive, it died with that build's stop().)"""
    eventually(lambda: simulator_runners(live.server) == [0])  # earlier tests' sessions are over
    held = Trainer._instance._held_runners
    before = held.get("ray", 0)
    original = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1).build_algo()
    try:
        restored = Algorithm.from_checkpoint(checkpoint)
        try:
            assert held["ray"] == before + 4
            original.stop()
            assert restored.train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0
        finally:
            restored.stop()
    finally:
        original.stop()
    assert held.get("ray", 0) == before


def test_tune_is_refused_rather_than_training_locally(live):
    """Tuner("PPO") of a config whose env kestrix serves is refused in one line: Tune's trial processes would train
    on local environments. A config of a locally made env class is Tune's own business."""
    config = small_ppo().environment("CartPole-v1")
    with pytest.raises(error_model.RayRLlibPatchError, match="build_algo") as raised:
        ray.tune.Tuner("PPO", param_space=config)
    assert "\n" not in str(raised.value)
    ray.tune.Tuner("PPO", param_space=small_ppo().environment(CartPoleEnv))


def test_dreamerv3_imports_after_kestrix_started(live):
    """Importing RLlib's algorithms, DreamerV3 among them, works with kestrix started: the ids its debugging module
    registers and makes at import time, whose code the simulator does not admit, are made locally with one line."""
    child = run_child(
        """
        import sys
        import kestrix
        assert kestrix.init_kestrix(sys.argv[1], "join_trainer", num_workers=1, num_env_runners=1, node_option=0)
        import ray.rllib.algorithms.dreamerv3
        print("IMPORTED")
        kestrix.shutdown_kestrix()
        """.replace("sys.argv[1]", repr(live.key)),
        timeout=180_000 * MS,
        env={"KESTRIX_SERVER_URL": live.server.url, "KESTRIX_API_KEY": ""},
    )
    assert "IMPORTED" in child.stdout, child.stdout[-2000:] + child.stderr[-3000:]
    said = child.stdout + child.stderr
    assert "could not make 'CartPoleDebug-v0' remotely: entry point " in said and "KESTRIX_ALLOWED_ENTRY_POINTS" in said
    assert "; it is made locally instead" in said
