"""End to end: training-shaped stepping of remote environments against local vector environments, in one run.

Setting: the local coordination server and the simulator processes each in a process of their own (as
they would be on other machines); the trainer is a child process started the way a user starts one:
`kestrix.init_kestrix(key, "join_trainer")`, then plain Stable-Baselines3 or RLlib. The local baselines run
in a child process of their own that never imports kestrix. Every way of stepping below is timed in the
same run, on the same machine:

  local DummyVecEnv       SB3 make_vec_env, N environments in the trainer process
  local SubprocVecEnv     SB3 make_vec_env, N environments in N child processes (the baseline of the ratio)
  local AsyncVectorEnv    gymnasium, N environments in N child processes, same-step autoreset as in SB3
  remote DummyVecEnv      SB3 make_vec_env after init_kestrix: one batched round through the server per step
  remote SubprocVecEnv    SB3 make_vec_env(vec_env_cls=SubprocVecEnv) after init_kestrix: each child steps
                          one remote environment through a worker relay of its own
  remote AsyncVectorEnv   gymnasium AsyncVectorEnv of gym.make factories after init_kestrix: the same, one
                          worker relay per child
  RLlib PPO local/remote  env steps per second of the sampling inside algo.train() (PPO, current API stack,
                          one env runner holding N environments), on local environments and after init_kestrix;
                          the steps of single environments are counted (remotely the N environments of a runner
                          are the agents of one group, whose batch counts group steps: an iteration samples more
                          single-environment steps than locally, so the train() rate shown beside is not a match)

SB3-shaped stepping: reset once, then vector steps with actions drawn from the action space; the vector
environment resets each environment that ends, as SB3's VecEnv does during training. Each cell is timed for
--seconds (at least --min-steps vector steps) after a short warm-up.

Environments: CartPole-v1, and `bench.synthetic_env` (84x84x4 uint8 observations, episodes of 200 steps)
with a step cost of --costs milliseconds (--cost-kind spin: the step keeps a CPU busy; sleep: it waits).
Simulators: the remote ways run once for every count in --simulators (each simulator offering plenty of env
runners); the simulators admit `bench.synthetic_env` through KESTRIX_ALLOWED_ENTRY_POINTS.

Spread (--spread-sizes, default 8; --spread-cost, default 5 ms): N synthetic environments whose step keeps a
CPU busy, stepped side by side. The local ways; the remote SB3/gymnasium ways on 1 simulator; then N simulators
of one env runner each (as `PROCESSES=N RUNNERS=1 python examples/simulate.py` starts them), one trainer per way
so that no way's session holds a runner another needs: remote SubprocVecEnv, AsyncVectorEnv, DummyVecEnv, and a
DummyVecEnv after init_kestrix(num_env_runners=N), stepped by the worker connections the server grants (4 here)
and by one (num_workers=1: a worker connection carries its runners' requests one at a time); and RLlib PPO
with N env runners of one environment each, local and remote (the remote session holds N + 1 env runners, the
driver's own among them: N + 1 simulators). A way the server cannot serve so (it places a session on one
simulator) is a row that says why it failed.

Atari (--atari-sizes, default 8; ale-py from bench/requirements.txt, the rows skipped with one line without it):
N `ALE/Pong-v5` environments, local SubprocVecEnv (the baseline) and AsyncVectorEnv, then remote SubprocVecEnv
and AsyncVectorEnv on N simulators of one env runner each, one trainer per way.

--repeat K runs everything K times in turn (the local rows beside the remote ones each time); the table then
gives the median steps per second, the ratio of the medians, and in brackets the lowest and highest ratio of a
single repetition.

Where the time goes: for every cell, the CPU time per environment step of the trainer (its process and all
its children: SubprocVecEnv children, Ray's processes), of its children alone (the vector environment's
workers: for a remote SubprocVecEnv or AsyncVectorEnv, a worker's CPU per request), the server (and per
relayed message, where a request and its reply are two), and the simulators (the busiest one's share when
there are several), read from each process's CPU clock before and after the timed steps. The server runs on
the event loop `python -m localserver` runs on (uvloop's where it is installed).

    python bench/e2e.py [--quick] [--envs cartpole,synthetic] [--costs 0,1,10] [--sizes 1,4,8,16]
                        [--simulators 1,4] [--seconds 1.0] [--rllib-sizes 1,4,8] [--plot out.png]
                        [--spread-sizes 8] [--spread-cost 5] [--no-spread-rllib] [--atari-sizes 8] [--repeat 1]
    python bench/e2e.py --envs '' --rllib-sizes '' --spread-sizes '' --atari-sizes 8 --repeat 3    # Atari alone
    python bench/e2e.py --envs '' --rllib-sizes '' --repeat 3    # the spread rows alone, three times
"""

import argparse
import functools
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from bench import harness  # noqa: E402

