"""The cost of following remote environments' generators: a remote DummyVecEnv's step with np_random never read, and
with each sub-environment's np_random drawn from between steps (its mirror in use: compared before each request and
sent when it moved).

Setting: the local coordination server and one simulator, each in its own process on loopback; this process is the
trainer (its node, the gym and Stable-Baselines3 patches). Two DummyVecEnvs of --envs remote CartPole-v1
sub-environments (make_vec_env), stepped in alternating rounds of --steps vector steps (A, B, A, B, ...):
  unread     np_random never read: the baseline, and the hot path every run without draws takes
  drawn      one draw from every sub-environment's np_random before each step
and prints the median µs per vector step of each (wall time, this process's CPU, the simulator's CPU: CPU holds
steadier than wall time on a busy machine) and the ratio of drawn to unread. Run it on two checkouts to see
what the unread path costs against the code before it.

    python bench/generator_mirror.py [--envs 8] [--steps 300] [--rounds 7]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench.harness import KEY, cpu_seconds, descendants, start_server, start_simulators, stop  # noqa: E402


def timed_round(env, actions, draw, sim_pids):
    """µs per vector step: (wall, this process's CPU, the simulator's CPU)."""
    generators = [e.unwrapped for e in env.envs]
    wall, cpu, sim = time.perf_counter(), time.process_time(), sum(cpu_seconds(p) for p in sim_pids)
    for a in actions:
        if draw:
            for g in generators:
                g.np_random.uniform()
        env.step(a)
    sim = sum(cpu_seconds(p) for p in sim_pids) - sim
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return tuple(x / len(actions) * 1e6 for x in (wall, cpu, sim))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", type=int, default=8)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    server, url = start_server()
    sims = []
    node = None
    try:
        sims = start_simulators(url, 1, 2 * args.envs)
        from stable_baselines3.common.env_util import make_vec_env

        from kestrix._internal.learner import gym_patch, sb3_patch
        from kestrix._internal.learner.trainer_session import Trainer
        from kestrix._internal.node_core import VorelNode

        VorelNode.default_ws_url = url
        node = VorelNode.instance(KEY, role="join_trainer")
        config = gym_patch.apply_kestrix_gym(
            node.ws_url, KEY, Trainer.instance(KEY).trainer_id, num_workers=1, num_env_runners=2 * args.envs
        )
        sb3_patch.apply_kestrix_sb3(config)
        envs = {name: make_vec_env("CartPole-v1", n_envs=args.envs) for name in ("unread", "drawn")}
        for env in envs.values():
            assert env._kxr_routes is not None, "the DummyVecEnv is not served remotely"
            env.seed(0)
            env.reset()
        actions = np.random.default_rng(0).integers(0, 2, size=(args.steps, args.envs))
        sim_pids = [p.pid for p in sims] + [d for p in sims for d in descendants(p.pid)]
        for name, env in envs.items():  # warm-up
            timed_round(env, actions[:50], name == "drawn", sim_pids)
        times = {name: [] for name in envs}
        for _ in range(args.rounds):
            for name, env in envs.items():
                times[name].append(timed_round(env, actions, name == "drawn", sim_pids))
        for env in envs.values():
            env.close()
    finally:
        if node is not None:
            node.shutdown()
        stop(sims + [server])
    medians = {name: [statistics.median(t[i] for t in rounds) for i in range(3)] for name, rounds in times.items()}
    print(f"CartPole-v1, {args.envs} envs in a remote DummyVecEnv, {args.rounds} rounds of {args.steps} vector steps")
    print("  µs per vector step (median of the rounds)   wall   trainer CPU   simulator CPU")
    for name, label in (("unread", "unread (baseline)"), ("drawn", "drawn")):
        wall, cpu, sim = medians[name]
        print(f"  {label:40s} {wall:7.0f} {cpu:13.0f} {sim:15.0f}")
    ratios = [d / u for d, u in zip(medians["drawn"], medians["unread"])]
    print(f"  ratio drawn / unread                       {ratios[0]:6.3f} {ratios[1]:13.3f} {ratios[2]:15.3f}")


if __name__ == "__main__":
    main()
