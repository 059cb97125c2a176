"""What checking a runner's results costs per vector step: 16 CartPole step results against their spaces.

The trainer checks every step result that comes back from a runner (observation shape and dtype, a numeric
reward, boolean-like flags) before training code sees it. This measures, for one vector step of ``--envs``
CartPoles (one result per sub-environment):

  native check   the gateway proxy's own check alone, for every result of the step
  post half      the proxy's whole post_step (check and the five results) for every result of the step
  baseline       the same checks written in Python with gymnasium's own ``observation_space.contains`` and
                 isinstance tests: what the check would cost without native code

and prints each per vector step, with the ratio of the baseline to the native check. The check must stay a
few µs per vector step of 16 CartPoles.

    python bench/entry_check.py [--envs 16] [--steps 20000] [--repeats 5]
"""

from __future__ import annotations

import argparse
import numbers
import time

import gymnasium as gym
import numpy as np

from kestrix._internal.learner.thread.gateway_env import GroupedGymEnvWrapper, _step_problem


def wrapper_for(space, action_space, number):
    """A CartPole-shaped proxy as the make leaves it, without a gateway (the post half never talks to one)."""
    w = GroupedGymEnvWrapper.__new__(GroupedGymEnvWrapper)
    w.gateway, w.worker_index, w.runner_index, w.env_number = None, 0, 0, str(number)
    w.num_envs, w.observation_space, w.action_space, w.aborted = None, space, action_space, False
    return w


def python_check(space, share):
    """The same checks in Python: gymnasium's contains for the observation, isinstance for the rest."""
    if not space.contains(share["obs"]):
        return "obs"
    if not isinstance(share["reward"], numbers.Number):
        return "reward"
    for key in ("terminated", "truncated"):
        if not isinstance(share[key], (bool, np.bool_, int, np.integer)):
            return key
    return None


def per_step(fn, steps, repeats):
    """Best time of `repeats` runs of `steps` calls of fn, per call, in µs."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(steps):
            fn()
        best = min(best, (time.perf_counter() - start) / steps)
    return best * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", type=int, default=16, help="sub-environments of one vector step")
    parser.add_argument("--steps", type=int, default=20000, help="vector steps per timed run")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs; the best is reported")
    args = parser.parse_args()

    env = gym.make("CartPole-v1")
    space, action_space = env.observation_space, env.action_space
    env.reset(seed=0)
    shares = []
    for i in range(args.envs):
        obs, reward, terminated, truncated, info = env.step(i % 2)
        shares.append({"obs": obs, "reward": reward, "terminated": terminated, "truncated": truncated, "info": info})
    wrappers = [wrapper_for(space, action_space, i) for i in range(args.envs)]
    pairs = list(zip(wrappers, shares))
    for w, s in pairs:
        assert _step_problem(w, s) is None and python_check(space, s) is None and w.post_step(s)[0] is s["obs"]

    def native():
        for w, s in pairs:
            _step_problem(w, s)

    def post_half():
        for w, s in pairs:
            w.post_step(s)

    def baseline():
        for _, s in pairs:
            python_check(space, s)

    native_us = per_step(native, args.steps, args.repeats)
    post_us = per_step(post_half, args.steps, args.repeats)
    baseline_us = per_step(baseline, args.steps, args.repeats)
    print(f"{args.envs} CartPole results per vector step")
    print(f"  native check     {native_us:8.2f} µs per vector step ({native_us / args.envs * 1000:.0f} ns per result)")
    print(f"  post half        {post_us:8.2f} µs per vector step (check and results)")
    print(f"  baseline         {baseline_us:8.2f} µs per vector step (gymnasium contains + isinstance in Python)")
    print(f"  ratio            {baseline_us / native_us:8.1f}x baseline / native check")


if __name__ == "__main__":
    main()