CARTPOLE = "CartPole-v1"
# Atari Pong from ale-py (bench/requirements.txt): the module:Id form imports ale_py, which registers the ALE ids,
# in every process that makes it (a SubprocVecEnv child, a simulator that admits the module).
ATARI = "ale_py:ALE/Pong-v5"
ATARI_PANEL = ("Atari Pong (ALE/Pong-v5)", ATARI, {})
SYNTHETIC = "bench.synthetic_env:KxSynth-v0"  # the module:Id form: every process that makes it imports the module
LOCAL_WAYS = ("local DummyVecEnv", "local SubprocVecEnv", "local AsyncVectorEnv")
REMOTE_WAYS = ("remote DummyVecEnv", "remote SubprocVecEnv", "remote AsyncVectorEnv")
# A DummyVecEnv whose environments are spread round robin over N env runners (init_kestrix(num_env_runners=N)),
# stepped by as many worker connections as the server grants (the bench's server: 4), or by one
# (num_workers=1), which carries its runners' requests one at a time.
DUMMY_RUNNERS = "remote DummyVecEnv, N env runners"
DUMMY_ONE_WORKER = "remote DummyVecEnv, N env runners, 1 worker"
# The Atari rows' ways: the local ones, then each remote way on N simulators of one runner, a trainer each.
ATARI_LOCAL_WAYS = ("local SubprocVecEnv", "local AsyncVectorEnv")
ATARI_REMOTE_WAYS = ("remote SubprocVecEnv", "remote AsyncVectorEnv")
# The spread rows' remote ways on N simulators of one runner, each in a trainer of its own.
SPREAD_WAYS = ("remote SubprocVecEnv", "remote AsyncVectorEnv", "remote DummyVecEnv", DUMMY_RUNNERS, DUMMY_ONE_WORKER)
RLLIB_WAYS = ("RLlib PPO local", "RLlib PPO remote")
# RLlib with N env runners of one environment each (the rows above: one env runner of N environments).
RLLIB_SPREAD_WAYS = ("RLlib PPO local, N env runners", "RLlib PPO remote, N env runners")
BASELINE = "local SubprocVecEnv"
SECOND_BASELINE = "local DummyVecEnv"
WARMUP_STEPS = 3
# Action arrays drawn up front and cycled: drawing them is not part of a step's cost.
ACTION_SETS = 64
# Env runners one simulator offers: the trainer's own session, the SubprocVecEnv sessions whose runners
# are still being released, and RLlib's.
SIMULATOR_RUNNERS = 256
# A child that hangs is ended after this many seconds.
CHILD_TIMEOUT = 900


# --- cells: what one child measures -------------------------------------------------------------------


def panels(args):
    """(panel name, env id, env kwargs) for every environment of the run."""
    out = []
    for name in args.envs:
        if name == "cartpole":
            out.append(("CartPole-v1", CARTPOLE, {}))
        elif name == "synthetic":
            for ms in args.costs:
                kw = {"step_cost": ms / 1000.0, "cost_kind": args.cost_kind}
                out.append((f"synthetic 84x84x4, {ms:g} ms {args.cost_kind}", SYNTHETIC, kw))
        else:
            raise SystemExit(f"unknown environment {name!r} (cartpole, synthetic)")
    return out


class Watch:
    """CPU seconds of the trainer (this process and its descendants; the descendants alone: the vector
    environment's workers), the server and each simulator."""

    def __init__(self, server_pid, simulator_pids):
        self.server_pid = server_pid
        self.simulator_pids = simulator_pids

    def sample(self):
        # The workers that ended during the timed steps are not counted: a cell's workers live across it.
        workers = sum(harness.cpu_seconds(p) for p in harness.descendants(os.getpid()))
        mine = harness.cpu_seconds(os.getpid()) + workers
        server = harness.cpu_seconds(self.server_pid) if self.server_pid else 0.0
        return mine, server, [harness.cpu_seconds(p) for p in self.simulator_pids], workers

    @staticmethod
    def per_step(before, after, env_steps):
        """CPU seconds per environment step: trainer, server, [each simulator], the trainer's workers."""
        return {
            "trainer": (after[0] - before[0]) / env_steps,
            "server": (after[1] - before[1]) / env_steps,
            "simulators": [(b - a) / env_steps for a, b in zip(before[2], after[2])],
            "workers": (after[3] - before[3]) / env_steps,
        }


def timed_steps(step, actions, seconds, min_steps, watch, n):
    """Warm up, then step until `seconds` have passed (and `min_steps`); env steps/s, wall per vector step, CPU."""
    for k in range(WARMUP_STEPS):
        step(actions[k % len(actions)])
    before = watch.sample()
    start = time.perf_counter()
    k = 0
    while k < min_steps or time.perf_counter() - start < seconds:
        step(actions[k % len(actions)])
        k += 1
    wall = time.perf_counter() - start
    cpu = Watch.per_step(before, watch.sample(), k * n)
    return {"rate": k * n / wall, "wall_us": wall / k * 1e6, "vector_steps": k, "cpu": cpu}


def draw_actions(space, n, seed=0):
    space.seed(seed)
    return [np.array([space.sample() for _ in range(n)]) for _ in range(ACTION_SETS)]


