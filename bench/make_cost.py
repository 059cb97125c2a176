"""What one make costs against how many environments its env runner already holds.

Setting: the local server and one simulator in processes of their own (the simulator's cap per env runner,
KESTRIX_MAX_ENVS_PER_RUNNER, raised past the largest count), this process as the trainer after
`kestrix.init_kestrix`. Its `gym.make` environments all sit on the one env runner of the trainer's shared
session: the run makes environments and keeps them until the runner holds each count of --held, and at each
count times --makes further makes of CartPole-v1 (each closed before the next), from the trainer's call to
the environment in its hand, and the close of each.

`runner` times the same on the simulator's side alone, in this process: a GymGroupEnvs (what an env runner
holds its environments in) filled to each count, then --makes make and close requests of one key each. The
difference of the two rows is the trainer, the server and the two hops.

A make whose cost does not depend on what the runner holds gives the same figure in every column.

    python bench/make_cost.py [--held 100,4096,16384] [--makes 200]
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench import harness  # noqa: E402

ENV_ID = "CartPole-v1"


def timed_makes(make, close, count, pids=None):
    """Median and 90th percentile of `count` make calls and of their closes, in ms; and the CPU ms of each process
    of `pids` (name -> pid) per make and close."""
    pids = pids or {}
    cpu = {name: harness.cpu_seconds(pid) for name, pid in pids.items()}
    cpu["trainer"] = time.process_time()
    makes, closes = [], []
    for i in range(count):
        t0 = time.perf_counter()
        env = make(i)
        t1 = time.perf_counter()
        close(env, i)
        t2 = time.perf_counter()
        makes.append((t1 - t0) * 1e3)
        closes.append((t2 - t1) * 1e3)
    cpu["trainer"] = (time.process_time() - cpu["trainer"]) / count * 1e3
    for name, pid in pids.items():
        cpu[name] = (harness.cpu_seconds(pid) - cpu[name]) / count * 1e3
    q = statistics.quantiles
    return statistics.median(makes), q(makes, n=10)[-1], statistics.median(closes), cpu


def remote_row(levels, count, url, pids):
    import gymnasium as gym

    os.environ.update({"KESTRIX_API_KEY": harness.KEY, "KESTRIX_SERVER_URL": url})
    import kestrix

    if not kestrix.init_kestrix(harness.KEY, "join_trainer"):
        raise SystemExit("init_kestrix failed")
    held = []
    row = []
    try:
        probe = gym.make(ENV_ID)
        if "kestrix" not in type(probe.unwrapped).__module__:
            raise SystemExit("gym.make did not make a remote environment")
        probe.close()
        for level in levels:
            while len(held) < level:
                held.append(gym.make(ENV_ID))
            print(f"  {level} held: timing {count} makes", flush=True)
            row.append(timed_makes(lambda i: gym.make(ENV_ID), lambda env, i: env.close(), count, pids))
            cpu = ", ".join(f"{name} {ms:.2f}" for name, ms in row[-1][3].items())
            print(f"  {level} held: make {row[-1][0]:.2f} ms; CPU ms per make and close: {cpu}", flush=True)
    finally:
        for env in held:
            env.close()
        kestrix.shutdown_kestrix()
    return row


def runner_row(levels, count):
    from kestrix._internal.environment import env_host

    env_host.configure_host(max_envs_per_runner=max(levels) + count + 1)
    group = env_host.GymGroupEnvs()
    row = []
    try:
        made = 0
        for level in levels:
            while made < level:
                group.make({f"h{made}": ENV_ID})
                made += 1
            row.append(timed_makes(lambda i: group.make({f"t{i}": ENV_ID}), lambda _, i: group.close(f"t{i}"), count))
    finally:
        group.close()
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--held", default="100,4096,16384", help="environments held before each timing")
    ap.add_argument("--makes", type=int, default=200, help="makes timed at each count")
    args = ap.parse_args()
    levels = sorted(int(x) for x in args.held.split(","))
    cap = str(max(levels) + args.makes + 16)
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    server, url = harness.start_server(grants={"max_env_runners": 8}, settings={"release_grace": 0.5})
    sims = []
    try:
        sims = harness.start_simulators(
            url, 1, 4, env={"KESTRIX_MAX_ENVS_PER_RUNNER": cap, "KESTRIX_MAX_NUM_ENVS": cap}
        )
        pids = {"server": server.pid, "simulator": sims[0].pid}
        rows = {
            "trainer to simulator": remote_row(levels, args.makes, url, pids),
            "runner": runner_row(levels, args.makes),
        }
    finally:
        harness.stop(sims)
        harness.stop([server])
    print("\nms per make (median, 90th percentile in brackets) and per close, by environments already held:")
    print(f"{'':22s}" + "".join(f"{level:>24d}" for level in levels))
    for name, row in rows.items():
        cells = "".join(f"{m:>9.2f} ({p90:5.2f}) {c:6.2f}" for m, p90, c, _ in row)
        print(f"{name:22s}{cells}")
    print(f"load average at end: {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
