"""A long run: remote stepping and environment churn without pause, beside the same loop run locally.

Setting: the local coordination server (on the loop `python -m localserver` runs on, its grants raised so
that both trainers get every runner they ask for) and one simulator, each in a process of its own; four trainer processes,
started the way a user starts one, each running until the end of the run:

  step         kestrix.init_kestrix, then SB3 make_vec_env of CartPole-v1: a DummyVecEnv(8) and a
               SubprocVecEnv(4), stepped in turn without pause (12 environment steps a round)
  churn        kestrix.init_kestrix, then without pause: gym.make("CartPole-v1"), reset, close, --per-vec
               times, then a SubprocVecEnv(2) made, reset and closed (one make/close cycle per
               environment made: --per-vec + 2 a round)
  local step   the step loop on local environments (never imports kestrix): the reference
  local churn  the churn loop on local environments

Every --interval seconds (60) a row: the load average; environment steps per second of the remote and the
local step loop and their ratio; the CPU per environment step (µs) of every process serving the remote loop
(server, simulator, trainer and its workers: `us/st`) and of the local twin with its workers (`l us/st`); churn
cycles per second; and per process its resident memory (MB) and open file descriptors: the server, the
simulator, each trainer, and the step loops' SubprocVecEnv workers (summed). At the end the slopes over the
rows after --warm-up minutes: KB a minute for every process (with the slope of each half, to tell a growth
that levels off from one that does not), KB per million environment steps for the processes of each step loop
(the remote loop's and the local twin's side by side: a growth both show alike is Stable-Baselines3's own,
its Monitor keeps every episode's return, length and time), KB per 1,000 make/close cycles for the churning
trainers, and the step rate's change against the local twin's; a process is called flat when its fitted
growth over the measured span is under --flat-kb.

A remote step loop that slows while its local twin keeps its rate is the system's; both slowing together
is the machine (read the load beside it).

`--trace`: every Python process of the run (the server, the simulator and the four trainers) starts
tracemalloc at the end of the warm-up and writes, every interval, the allocation sites and the object types
(asyncio tasks by their coroutine) that grew since then. tracemalloc makes each step several times slower:
a run to find what grows, not to time it. The files are in the run's folder (printed at the start).

    python bench/soak.py --minutes 2 --interval 15 --warm-up 0.5    # a short check
    nohup python bench/soak.py --minutes 20 > soak.log 2>&1 &       # the long run

Every process it starts is stopped at its end, on an error, on SIGTERM or Ctrl-C too.
"""

import argparse
import gc
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import tracemalloc

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench import harness  # noqa: E402

# What a child prints in front of its counters; anything else it prints goes to its log.
MARK = "SOAK "
ENV_ID = "CartPole-v1"
STEP_ENVS, STEP_SUBPROC_ENVS, CHURN_SUBPROC_ENVS = 8, 4, 2
# Grants that cover both trainers' sessions, and runners to spare on the simulator.
GRANTS = {"max_workers": 16, "max_env_runners": 32, "worker_limit": 16, "env_runner_limit": 32}
SIMULATOR_RUNNERS = 64
STOP_WAIT = 15  # seconds a process gets after each of SIGINT and SIGTERM
TRACE_TOP = 15


# -- the children -------------------------------------------------------------------------------------------


