"""PPO wall time on remote environments under the demo's defaults, against local vector environments.

Setting: the local coordination server as a user starts it (`python -m localserver`: 4 env runners
granted) and one simulator, each in its own process on loopback. Every run is a fresh trainer process
that trains PPO (Stable-Baselines3's defaults, seed 0) on CartPole-v1 for --steps steps with
`make_vec_env(n_envs=N)`, and reports the wall time of make_vec_env, learn and close:
  dummy      SB3's DummyVecEnv on local environments
  subproc    SB3's SubprocVecEnv on local environments
  remote     init_kestrix(key, "join_trainer") with the counts left open, as the demo's training script
  named      init_kestrix(..., num_workers=4, num_env_runners=4): the server's grants named by the caller
             (what counts left open gave before they placed the environments on one env runner)
The rows run interleaved, round after round; the table holds each row's median and its ratios. Every
trainer runs torch on one thread: on a shared machine torch's own thread pool spins against the other
processes' load and its gradient steps take a hundred times longer, drowning the environments' part.

    python bench/sb3_ppo.py [--envs 4 8] [--steps 20000] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench.harness import KEY, start_server, start_simulators, stop, with_root  # noqa: E402

ROWS = ("dummy", "subproc", "remote", "named")

TRAINER = textwrap.dedent(
    """
    import json, os, sys, time
    row, n_envs, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    import torch
    torch.set_num_threads(1)
    if row in ("remote", "named"):
        import kestrix
        counts = {"num_workers": 4, "num_env_runners": 4} if row == "named" else {}
        if not kestrix.init_kestrix(os.environ["KESTRIX_API_KEY"], "join_trainer", **counts):
            raise SystemExit("kestrix did not start")
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    start = time.perf_counter()
    env = make_vec_env("CartPole-v1", n_envs=n_envs, seed=0,
                       **({"vec_env_cls": SubprocVecEnv} if row == "subproc" else {}))
    PPO("MlpPolicy", env, seed=0, verbose=0, device="cpu").learn(total_timesteps=steps)
    env.close()
    print("WALL", json.dumps(time.perf_counter() - start), flush=True)
    """
)


def run(row, n_envs, steps, url):
    env = with_root({**os.environ, "KESTRIX_API_KEY": KEY, "KESTRIX_SERVER_URL": url, "OMP_NUM_THREADS": "1"})
    out = subprocess.run(
        [sys.executable, "-c", TRAINER, row, str(n_envs), str(steps)],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    walls = [line.split(" ", 1)[1] for line in out.stdout.splitlines() if line.startswith("WALL ")]
    if out.returncode != 0 or not walls:
        raise RuntimeError(f"{row} with {n_envs} envs failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return json.loads(walls[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    load_before = os.getloadavg()
    server, url = start_server()
    # Runners to spare: a session that has just ended never delays the next trainer's.
    simulators = start_simulators(url, 1, runner_limit=16)
    walls = {(n, row): [] for n in args.envs for row in ROWS}
    try:
        for r in range(args.rounds):
            # Each round starts one row later, so no row always runs first (a cold cache, a fresh server).
            order = ROWS[r % len(ROWS) :] + ROWS[: r % len(ROWS)]
            for n in args.envs:
                for row in order:
                    walls[n, row].append(run(row, n, args.steps, url))
                    print(f"round {r + 1}: {row:8s} {n} envs {walls[n, row][-1]:7.1f} s", file=sys.stderr, flush=True)
    finally:
        stop(simulators)
        stop([server])
    load_after = os.getloadavg()
    print(f"PPO on CartPole-v1, {args.steps} steps, median of {args.rounds} interleaved rounds (wall seconds)")
    print(
        f"load average before {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}, "
        f"after {load_after[0]:.1f} {load_after[1]:.1f} {load_after[2]:.1f}"
    )
    for n in args.envs:
        med = {row: statistics.median(walls[n, row]) for row in ROWS}
        print(f"  {n} envs: " + "  ".join(f"{row} {med[row]:.1f}" for row in ROWS))
        for row in ("remote", "named"):
            print(
                f"    {row:7s} wall / local DummyVecEnv {med[row] / med['dummy']:.2f}   "
                f"local SubprocVecEnv wall / {row} {med['subproc'] / med[row]:.2f}"
            )


if __name__ == "__main__":
    main()