def make_sb3(way, env_id, kw, n):
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    if way.endswith("SubprocVecEnv"):
        venv = make_vec_env(env_id, n_envs=n, seed=0, env_kwargs=kw, vec_env_cls=SubprocVecEnv)
        served = "_kxr_session" in vars(venv)
    else:
        venv = make_vec_env(env_id, n_envs=n, seed=0, env_kwargs=kw)
        served = getattr(venv, "_kxr_routes", None) is not None
    if way.startswith("remote") and not served:
        venv.close()
        raise RuntimeError(f"the {type(venv).__name__} is not served remotely")
    return venv


def measure_sb3(way, env_id, kw, n, args, watch):
    if way.endswith("AsyncVectorEnv"):
        import gymnasium as gym

        venv = gym.vector.AsyncVectorEnv(
            [functools.partial(gym.make, env_id, **kw)] * n, autoreset_mode=gym.vector.AutoresetMode.SAME_STEP
        )
        try:
            if way.startswith("remote") and "_kxr_session" not in vars(venv):
                raise RuntimeError("the AsyncVectorEnv is not served remotely")
            venv.reset(seed=0)
            actions = draw_actions(venv.single_action_space, n)
            return timed_steps(venv.step, actions, args["seconds"], args["min_steps"], watch, n)
        finally:
            venv.close()
    venv = make_sb3(way, env_id, kw, n)
    try:
        venv.reset()
        actions = draw_actions(venv.action_space, n)
        return timed_steps(venv.step, actions, args["seconds"], args["min_steps"], watch, n)
    finally:
        venv.close()


def error_text(e):
    """One line: a kestrix error's title and the details its hint carries (a shortage names what each simulator
    offers), else the exception's own text."""
    text = str(e)
    if getattr(e, "title", None):
        hint = getattr(e, "hint", None) or ""
        text = f"{e.title}: {hint.split('(details: ', 1)[-1]}"
    return f"{type(e).__name__}: {text.splitlines()[0] if text else ''}"[:160]


def run_sb3_job(job):
    """Every (panel, N, way) cell of the job, one JSON line each in job["out"]."""
    if job["remote"]:
        import kestrix

        counts = {"num_env_runners": job.get("num_env_runners"), "num_workers": job.get("num_workers")}
        if not kestrix.init_kestrix(harness.KEY, "join_trainer", **counts):
            raise SystemExit("init_kestrix failed")
    watch = Watch(job["server_pid"], job["simulator_pids"])
    with open(job["out"], "a") as out:
        for panel, env_id, kw in job["panels"]:
            for n in job["sizes"]:
                for way in job["ways"]:
                    cell = {"panel": panel, "way": way, "n": n, **job["tags"]}
                    start = time.perf_counter()
                    try:
                        cell.update(measure_sb3(way, env_id, kw, n, job, watch))
                    except Exception as e:  # one failing cell must not lose the rest of the run
                        cell["error"] = error_text(e)
                    cell["cell_s"] = time.perf_counter() - start
                    out.write(json.dumps(cell) + "\n")
                    out.flush()
    if job["remote"]:
        import kestrix

        kestrix.shutdown_kestrix()


def run_rllib_job(job):
    """PPO sampling for every N of the job: local environments, or remote ones after init_kestrix."""
    if job["remote"]:
        import kestrix

        if not kestrix.init_kestrix(harness.KEY, "join_trainer"):
            raise SystemExit("init_kestrix failed")
    import ray
    import ray.rllib.algorithms.ppo.ppo as ppo_module
    from ray.rllib.algorithms.ppo import PPOConfig

    # Time the sampling inside train(): PPO's call that gathers the iteration's episodes from the env runners.
    sampling = []
    sample = ppo_module.synchronous_parallel_sample

    def timed_sample(*a, **k):
        start = time.perf_counter()
        try:
            return sample(*a, **k)
        finally:
            sampling.append(time.perf_counter() - start)

    ppo_module.synchronous_parallel_sample = timed_sample
    spread = job.get("env_runners", False)  # N env runners of one environment, each an actor that takes a CPU
    cpus = max([job["ray_cpus"]] + [n + 1 for n in job["sizes"] if spread])
    ray.init(num_cpus=cpus, include_dashboard=False, configure_logging=False, log_to_driver=False)
    watch = Watch(job["server_pid"], job["simulator_pids"])
    way = (RLLIB_SPREAD_WAYS if spread else RLLIB_WAYS)[1 if job["remote"] else 0]
    try:
        with open(job["out"], "a") as out:
            for panel, env_id, kw in job["panels"]:
                for n in job["sizes"]:
                    cell = {"panel": panel, "way": way, "n": n, **job["tags"]}
                    start = time.perf_counter()
                    try:
                        cell.update(measure_rllib(PPOConfig, env_id, kw, n, job, watch, sampling))
                    except Exception as e:
                        cell["error"] = error_text(e)
                    cell["cell_s"] = time.perf_counter() - start
                    out.write(json.dumps(cell) + "\n")
                    out.flush()
    finally:
        ray.shutdown()  # after init_kestrix, Ray's shutdown also shuts kestrix down


