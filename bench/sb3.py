"""Stable-Baselines3 vector environments over remote environments, against a local SubprocVecEnv.

Setting: the local coordination server and one simulator, each in its own process on loopback; this
process is the trainer (its node, the gym and Stable-Baselines3 patches, a thread worker pool). For
CartPole-v1 with --envs sub-environments, the same run times random-action vector steps of:
  local      SB3's own SubprocVecEnv on local environments (the baseline)
  dummy      a DummyVecEnv of remote environments: one batched gateway round per vector step
  subproc    a SubprocVecEnv of remote environments: each child steps its own worker environment
and prints steps per second (vector steps x envs) and each one's ratio to the baseline.

    python bench/sb3.py [--envs 4] [--steps 500] [--workers 1]
"""

import argparse
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench.harness import KEY, start_server  # noqa: E402

SIMULATOR = textwrap.dedent(
    """
    import sys
    from kestrix._internal.node_core import VorelNode
    from kestrix._internal.environment.simulator_session import Simulator
    VorelNode.default_ws_url = sys.argv[1]
    node = VorelNode.instance(sys.argv[2], role="join_simulator", node_option=64, is_sim=True)
    Simulator.instance(sys.argv[2])
    node.wait_until_complete()
    """
)


def steps_per_second(env, steps):
    env.seed(0)
    env.reset()
    rng = np.random.default_rng(0)
    actions = rng.integers(0, 2, size=(steps, env.num_envs))
    for a in actions[:20]:  # warm-up
        env.step(a)
    start = time.perf_counter()
    for a in actions:
        env.step(a)
    elapsed = time.perf_counter() - start
    env.close()
    return steps * env.num_envs / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", type=int, default=4)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--workers", type=int, default=1, help="gateway threads of the trainer's pool")
    args = parser.parse_args()

    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.monitor import Monitor
    from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv

    baseline = steps_per_second(make_vec_env("CartPole-v1", n_envs=args.envs, vec_env_cls=SubprocVecEnv), args.steps)

    server, url = start_server()
    simulator = subprocess.Popen([sys.executable, "-c", SIMULATOR, url, KEY], cwd=ROOT, stdout=subprocess.DEVNULL)
    try:
        time.sleep(3.0)  # the simulator joins
        import gymnasium as gym

        from kestrix._internal.learner import gym_patch, sb3_patch
        from kestrix._internal.learner.trainer_session import Trainer
        from kestrix._internal.node_core import VorelNode

        VorelNode.default_ws_url = url
        node = VorelNode.instance(KEY, role="join_trainer")
        config = gym_patch.apply_kestrix_gym(
            node.ws_url, KEY, Trainer.instance(KEY).trainer_id, num_workers=args.workers, num_env_runners=args.envs
        )
        sb3_patch.apply_kestrix_sb3(config)
        dummy_env = DummyVecEnv([lambda: Monitor(gym.make("CartPole-v1")) for _ in range(args.envs)])
        assert dummy_env._kxr_routes is not None, "the DummyVecEnv is not served remotely"
        dummy = steps_per_second(dummy_env, args.steps)
        subproc = steps_per_second(make_vec_env("CartPole-v1", n_envs=args.envs, vec_env_cls=SubprocVecEnv), args.steps)
        node.shutdown()
    finally:
        simulator.kill()
        server.kill()
    print(f"CartPole-v1, {args.envs} envs, {args.steps} vector steps, {args.workers} gateway worker(s)")
    print(f"  local SubprocVecEnv (baseline) {baseline:10.0f} steps/s")
    for name, value in (("remote DummyVecEnv", dummy), ("remote SubprocVecEnv", subproc)):
        print(f"  {name:30s} {value:10.0f} steps/s   ratio to baseline {value / baseline:.3f}")


if __name__ == "__main__":
    main()