class Tracer:
    """tracemalloc and live-object counts from `start()` on; `dump()` writes what grew since then."""

    def __init__(self, path):
        self.path = path
        self.snapshot = None
        self.types = None

    @staticmethod
    def type_counts():
        """Live objects by type; asyncio tasks also by their coroutine, which tells whose task never ends."""
        counts = {}
        for obj in gc.get_objects():
            name = type(obj).__qualname__
            counts[name] = counts.get(name, 0) + 1
            if name == "Task":
                coro = obj.get_coro()
                name = f"Task({getattr(coro, '__qualname__', type(coro).__qualname__)})"
                counts[name] = counts.get(name, 0) + 1
        return counts

    def start(self):
        if self.path is None:
            return
        tracemalloc.start(8)
        self.snapshot = tracemalloc.take_snapshot()
        self.types = self.type_counts()

    def dump(self, label):
        if self.snapshot is None:
            return
        now = tracemalloc.take_snapshot()
        lines = [f"== {label}: traced {tracemalloc.get_traced_memory()[0] / 1024:.0f} KB"]
        for stat in now.compare_to(self.snapshot, "traceback")[:TRACE_TOP]:
            if stat.size_diff <= 0:
                continue
            lines.append(f"{stat.size_diff / 1024:+.1f} KB {stat.count_diff:+d} blocks")
            lines.extend("    " + line for line in stat.traceback.format(limit=8))
        counts = self.type_counts()
        grew = sorted(((n - self.types.get(t, 0), t) for t, n in counts.items()), reverse=True)[:TRACE_TOP]
        lines.append("live objects grown: " + ", ".join(f"{t} {d:+d}" for d, t in grew if d > 0))
        with open(self.path, "a") as f:
            f.write("\n".join(lines) + "\n")


def interrupted(signum, frame):
    """SIGTERM ends a process as Ctrl-C does: through its clean-up."""
    raise KeyboardInterrupt


def trace_in_thread(name):
    """In a process the bench starts with SOAK_TRACE set: a thread that starts a Tracer after the warm-up and
    dumps it every interval (the server and the simulator, whose main thread is their event loop)."""
    folder = os.environ.get("SOAK_TRACE")
    if not folder:
        return
    warm_up, interval = float(os.environ["SOAK_WARM_UP"]), float(os.environ["SOAK_INTERVAL"])

    def tracing():
        time.sleep(warm_up * 60)
        tracer = Tracer(os.path.join(folder, f"{name}.txt"))
        tracer.start()
        while True:
            time.sleep(interval)
            tracer.dump(time.strftime("%H:%M:%S"))

    threading.Thread(target=tracing, daemon=True).start()


# Run first in the server's and the simulator's process.
PRELUDE = "import os, sys; sys.path.insert(0, os.environ['SOAK_ROOT']); from bench.soak import trace_in_thread"


def report(**counters):
    print(MARK + json.dumps(counters), flush=True)


def quit_when_orphaned():
    """Ends this child when the bench's end of its stdin closes (the bench killed or crashed)."""

    def watch():
        sys.stdin.read()
        os._exit(3)

    threading.Thread(target=watch, daemon=True).start()


def served_remotely(venv, subproc):
    if subproc:
        return "_kxr_session" in vars(venv)
    return getattr(venv, "_kxr_routes", None) is not None


def step_loop(args, counters):
    import numpy as np
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    dummy = make_vec_env(ENV_ID, n_envs=STEP_ENVS, seed=0)
    subproc = make_vec_env(ENV_ID, n_envs=STEP_SUBPROC_ENVS, seed=100, vec_env_cls=SubprocVecEnv)
    try:
        if args.remote and not (served_remotely(dummy, False) and served_remotely(subproc, True)):
            raise RuntimeError("the vector environments are not served remotely")
        report(workers=[p.pid for p in subproc.processes])
        dummy.reset()
        subproc.reset()
        rng = np.random.default_rng(0)
        a8 = [rng.integers(0, 2, STEP_ENVS) for _ in range(64)]
        a4 = [rng.integers(0, 2, STEP_SUBPROC_ENVS) for _ in range(64)]
        i = 0
        while True:
            dummy.step(a8[i & 63])
            subproc.step(a4[i & 63])
            i += 1
            counters["steps"] += STEP_ENVS + STEP_SUBPROC_ENVS
    finally:
        subproc.close()
        dummy.close()