def steps_sampled(result):
    """Steps of single environments in one iteration (a remote runner's environments are agents of one group)."""
    runners = result["env_runners"]
    agents = runners.get("num_agent_steps_sampled")
    if isinstance(agents, dict) and agents:
        return float(sum(agents.values()))
    return float(runners["num_env_steps_sampled"])


def measure_rllib(PPOConfig, env_id, kw, n, job, watch, sampling):
    batch = job["rllib_batch"]
    runners, per_runner = (n, 1) if job.get("env_runners") else (1, n)
    if env_id == SYNTHETIC and job["remote"]:
        # RLlib serves a registered gym id remotely, not the module:Id form (it makes that itself, locally).
        import bench.synthetic_env

        env_id = bench.synthetic_env.ENV_NAME
    config = (
        PPOConfig()
        .environment(env_id, env_config=dict(kw))
        .env_runners(num_env_runners=runners, num_envs_per_env_runner=per_runner)
        # One small update per iteration: the iteration is mostly sampling.
        .training(train_batch_size_per_learner=batch, minibatch_size=batch, num_epochs=1)
    )
    if env_id != CARTPOLE:
        # RLlib's default CNN for 84x84x4 frames takes no uint8 input: flattened to float32 for a small MLP, the
        # policy's share of a sampled step stays well below a slow environment's.
        from ray.rllib.connectors.env_to_module import FlattenObservations
        from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig

        config = config.env_runners(env_to_module_connector=lambda env, spaces, device: FlattenObservations())
        config = config.rl_module(model_config=DefaultModelConfig(fcnet_hiddens=[32]))
    algo = config.build_algo()
    # A remote build is granted the env runners its session got: fewer than asked would be another row.
    granted = algo.config.num_env_runners
    try:
        if granted != runners:
            raise RuntimeError(f"{runners} env runners asked for, {granted} granted")
        algo.train()  # warm-up: the first iteration builds what later ones reuse
        before = watch.sample()
        del sampling[:]
        steps, start = 0.0, time.perf_counter()
        for _ in range(job["rllib_iterations"]):
            steps += steps_sampled(algo.train())
        wall = time.perf_counter() - start
        cpu = Watch.per_step(before, watch.sample(), steps)
    finally:
        algo.stop()
    return {
        "rate": steps / sum(sampling),
        "train_rate": steps / wall,
        "wall_us": wall / steps * n * 1e6,
        "vector_steps": int(steps / n),
        "cpu": cpu,
    }


# --- the orchestration -------------------------------------------------------------------------------


def run_child(job, workdir, label):
    """Runs one job in a child process; its console output goes to a log file, shown when it fails."""
    stem = os.path.join(workdir, "job-" + "".join(ch if ch.isalnum() else "-" for ch in label))
    path, log_path = stem + ".json", stem + ".log"
    with open(path, "w") as f:
        json.dump(job, f)
    env = harness.with_root(
        {
            **os.environ,
            "KESTRIX_API_KEY": harness.KEY,
            "KESTRIX_SERVER_URL": job["url"],
            "RAY_DEDUP_LOGS": "0",
            "PYTHONWARNINGS": "ignore",
        }
    )
    print(f"  {label} ...", end="", flush=True)
    start = time.perf_counter()
    with open(log_path, "w") as log:
        try:
            proc = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--job", path],
                cwd=workdir,
                env=env,
                stdout=log,
                stderr=subprocess.STDOUT,
                timeout=CHILD_TIMEOUT,
            )
            code = proc.returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
    print(f" {time.perf_counter() - start:.0f} s", flush=True)
    if code != 0:
        with open(log_path) as f:
            tail = f.read()[-2000:]
        print(f"  {label} ended with {code}; the end of its log ({log_path}):\n{tail}", flush=True)
    return code == 0


