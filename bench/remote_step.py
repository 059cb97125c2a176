"""One remote vector environment stepped for a while: wall time and each process's CPU per step.

Setting: as `bench/gateway.py`'s remote vector row (the local server and one simulator in their own
processes, this process as the trainer), without the local baselines, so that two checkouts can be
compared run against run (A, B, A, B) in the same minutes. The figures are µs per vector step of N
environments, the simulator's split into the environment's own step (its clock, measured in the
simulator) and the rest; the process ids are printed first, for a profiler to attach to.

    python bench/remote_step.py [--env cartpole|frames|sleep] [--envs 8] [--seconds 5]
"""

import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench import gateway as G  # noqa: E402
from bench.harness import start_server, stop  # noqa: E402

WARM_UP_STEPS = 300


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--env", default="cartpole", choices=sorted(G.ENVS))
    ap.add_argument("--envs", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()

    server, url = start_server()
    trainer = None
    sims = []
    try:
        trainer = G.Trainer(url)
        sims = G.start_simulators(url, 1, 1)
        env = trainer.pool(1, 1).create_gym_env(G.ENVS[args.env], args.envs)
        env.reset(seed=0)
        actions = np.zeros(args.envs, dtype=np.int64)
        for _ in range(WARM_UP_STEPS):
            env.step(actions)
        print(f"pids: trainer {os.getpid()}, server {server.pid}, simulator {sims[0].pid}", flush=True)
        sim_pids = G.with_descendants(p.pid for p in sims)
        roles = {"server": [server.pid], "simulator": sim_pids}
        steps = 0
        before = G.cpu_now(roles, sim_pids)
        start = time.perf_counter()
        end = start + args.seconds
        while time.perf_counter() < end:
            env.step(actions)
            steps += 1
        wall = (time.perf_counter() - start) / steps
        after = G.cpu_now(roles, sim_pids)
        used = {role: (after[role] - before[role]) / steps * 1e6 for role in after}
        inside = used.pop(G.ENV)
        cpu = ", ".join(f"{role} {us:.0f}" for role, us in used.items())
        cpu += f" (the environment {inside:.0f}, outside it {used['simulator'] - inside:.0f})"
        print(f"remote vector {args.env} N={args.envs}: {wall * 1e6:.0f} us/step; CPU per step: {cpu}", flush=True)
        env.close()
    finally:
        stop(sims)
        if trainer is not None:
            trainer.shutdown()
        stop([server])


if __name__ == "__main__":
    main()