def churn_loop(args, counters):
    import gymnasium as gym
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    first = gym.make(ENV_ID)
    remote = "kestrix" in type(first.unwrapped).__module__
    first.close()
    if remote != args.remote:
        raise RuntimeError(f"gym.make made a {'remote' if remote else 'local'} environment")
    seed = 0
    while True:
        for _ in range(args.per_vec):
            env = gym.make(ENV_ID)
            env.reset(seed=seed)
            env.close()
            seed += 1
            counters["cycles"] += 1
        venv = make_vec_env(ENV_ID, n_envs=CHURN_SUBPROC_ENVS, seed=seed, vec_env_cls=SubprocVecEnv)
        if args.remote and not served_remotely(venv, True):
            venv.close()
            raise RuntimeError("the SubprocVecEnv is not served remotely")
        venv.reset()
        venv.close()
        counters["cycles"] += CHURN_SUBPROC_ENVS
        counters["vecs"] += 1


def run_child(args):
    quit_when_orphaned()
    signal.signal(signal.SIGTERM, interrupted)
    if args.remote:
        import kestrix

        if not kestrix.init_kestrix(harness.KEY, "join_trainer"):
            raise SystemExit("init_kestrix failed")
    folder = os.environ.get("SOAK_TRACE")
    tracer = Tracer(os.path.join(folder, f"{args.role}.txt") if folder else None)
    counters = {"steps": 0, "cycles": 0, "vecs": 0}
    failure = []

    def loop():
        try:
            (step_loop if args.role.endswith("step") else churn_loop)(args, counters)
        except BaseException as e:  # noqa: BLE001  (told to the bench, which ends the run)
            failure.append(f"{type(e).__name__}: {e}")

    worker = threading.Thread(target=loop, daemon=True)
    worker.start()
    started = time.monotonic()
    traced = False
    last_dump = started
    try:
        while worker.is_alive():
            worker.join(1.0)
            report(**counters)
            now = time.monotonic()
            if not traced and now - started >= args.warm_up * 60:
                tracer.start()
                traced, last_dump = True, now
            elif traced and now - last_dump >= args.interval:
                tracer.dump(f"{(now - started) / 60:.1f} min, {counters}")
                last_dump = now
        report(error=failure[0] if failure else "the loop ended")
    except KeyboardInterrupt:
        pass
    finally:
        if args.remote:
            import kestrix

            kestrix.shutdown_kestrix()


# The simulator: harness's, with the same tracing as the trainers when asked for.
SIMULATOR = PRELUDE + textwrap.dedent(
    """
    from kestrix._internal.node_core import VorelNode
    from kestrix._internal.environment.simulator_session import Simulator
    VorelNode.default_ws_url = sys.argv[1]
    node = VorelNode.instance(sys.argv[2], role="join_simulator", node_option=int(sys.argv[3]), is_sim=True)
    Simulator.instance(sys.argv[2])
    print("ready", flush=True)
    sys.stdout = open(os.devnull, "w")
    trace_in_thread("simulator")
    node.wait_until_complete()
    """
)


# -- the bench ----------------------------------------------------------------------------------------------


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return 0


class Child:
    """A trainer process and the last counters it reported."""

    def __init__(self, role, remote, args, url, folder):
        self.role = role
        self.counters = {"steps": 0, "cycles": 0, "vecs": 0}
        self.workers = []
        self.error = None
        env = harness.with_root({**os.environ, "PYTHONWARNINGS": "ignore"})
        if remote:
            env.update({"KESTRIX_API_KEY": harness.KEY, "KESTRIX_SERVER_URL": url})
        cmd = [sys.executable, os.path.abspath(__file__), "--role", role, "--per-vec", str(args.per_vec)]
        cmd += ["--warm-up", str(args.warm_up), "--interval", str(args.interval)]
        cmd += ["--remote"] if remote else []
        self.log = open(os.path.join(folder, f"{role.replace(' ', '-')}.log"), "w")
        # A session of its own: a Ctrl-C at the terminal reaches the bench only, which then stops each in turn.
        self.proc = subprocess.Popen(
            cmd,
            cwd=ROOT,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
            start_new_session=True,
        )
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            if not line.startswith(MARK):
                self.log.write(line)
                continue
            got = json.loads(line[len(MARK) :])
            if "error" in got:
                self.error = got["error"]
            elif "workers" in got:
                self.workers = got["workers"]
            else:
                self.counters = got
        if self.error is None:
            self.error = f"exited with {self.proc.wait()}"


