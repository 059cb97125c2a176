"""Vector steps per second of the ways training code builds a vector of remote CartPoles, against make_vec.

Setting: the local coordination server and one simulator, each in its own process on loopback; this
process is the trainer (its node, the gym and Stable-Baselines3 patches, counts left open, so that
every environment of the session sits on its one env runner). For each N, the rows are built once and
kept; then each repetition times every row in turn (the order rotated by one each repetition), so
that all rows see the same machine in the same minutes. Figures are medians of the repetitions.

  make_vec            gym.make_vec(id, N): the env runner's own vector environment (the baseline)
  make_vec sync       gym.make_vec(id, N, vectorization_mode="sync"): a SyncVectorEnv of remote
                      environments, each under gym.make's wrappers
  SyncVectorEnv       gymnasium's SyncVectorEnv([lambda: RecordEpisodeStatistics(gym.make(id))] * N),
                      CleanRL's pattern: a wrapper of the user's own on each sub-environment
  DummyVecEnv         Stable-Baselines3's make_vec_env(id, N) (Monitor on each sub-environment)
  local ...           the make_vec, SyncVectorEnv and DummyVecEnv rows made before kestrix is started: the same
                      environments stepped in this process, to show what remote stepping costs against local
  ..., per env        (--per-env) the two SyncVectorEnv rows stepped and reset through gymnasium's own
                      SyncVectorEnv.step and reset, as kestrix served them before: one request per
                      sub-environment, one after another

Each vector step takes random actions; sub-environments that end are reset as each vector
environment does it (gymnasium's next-step autoreset, SB3's reset inside the step).

    python bench/sync_vector.py [--sizes 4,8] [--steps 400] [--repeat 5] [--per-env]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench.harness import KEY, start_server, start_simulators, stop  # noqa: E402

ENV_ID = "CartPole-v1"


PER_ENV = ", per env"


def _wrapped():
    import gymnasium as gym

    return gym.wrappers.RecordEpisodeStatistics(gym.make(ENV_ID))


LOCAL = "local "


def _local_rows(n):
    """The rows a training script would make without kestrix; built before the patches are applied."""
    import gymnasium as gym
    from stable_baselines3.common.env_util import make_vec_env

    return {
        LOCAL + "make_vec": gym.make_vec(ENV_ID, num_envs=n),
        LOCAL + "SyncVectorEnv": gym.vector.SyncVectorEnv([_wrapped] * n),
        LOCAL + "DummyVecEnv": make_vec_env(ENV_ID, n_envs=n, seed=0),
    }


def _rows(n, per_env):
    import gymnasium as gym
    from stable_baselines3.common.env_util import make_vec_env

    rows = {
        "make_vec": gym.make_vec(ENV_ID, num_envs=n),
        "make_vec sync": gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="sync"),
        "SyncVectorEnv": gym.vector.SyncVectorEnv([_wrapped] * n),
        "DummyVecEnv": make_vec_env(ENV_ID, n_envs=n, seed=0),
    }
    if per_env:
        rows["make_vec sync" + PER_ENV] = gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="sync")
        rows["SyncVectorEnv" + PER_ENV] = gym.vector.SyncVectorEnv([_wrapped] * n)
    return rows


def _stepper(name, env, n):
    """A function that takes `steps` vector steps of `env` (reset once here), random actions."""
    rng = np.random.default_rng(0)
    step = env.step
    if name.endswith(PER_ENV):
        # gymnasium's own methods, which the patch keeps: each sub-environment's call is a request of its own.
        from kestrix._internal.learner import gym_patch

        own = gym_patch._kept_sync_vector
        own["reset"](env, seed=0)

        def step(a):
            return own["step"](env, a)
    elif name.endswith("DummyVecEnv"):
        env.seed(0)
        env.reset()
    else:
        env.reset(seed=0)

    def run(steps):
        actions = rng.integers(0, 2, size=(steps, n))
        start = time.perf_counter()
        for a in actions:
            step(a)
        return steps / (time.perf_counter() - start)

    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="4,8", help="sub-environments per vector environment")
    ap.add_argument("--steps", type=int, default=400, help="vector steps per row and repetition")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--per-env", action="store_true", help="also the SyncVectorEnv rows as gymnasium steps them")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    server, url = start_server()
    sims = []
    node = None
    try:
        sims = start_simulators(url, 1, 64)
        local = {n: _local_rows(n) for n in sizes}
        from kestrix._internal.learner import gym_patch, sb3_patch
        from kestrix._internal.learner.trainer_session import Trainer
        from kestrix._internal.node_core import VorelNode

        VorelNode.default_ws_url = url
        node = VorelNode.instance(KEY, role="join_trainer")
        config = gym_patch.apply_kestrix_gym(node.ws_url, KEY, Trainer.instance(KEY).trainer_id)
        sb3_patch.apply_kestrix_sb3(config)
        print(f"load average at start: {os.getloadavg()[0]:.2f}")
        for n in sizes:
            envs = {**_rows(n, args.per_env), **local[n]}
            runs = {name: _stepper(name, env, n) for name, env in envs.items()}
            names = list(runs)
            for name in names:
                runs[name](50)  # warm-up
            figures = {name: [] for name in names}
            for r in range(args.repeat):
                order = names[r % len(names) :] + names[: r % len(names)]
                for name in order:
                    figures[name].append(runs[name](args.steps))
            base = statistics.median(figures["make_vec"])
            print(
                f"\n{ENV_ID}, N={n}: vector steps/s (median of {args.repeat} x {args.steps}), ratio of the "
                "time per vector step to make_vec's; a remote row's share of its local row's steps/s"
            )
            for name in names:
                value = statistics.median(figures[name])
                line = f"  {name:24s} {value:8.0f} /s   {1e6 / value:7.0f} us   x{base / value:.2f}"
                twin = LOCAL + name
                if not name.startswith(LOCAL) and twin in figures:
                    line += f"   {value / statistics.median(figures[twin]):.3f} of {twin}"
                print(line)
            for env in envs.values():
                env.close()
        print(f"\nload average at end: {os.getloadavg()[0]:.2f}")
    finally:
        if node is not None:
            node.shutdown()
        stop(sims)
        stop([server])


if __name__ == "__main__":
    main()