def read_cells(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def orchestrate(args):
    workdir = tempfile.mkdtemp(prefix="kestrix-e2e-")
    out = os.path.join(workdir, "cells.jsonl")
    chosen = panels(args)
    spread = spread_panel(args)
    biggest = max(args.sizes + args.rllib_sizes + [n + 1 for n in args.spread_sizes] + [4])
    server_log = open(os.path.join(workdir, "server.log"), "w")
    # Enough env runners for the largest SubprocVecEnv (one per child); a released worker's runners go soon.
    server, url = harness.start_server(
        grants={"max_workers": 4, "max_env_runners": biggest}, settings={"release_grace": 0.5}, log=server_log
    )
    run = Run(
        workdir,
        {
            "url": url,
            "out": out,
            "server_pid": server.pid,
            "seconds": args.seconds,
            "min_steps": args.min_steps,
            "rllib_batch": args.rllib_batch,
            "rllib_iterations": args.rllib_iterations,
            "ray_cpus": args.ray_cpus,
        },
        open(os.path.join(workdir, "simulators.log"), "w"),
    )
    print(f"logs: {workdir} (removed at the end unless a step failed)", flush=True)
    try:
        for rep in range(args.repeat):
            if args.repeat > 1:
                print(f"repetition {rep + 1} of {args.repeat} (load average {load()})", flush=True)
            run.rep = rep
            run_grid(run, args, chosen)
            for n in args.spread_sizes:
                run_spread(run, args, spread, n)
            for n in args.atari_sizes:
                run_atari(run, args, n)
    finally:
        harness.stop([server])
        server_log.close()
        run.sim_log.close()
    cells = read_cells(out)
    if run.ok and not any("error" in c for c in cells):
        shutil.rmtree(workdir, ignore_errors=True)
    return cells, [p[0] for p in chosen] + [spread[0], ATARI_PANEL[0]]


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


# The simulators admit the benchmark's environment module, and ale-py's for the Atari rows.
SIM_ENV = {"KESTRIX_ALLOWED_ENTRY_POINTS": "bench.synthetic_env,ale_py"}


class Run:
    """What every job of a run shares: the folder, the job fields, the simulators' log; whether all went well."""

    def __init__(self, workdir, base, sim_log):
        self.workdir, self.base, self.sim_log = workdir, base, sim_log
        self.ok, self.rep = True, 0

    def job(self, label, sims=(), sim_runners=SIMULATOR_RUNNERS, **fields):
        """Runs one job; its cells are tagged with the repetition and the simulators they ran on."""
        tags = {"sims": len(sims), "sim_runners": sim_runners if sims else 0, "rep": self.rep}
        job = {**self.base, **fields, "tags": tags, "simulator_pids": [p.pid for p in sims]}
        self.ok &= run_child(job, self.workdir, f"{label} [{self.rep}]")

    def simulators(self, count, runners):
        return harness.start_simulators(self.base["url"], count, runners, env=SIM_ENV, log=self.sim_log)


def run_grid(run, args, chosen):
    # Local and remote rows of one panel run back to back, panel after panel, so a change in the
    # machine's load during the run falls on both sides of a ratio alike.
    local_ways = [w for w in LOCAL_WAYS if w in args.ways]
    remote_ways = [w for w in REMOTE_WAYS if w in args.ways]
    for panel in chosen:
        name = panel[0]
        sb3 = {"kind": "sb3", "panels": [panel], "sizes": args.sizes}
        if local_ways:
            run.job(f"{name}: local SB3/gymnasium", **sb3, remote=False, ways=local_ways)
        for count in args.simulators if remote_ways else ():
            sims = run.simulators(count, SIMULATOR_RUNNERS)
            try:
                run.job(f"{name}: remote SB3, {count} simulator(s)", sims, **sb3, remote=True, ways=remote_ways)
            finally:
                harness.stop(sims)
    if args.rllib_sizes:
        rllib = {"kind": "rllib", "panels": [p for p in chosen if p[1] == CARTPOLE] or chosen[:1]}
        rllib["sizes"] = args.rllib_sizes
        run.job("RLlib local", **rllib, remote=False)
        sims = run.simulators(1, SIMULATOR_RUNNERS)
        try:
            run.job("RLlib remote, 1 simulator", sims, **rllib, remote=True)
        finally:
            harness.stop(sims)


def run_spread(run, args, panel, n):
    """N slow environments: local; remote on 1 simulator; remote on N simulators of one env runner each."""
    name = f"{panel[0]}, N={n}"
    sb3 = {"kind": "sb3", "panels": [panel], "sizes": [n]}
    run.job(f"{name}: local SB3/gymnasium", **sb3, remote=False, ways=list(LOCAL_WAYS))
    sims = run.simulators(1, SIMULATOR_RUNNERS)
    try:
        run.job(f"{name}: remote, 1 simulator", sims, **sb3, remote=True, ways=list(REMOTE_WAYS))
    finally:
        harness.stop(sims)
    sims = run.simulators(n, 1)
    try:
        # One trainer per way: the trainer's shared session (gym.make, DummyVecEnv) holds its runners until the
        # trainer leaves, and with one runner per simulator a later way of the same trainer would find them taken.
        for way in SPREAD_WAYS:
            runners = {
                DUMMY_RUNNERS: {"num_env_runners": n},
                DUMMY_ONE_WORKER: {"num_env_runners": n, "num_workers": 1},
            }
            runners = runners.get(way, {})
            run.job(f"{name}: {way}, {n} simulators", sims, 1, **sb3, **runners, remote=True, ways=[way])
        if args.spread_rllib:
            rllib = {"kind": "rllib", "panels": [panel], "sizes": [n], "env_runners": True}
            run.job(f"{name}: RLlib local, {n} env runners", **rllib, remote=False)
            # The session holds N + 1 env runners: the N that sample and the driver's own.
            sims += run.simulators(1, 1)
            run.job(f"{name}: RLlib remote, {n} env runners, {len(sims)} simulators", sims, 1, **rllib, remote=True)
    finally:
        harness.stop(sims)


def atari_missing():
    """Why the Atari rows cannot run here (ale-py is not installed), or None."""
    import importlib.util

    if importlib.util.find_spec("ale_py") is None:
        return "ale-py is not installed (pip install -r bench/requirements.txt)"
    return None


def run_atari(run, args, n):
    """N Atari Pong environments: local SubprocVecEnv and AsyncVectorEnv, then the remote ones on N simulators of
    one env runner each, one trainer per way."""
    name = f"{ATARI_PANEL[0]}, N={n}"
    sb3 = {"kind": "sb3", "panels": [ATARI_PANEL], "sizes": [n]}
    run.job(f"{name}: local SB3/gymnasium", **sb3, remote=False, ways=list(ATARI_LOCAL_WAYS))
    sims = run.simulators(n, 1)
    try:
        for way in ATARI_REMOTE_WAYS:
            run.job(f"{name}: {way}, {n} simulators", sims, 1, **sb3, remote=True, ways=[way])
    finally:
        harness.stop(sims)


def spread_panel(args):
    ms = args.spread_cost
    return (
        f"synthetic 84x84x4, {ms:g} ms {args.cost_kind}",
        SYNTHETIC,
        {"step_cost": ms / 1000.0, "cost_kind": args.cost_kind},
    )


# --- the report -----------------------------------------------------------------------------------------


def label(cell):
    if not cell["sims"]:
        return cell["way"]
    if cell.get("sim_runners") == 1:
        return f"{cell['way']} ({cell['sims']} sims of 1 runner)"
    return f"{cell['way']} ({cell['sims']} sim)"


WAY_ORDER = LOCAL_WAYS + REMOTE_WAYS + (DUMMY_RUNNERS, DUMMY_ONE_WORKER) + RLLIB_WAYS + RLLIB_SPREAD_WAYS


def in_order(rows, order):
    """Rows by panel (run order), then N, then the spread rows after the others, way of stepping, simulators."""
    return sorted(
        rows,
        key=lambda c: (order.index(c["panel"]), c["n"], spread_row(c), WAY_ORDER.index(c["way"]), c["sims"]),
    )


def spread_row(c):
    """A row of N simulators of one env runner, or RLlib's N env runners (local too): after the others."""
    return c["sim_runners"] == 1 or c["way"] in RLLIB_SPREAD_WAYS


def reference(way):
    """The way a row's ratio is taken against: RLlib's one-runner rows against RLlib local, the rest the baseline."""
    return RLLIB_WAYS[0] if way in RLLIB_WAYS else BASELINE


def summarise(cells):
    """One row per (panel, N, way, simulators): the medians over the repetitions, and the ratios against the
    baselines of the same repetition (ratio of the medians; the lowest and highest of a single repetition)."""
    base = {}
    for c in cells:
        if "rate" in c:
            base.setdefault((c["rep"], c["panel"], c["n"], c["way"]), []).append(c["rate"])
    base = {k: statistics.mean(v) for k, v in base.items()}
    groups = {}
    for c in cells:
        groups.setdefault((c["panel"], c["n"], c["way"], c["sims"], c["sim_runners"]), []).append(c)
    rows = []
    for group in groups.values():
        good = sorted((c for c in group if "rate" in c), key=lambda c: c["rate"])
        errors = [c["error"] for c in group if "error" in c]
        if not good:
            rows.append({**group[0], "reps": len(group), "errors": errors})
            continue
        # The CPU figures are those of the repetition at the median.
        row = {**good[len(good) // 2], "reps": len(group), "errors": errors}
        row["rate"] = statistics.median(c["rate"] for c in good)
        for name, way in (("ratio", reference(row["way"])), ("vs_dummy", SECOND_BASELINE)):
            if row["way"] == RLLIB_WAYS[0] or (name == "vs_dummy" and row["way"] in RLLIB_WAYS):
                continue
            per_rep = [c["rate"] / base[k] for c in good if (k := (c["rep"], c["panel"], c["n"], way)) in base]
            bases = [base[k] for c in group if (k := (c["rep"], c["panel"], c["n"], way)) in base]
            if per_rep:
                row[name] = (row["rate"] / statistics.median(bases), min(per_rep), max(per_rep))
        rows.append(row)
    return rows


def ratio_text(ratio):
    if ratio is None:
        return ""
    mid, lo, hi = ratio
    return f"{mid:.2f}x" + (f" [{lo:.2f}-{hi:.2f}]" if hi - lo > 0.005 else "")


def messages_per_request(c):
    """Messages the server relays for one remote request of a SubprocVecEnv or AsyncVectorEnv worker (the request
    and its reply), or None where the way's requests are not one per environment step."""
    return 2 if c["way"] in ("remote SubprocVecEnv", "remote AsyncVectorEnv") else None


def print_table(rows, repeat):
    print()
    print("ratio: against local SubprocVecEnv of the same N and run (RLlib remote with one env runner: against RLlib")
    print("local); vs Dummy: against local DummyVecEnv; us/vec step: wall time of one vector step (RLlib: of train()")
    print("per N env steps); CPU: user+system time per env step of the trainer (with its child processes), the server")
    print("and the simulators (busiest one's share when several); workers: the trainer's child processes alone (a")
    print(
        "SubprocVecEnv's or AsyncVectorEnv's workers: per env step, which is per remote request for the remote ones);"
    )
    print("srv/msg: the server's CPU per relayed message (a remote worker's request and its reply are two)")
    if repeat > 1:
        print(f"medians of {repeat} repetitions; [lowest-highest] ratio of a single repetition")
    print(
        f"{'environment':<30} {'way of stepping':<66} {'N':>3} {'env steps/s':>11} {'ratio':>18} {'vs Dummy':>9} "
        f"{'us/vec step':>11}   {'trainer':>7} {'workers':>7} {'server':>7} {'srv/msg':>7} {'sims':>7}"
    )
    last = None
    for c in rows:
        if (c["panel"], c["n"]) != last:
            print(c["panel"] if c["panel"] != (last or ("",))[0] else "")
            last = c["panel"], c["n"]
        if "rate" not in c:
            print(f"{'':<30} {label(c):<66} {c['n']:>3}   failed: {c['errors'][0]}")
            continue
        cpu = c["cpu"]
        sims = cpu["simulators"]
        per_message = messages_per_request(c)
        per_message = f"{cpu['server'] / per_message * 1e6:7.0f}" if per_message else f"{'':>7}"
        workers = f"{cpu['workers'] * 1e6:7.0f}" if "workers" in cpu else f"{'':>7}"
        where = f"{cpu['trainer'] * 1e6:7.0f} {workers} {cpu['server'] * 1e6:7.0f} {per_message}"
        if sims:
            total = sum(sims)
            share = f" ({max(sims) / total:.0%})" if len(sims) > 1 and total > 0 else ""
            where += f" {total * 1e6:7.0f}{share}"
        extra = f"   train() {c['train_rate']:.0f}/s" if "train_rate" in c else ""
        if c["errors"]:
            extra += f"   {len(c['errors'])} of {c['reps']} failed: {c['errors'][0]}"
        vs_dummy = ratio_text(c.get("vs_dummy")).split(" ")[0]
        print(
            f"{'':<30} {label(c):<66} {c['n']:>3} {c['rate']:11.0f} {ratio_text(c.get('ratio')):>18} {vs_dummy:>9} "
            f"{c['wall_us']:11.0f}   {where}{extra}"
        )


def print_where(rows):
    """The remote case in words: per vector step, wall time against each side's CPU."""
    remote = [c for c in rows if c["way"].startswith("remote") and "rate" in c]
    if not remote:
        return
    print("\nWhere the time goes in the remote case (per vector step of the largest N; every simulator placement):")
    for panel in dict.fromkeys(c["panel"] for c in remote):
        mine = [c for c in remote if c["panel"] == panel]
        largest = max(c["n"] for c in mine)
        for c in in_order([c for c in mine if c["n"] == largest], [panel]):
            n, cpu = c["n"], c["cpu"]
            sims = cpu["simulators"]
            busiest = f" (the busiest {max(sims) / sum(sims):.0%})" if len(sims) > 1 and sum(sims) > 0 else ""
            print(
                f"  {panel}, {label(c)}, N={n}: {c['wall_us']:.0f} us wall; CPU trainer {cpu['trainer'] * n * 1e6:.0f}"
                f" us, server {cpu['server'] * n * 1e6:.0f} us, simulators {sum(sims) * n * 1e6:.0f} us{busiest}"
            )
            per_message = messages_per_request(c)
            if per_message and "workers" in cpu:
                print(
                    f"    per request: a worker {cpu['workers'] * 1e6:.0f} us, the server {cpu['server'] * 1e6:.0f} us"
                    f" ({cpu['server'] / per_message * 1e6:.0f} us a message, {c['rate'] * per_message:.0f} messages/s),"
                    f" the simulators"
                    f" {sum(sims) * 1e6:.0f} us"
                )
    local = {(c["panel"], c["n"]): c for c in rows if c["way"] == BASELINE and "rate" in c}
    for c in remote:
        base = local.get((c["panel"], c["n"]))
        if messages_per_request(c) and base and base["cpu"].get("workers") and "workers" in c["cpu"]:
            print(
                f"  {c['panel']}, {label(c)}, N={c['n']}: a worker's CPU per request"
                f" {c['cpu']['workers'] / base['cpu']['workers']:.2f}x a local SubprocVecEnv child's per step"
                f" ({c['cpu']['workers'] * 1e6:.0f} against {base['cpu']['workers'] * 1e6:.0f} us)"
            )
    print("  (a simulator steps its environments one after another on its node's loop thread: where a session's env")
    print("   runners sit on one simulator, its CPU adds up to wall time; spread over simulators, they step side by")
    print("   side, and the busiest simulator's share of the simulators' CPU is about 1/N; the server's CPU per")
    print("   message rises as its message rate falls: a server that waits between messages pays a wake-up for each)")


def plot(cells, order, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [p for p in order if any(c["panel"] == p for c in cells)]
    if not shown:
        return False
    # One colour per way of stepping across every panel.
    names = list(dict.fromkeys(label(c) for c in cells))
    colours = {name: plt.get_cmap("tab10")(i % 10) for i, name in enumerate(names)}
    sizes = sorted({c["n"] for c in cells})
    cols = min(2, len(shown))
    rows = (len(shown) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(7 * cols, 4.6 * rows), squeeze=False)
    for ax, panel in zip(axes.flat, shown):
        mine = [c for c in cells if c["panel"] == panel and "rate" in c]
        for name in dict.fromkeys(label(c) for c in mine):
            points = sorted((c["n"], c["rate"]) for c in mine if label(c) == name)
            style = "--" if name.startswith("RLlib") else (":" if name.startswith("local") else "-")
            ax.plot([p[0] for p in points], [p[1] for p in points], style, marker="o", label=name, color=colours[name])
        ax.set_title(panel)
        ax.set_xscale("log", base=2)
        ax.set_xticks(sizes, [str(n) for n in sizes])
        ax.minorticks_off()
        ax.set_yscale("log")
        ax.set_xlabel("environments (N)")
        ax.set_ylabel("env steps/s")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(shown) :]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# --- main ---------------------------------------------------------------------------------------------


def numbers(text, kind=int):
    return [kind(x) for x in text.split(",") if x.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument(
        "--quick",
        action="store_true",
        help="a short run: CartPole and the 1 ms synthetic env, N 1 and 8, 1 simulator, RLlib N 4, spread N 4 (no RLlib), no Atari",
    )
    ap.add_argument("--envs", default="cartpole,synthetic", help="cartpole, synthetic (default both)")
    ap.add_argument("--costs", default="0,1,10", help="step costs of the synthetic env in ms (default 0,1,10)")
    ap.add_argument("--cost-kind", default="spin", choices=("spin", "sleep"))
    ap.add_argument("--sizes", default="1,4,8,16", help="environment counts N (default 1,4,8,16)")
    ap.add_argument("--simulators", default="1,4", help="simulator processes for the remote ways (default 1,4)")
    ap.add_argument(
        "--ways",
        default=",".join(LOCAL_WAYS + REMOTE_WAYS),
        help="SB3/gymnasium ways of stepping, comma-separated (default all)",
    )
    ap.add_argument("--seconds", type=float, default=1.0, help="timed seconds per cell (default 1.0)")
    ap.add_argument("--min-steps", type=int, default=5, help="timed vector steps per cell at least (default 5)")
    ap.add_argument("--rllib-sizes", default="1,4,8", help="environments of RLlib's env runner ('' skips RLlib)")
    ap.add_argument("--rllib-batch", type=int, default=400, help="train batch per iteration (default 400)")
    ap.add_argument("--rllib-iterations", type=int, default=2, help="timed iterations after one warm-up (default 2)")
    ap.add_argument("--ray-cpus", type=int, default=2)
    ap.add_argument(
        "--spread-sizes",
        default="8",
        help="N of the spread rows: N slow environments on 1 and on N simulators of one env runner ('' skips them)",
    )
    ap.add_argument("--spread-cost", type=float, default=5.0, help="step cost of the spread rows in ms (default 5)")
    ap.add_argument("--no-spread-rllib", dest="spread_rllib", action="store_false", help="no RLlib spread rows")
    ap.add_argument(
        "--atari-sizes",
        default="8",
        help="N of the Atari rows: N Pong environments, local and on N simulators of one env runner ('' skips them)",
    )
    ap.add_argument("--repeat", type=int, default=1, help="run everything this many times in turn (medians)")
    ap.add_argument(
        "--plot",
        default=os.path.join(tempfile.gettempdir(), "kestrix-e2e.png"),
        help="where the PNG goes (default: kestrix-e2e.png in the temporary folder, outside the checkout)",
    )
    ap.add_argument("--job", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.job:
        with open(args.job) as f:
            job = json.load(f)
        (run_rllib_job if job["kind"] == "rllib" else run_sb3_job)(job)
        return
    if args.quick:
        args.costs, args.sizes, args.simulators, args.seconds, args.rllib_sizes = "1", "1,8", "1", 0.5, "4"
        args.spread_sizes, args.spread_rllib = "4", False
    args.envs = [e for e in args.envs.split(",") if e]
    args.costs = numbers(args.costs, float)
    args.sizes = numbers(args.sizes)
    args.simulators = numbers(args.simulators)
    args.rllib_sizes = numbers(args.rllib_sizes)
    args.spread_sizes = numbers(args.spread_sizes)
    args.atari_sizes = numbers(args.atari_sizes)
    args.ways = [w.strip() for w in args.ways.split(",")]
    for way in args.ways:
        if way not in LOCAL_WAYS + REMOTE_WAYS:
            raise SystemExit(f"unknown way {way!r}; known: {', '.join(LOCAL_WAYS + REMOTE_WAYS)}")

    if args.quick:
        args.atari_sizes = []
    if args.atari_sizes and (why := atari_missing()):
        print(f"Atari rows skipped: {why}", flush=True)
        args.atari_sizes = []
    start = time.perf_counter()
    print(f"load average at start: {load()}", flush=True)
    print(f"the server's event loop: {harness.server_loop()}", flush=True)
    cells, order = orchestrate(args)
    rows = in_order(summarise(cells), order)
    print_table(rows, args.repeat)
    print_where(rows)
    print(f"load average at end: {load()}")
    if plot(rows, order, args.plot):
        print(f"\nplot: {args.plot}")
    print(f"total time: {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