def started_at(pid):
    """The start time of process `pid` (clock ticks since boot), None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
        return None


def stop_all(children, others):
    """SIGINT to each trainer (its own clean-up), then SIGTERM, then SIGKILL; every process left is killed."""
    left = {}  # pid -> its start time, so that a pid reused since by another process is left alone
    for c in children:
        left.update((pid, started_at(pid)) for pid in harness.descendants(c.proc.pid))
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
        running = [c.proc for c in children if c.proc.poll() is None]
        for p in running:
            p.send_signal(sig)
        deadline = time.monotonic() + STOP_WAIT
        for p in running:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
    harness.stop(others)
    for pid, start in left.items():  # workers whose trainer could not stop them
        if start is not None and started_at(pid) == start:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for c in children:
        if c.proc.stdin:
            c.proc.stdin.close()
        c.log.close()


def fit(xs, ys):
    """Least-squares slope of ys over xs (0 with fewer than two points)."""
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


PROCESSES = ("server", "simulator", "step", "step workers", "churn", "local step", "local workers", "local churn")
SHORT = {
    "server": "srv",
    "simulator": "sim",
    "step": "step",
    "step workers": "stepW",
    "churn": "churn",
    "local step": "lstep",
    "local workers": "lstepW",
    "local churn": "lchurn",
}


def sample(server, sim, kids):
    step, churn, lstep, lchurn = kids
    pids = {
        "server": [server.pid],
        "simulator": [sim.pid],
        "step": [step.proc.pid],
        "step workers": step.workers,
        "churn": [churn.proc.pid],
        "local step": [lstep.proc.pid],
        "local workers": lstep.workers,
        "local churn": [lchurn.proc.pid],
    }
    row = {"t": time.monotonic(), "load": os.getloadavg()[0]}
    row["rss"] = {name: sum(rss_kb(p) for p in ps) for name, ps in pids.items()}
    row["fds"] = {name: sum(fd_count(p) for p in ps) for name, ps in pids.items()}
    row["cpu"] = {name: sum(harness.cpu_seconds(p) for p in ps) for name, ps in pids.items()}
    row["steps"] = step.counters["steps"]
    row["lsteps"] = lstep.counters["steps"]
    row["cycles"] = churn.counters["cycles"]
    row["lcycles"] = lchurn.counters["cycles"]
    return row


def header():
    rss = " ".join(f"{SHORT[n]:>7}" for n in PROCESSES)
    fds = " ".join(f"{SHORT[n]:>6}" for n in PROCESSES)
    return (
        f"{'min':>5} {'load':>5} | {'remote/s':>8} {'local/s':>8} {'ratio':>5} {'us/st':>5} {'l us/st':>7} | {'churn/s':>7} "
        f"{'lchurn/s':>8} | RSS MB {rss} | fds {fds}"
    )


def line(prev, row, start):
    dt = row["t"] - prev["t"]
    remote = (row["steps"] - prev["steps"]) / dt
    local = (row["lsteps"] - prev["lsteps"]) / dt
    # CPU of every process serving the remote loop (server, simulator, trainer and its workers) per env step.
    serving = ("server", "simulator", "step", "step workers")
    done = row["steps"] - prev["steps"]
    cpu = sum(row["cpu"][n] - prev["cpu"][n] for n in serving) / done * 1e6 if done else 0.0
    done = row["lsteps"] - prev["lsteps"]
    lcpu = sum(row["cpu"][n] - prev["cpu"][n] for n in ("local step", "local workers")) / done * 1e6 if done else 0.0
    rss = " ".join(f"{row['rss'][n] / 1024:7.2f}" for n in PROCESSES)
    fds = " ".join(f"{row['fds'][n]:6d}" for n in PROCESSES)
    return (
        f"{(row['t'] - start) / 60:5.1f} {row['load']:5.1f} | {remote:8.0f} {local:8.0f} "
        f"{remote / local if local else 0:5.2f} {cpu:5.0f} {lcpu:7.0f} | {(row['cycles'] - prev['cycles']) / dt:7.1f} "
        f"{(row['lcycles'] - prev['lcycles']) / dt:8.1f} | RSS MB {rss} | fds {fds}"
    )


def summary(rows, start, args):
    measured = [r for r in rows if r["t"] - start >= args.warm_up * 60]
    print()
    if len(measured) < 3:
        print("too few rows after the warm-up for slopes")
        return
    minutes = [(r["t"] - start) / 60 for r in measured]
    span = minutes[-1] - minutes[0]
    half = len(measured) // 2
    print(f"slopes over {span:.1f} minutes ({len(measured)} rows after a warm-up of {args.warm_up} min):")
    for name in PROCESSES:
        kb = [r["rss"][name] for r in measured]
        slope = fit(minutes, kb)
        first, second = fit(minutes[: half + 1], kb[: half + 1]), fit(minutes[half:], kb[half:])
        fds = [r["fds"][name] for r in measured]
        verdict = "flat" if abs(slope * span) < args.flat_kb else "grows" if slope > 0 else "shrinks"
        print(
            f"  {name:13s} {kb[0] / 1024:8.2f} -> {kb[-1] / 1024:8.2f} MB  {slope:+8.1f} KB/min "
            f"(halves {first:+.1f}, {second:+.1f})  fds {fds[0]} -> {fds[-1]}  {verdict}"
        )
    print("per environment step of the step loop it serves (KB per million env steps):")
    for name, key in (
        ("server", "steps"),
        ("simulator", "steps"),
        ("step", "steps"),
        ("step workers", "steps"),
        ("local step", "lsteps"),
        ("local workers", "lsteps"),
    ):
        steps = [r[key] / 1e6 for r in measured]
        done = measured[-1][key] - measured[0][key]
        print(f"  {name:13s} {fit(steps, [r['rss'][name] for r in measured]):+8.1f} KB ({done} steps measured)")
    for name, key in (("churn", "cycles"), ("local churn", "lcycles")):
        cycles = [r[key] / 1000 for r in measured]
        kb = [r["rss"][name] for r in measured]
        print(
            f"  {name:13s} {fit(cycles, kb):+8.1f} KB per 1,000 make/close cycles "
            f"({measured[-1][key] - measured[0][key]} cycles measured, {measured[-1][key]} in all)"
        )
    rates = []
    for prev, row in zip(measured, measured[1:]):
        dt = row["t"] - prev["t"]
        rates.append(((row["steps"] - prev["steps"]) / dt, (row["lsteps"] - prev["lsteps"]) / dt))
    mid = [(a + b) / 2 for a, b in zip(minutes, minutes[1:])]
    remote_slope, local_slope = fit(mid, [r for r, _ in rates]), fit(mid, [loc for _, loc in rates])
    ratio_slope = fit(mid, [r / loc if loc else 0 for r, loc in rates])
    print(
        f"  step rate     remote {rates[0][0]:.0f} -> {rates[-1][0]:.0f} /s ({remote_slope:+.1f} /s a minute), "
        f"local {rates[0][1]:.0f} -> {rates[-1][1]:.0f} /s ({local_slope:+.1f} /s a minute), "
        f"ratio {ratio_slope * 10:+.3f} per 10 minutes"
    )
    print(f"  load average  {measured[0]['load']:.1f} -> {measured[-1]['load']:.1f}")


def run_bench(args):
    folder = tempfile.mkdtemp(prefix="kestrix-soak-")
    print(f"run folder (logs{', traces' if args.trace else ''}): {folder}", flush=True)
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    # What the server's and the simulator's tracing read (trace_in_thread).
    os.environ.update({"SOAK_ROOT": ROOT, "SOAK_WARM_UP": str(args.warm_up), "SOAK_INTERVAL": str(args.interval)})
    if args.trace:
        os.environ["SOAK_TRACE"] = folder
    server_log = open(os.path.join(folder, "server.log"), "w")
    server, url = harness.start_server(
        grants=GRANTS, settings={"release_grace": 0.5}, log=server_log, prelude=PRELUDE + "; trace_in_thread('server')"
    )
    others, kids = [server], []
    try:
        sim_env = harness.with_root({**os.environ, "KESTRIX_SERVER_URL": url})
        sim_log = open(os.path.join(folder, "simulator.log"), "w")
        sim = subprocess.Popen(
            [sys.executable, "-c", SIMULATOR, url, harness.KEY, str(SIMULATOR_RUNNERS)],
            cwd=ROOT,
            env=sim_env,
            stdout=subprocess.PIPE,
            stderr=sim_log,
            text=True,
        )
        others.insert(0, sim)
        lines = []  # the node's own start-up lines come first
        while not lines or lines[-1].strip() != "ready":
            lines.append(sim.stdout.readline())
            if not lines[-1]:
                raise RuntimeError(f"the simulator did not start: {''.join(lines)!r} (its log: {sim_log.name})")
        for role, remote in (("step", True), ("churn", True), ("local step", False), ("local churn", False)):
            kids.append(Child(role, remote, args, url, folder))
        print(f"pids: server {server.pid}, simulator {sim.pid}, " + ", ".join(f"{k.role} {k.proc.pid}" for k in kids))
        deadline = time.monotonic() + 120
        while not all(k.counters["steps"] or k.counters["cycles"] for k in kids):
            failed = [k for k in kids if k.error]
            if failed or time.monotonic() > deadline:
                raise RuntimeError(
                    "; ".join(f"{k.role}: {k.error}" for k in failed) or "the trainers did not start stepping"
                )
            time.sleep(0.2)
        start = time.monotonic()
        rows = [sample(server, sim, kids)]
        print(header(), flush=True)
        try:
            while time.monotonic() - start < args.minutes * 60:
                time.sleep(max(0.0, start + len(rows) * args.interval - time.monotonic()))
                rows.append(sample(server, sim, kids))
                print(line(rows[-2], rows[-1], start), flush=True)
                failed = [k for k in kids if k.error]
                if failed or sim.poll() is not None or server.poll() is not None:
                    print("FAILURE: " + "; ".join(f"{k.role}: {k.error}" for k in failed), flush=True)
                    if sim.poll() is not None or server.poll() is not None:
                        print(f"FAILURE: server exit {server.poll()}, simulator exit {sim.poll()}", flush=True)
                    break
        except KeyboardInterrupt:
            print("interrupted: the summary of the rows so far", flush=True)
        summary(rows, start, args)
        vecs = kids[1].counters["vecs"]
        print(f"  churn made {rows[-1]['cycles']} environments ({vecs} SubprocVecEnv({CHURN_SUBPROC_ENVS}) among them)")
    finally:
        stop_all(kids, others)
        server_log.close()
    print(f"load average at end: {os.getloadavg()[0]:.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=20.0, help="length of the measured run")
    ap.add_argument("--interval", type=float, default=60.0, help="seconds between rows")
    ap.add_argument("--warm-up", type=float, default=3.0, help="minutes left out of the slopes")
    ap.add_argument("--per-vec", type=int, default=50, help="gym.make cycles between two SubprocVecEnv(2)")
    ap.add_argument("--flat-kb", type=float, default=512.0, help="fitted growth under which a process is flat")
    ap.add_argument("--trace", action="store_true", help="tracemalloc and live-object growth in every process")
    ap.add_argument("--role", help=argparse.SUPPRESS)
    ap.add_argument("--remote", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.role:
        return run_child(args)
    signal.signal(signal.SIGTERM, interrupted)
    run_bench(args)


if __name__ == "__main__":
    main()
