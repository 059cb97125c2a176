"""One make of an environment with a large Box observation space: the simulator's memory, and how long another
trainer's steps on the same simulator wait meanwhile.

Setting: the local server and one simulator in processes of their own; a second process, the stepping trainer,
steps CartPole on that simulator all along and records its slowest step. This process makes the large environment
(``--elements`` float32 elements per bound) and reports the simulator's peak resident memory (VmHWM) before and after
the make, the time the make took, and the stepping trainer's slowest step before the make (the baseline) and during
it (the ratio). The bounds of a space travel as arrays: the peak should stay a small multiple of the bounds' bytes.

    python bench/big_space.py                        # 20 M elements (80 MB per bound)
    python bench/big_space.py --elements 5000000
"""

import argparse
import os
import subprocess
import sys
import threading
import time

# The bench folder (harness) and the repository (this module as bench.big_space, which a local make imports).
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402
from harness import KEY, ROOT, start_server, start_simulators, stop  # noqa: E402

ENTRY_POINT = "bench.big_space:BigBoxEnv"


class BigBoxEnv(gym.Env):
    """A Box observation space of ``elements`` float32 elements, stepped never: only its make is measured."""

    def __init__(self, elements=1):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (elements,), np.float32)
        self.action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(self.observation_space.shape, np.float32), {}

    def step(self, action):
        return np.zeros(self.observation_space.shape, np.float32), 0.0, False, False, {}


def peak_rss_mb(pid):
    """The process's peak resident set (VmHWM) in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def trainer(url):
    """This process as a trainer on `url`, gym patched; the node, to shut down at the end."""
    from kestrix._internal.learner import gym_patch
    from kestrix._internal.learner.trainer_session import Trainer
    from kestrix._internal.node_core import VorelNode

    VorelNode.default_ws_url = url
    node = VorelNode.instance(KEY, role="join_trainer")
    gym_patch.apply_kestrix_gym(node.ws_url, KEY, Trainer.instance(KEY).trainer_id, num_workers=1, num_env_runners=1)
    return node


def stepper(url):
    """The stepping trainer: steps CartPole until stdin closes; prints its slowest step of each window it is asked
    for (a line on stdin ends a window)."""
    node = trainer(url)
    env = gym.make("CartPole-v1")
    env.reset(seed=0)
    slowest = [0.0]
    done = threading.Event()

    def windows():
        for _ in sys.stdin:
            print(f"slowest {slowest[0]:.4f}", flush=True)
            slowest[0] = 0.0
        done.set()

    threading.Thread(target=windows, daemon=True).start()
    print("stepping", flush=True)
    while not done.is_set():
        t = time.perf_counter()
        _, _, terminated, truncated, _ = env.step(env.action_space.sample())
        slowest[0] = max(slowest[0], time.perf_counter() - t)
        if terminated or truncated:
            env.reset()
    env.close()
    node.shutdown()


def read_line(proc, head):
    """The rest of the stepping trainer's next line that starts with `head` (its notices come between)."""
    for line in proc.stdout:
        if line.startswith(head):
            return line[len(head) :].strip()
    raise RuntimeError("the stepping trainer ended")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--elements", type=int, default=20_000_000, help="float32 elements of each bound")
    parser.add_argument("--stepper", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stepper:
        return stepper(args.stepper)

    server, url = start_server()
    (simulator,) = start_simulators(url, 1, 8, env={"KESTRIX_ALLOWED_ENTRY_POINTS": "bench.big_space"})
    step_proc = subprocess.Popen(
        [sys.executable, __file__, "--stepper", url], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        read_line(step_proc, "stepping")
        time.sleep(2.0)
        step_proc.stdin.write("\n")
        step_proc.stdin.flush()
        idle_slowest = float(read_line(step_proc, "slowest "))
        before = peak_rss_mb(simulator.pid)
        node = trainer(url)
        gym.register("BigBox-v0", entry_point=ENTRY_POINT)
        t = time.perf_counter()
        try:
            env = gym.make("BigBox-v0", elements=args.elements)
            outcome = f"made ({type(env.unwrapped).__name__}, observation shape {env.observation_space.shape})"
            env.close()
        except Exception as error:  # the refusal is a figure too
            outcome = f"raised {type(error).__name__}: {str(error)[:300]}"
        took = time.perf_counter() - t
        time.sleep(0.5)
        step_proc.stdin.write("\n")
        step_proc.stdin.flush()
        make_slowest = float(read_line(step_proc, "slowest "))
        after = peak_rss_mb(simulator.pid)
        node.shutdown()
    finally:
        step_proc.stdin.close()
        step_proc.wait(30)
        stop([simulator, server])
    bound_mb = args.elements * 4 / 2**20
    print(f"Box of {args.elements} float32 elements ({bound_mb:.0f} MB per bound): {outcome}")
    print(f"  make took                       {took:8.2f} s")
    print(f"  simulator peak RSS before make  {before:8.0f} MB")
    print(
        f"  simulator peak RSS after make   {after:8.0f} MB   (+{after - before:.0f} MB, "
        f"{(after - before) / bound_mb:.1f}x one bound)"
    )
    print(f"  other trainer's slowest step, idle (baseline)   {idle_slowest * 1000:8.1f} ms")
    print(
        f"  other trainer's slowest step, during the make   {make_slowest * 1000:8.1f} ms   "
        f"ratio {make_slowest / idle_slowest:.1f}"
    )


if __name__ == "__main__":
    main()
