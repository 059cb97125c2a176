"""Remote environments stepped through the thread gateways, against local vector environments, interleaved.

Setting: the local coordination server in its own process (as the real server is another machine),
simulator processes (a node in the simulator role and its Simulator) in their own processes, and this
process as the trainer: its node, a Trainer session, ThreadWorkerPools and GroupedGymEnvWrappers. For
each environment and each N, every row below is set up once and kept; then each repetition times every
row once in turn (the order rotated by one each repetition), so that all rows of an N see the same
machine in the same minutes. The figures are the medians of the repetitions.

  SubprocVecEnv   Stable-Baselines3, N local environments in N child processes (autoreset in the child)
  AsyncVectorEnv  gymnasium, N local environments in N child processes (autoreset in the child)
  local vector    gym.make_vec of N in this process: the environment's own vector step, as the simulator
                  runs it (its CPU is the environment's share of a remote step's simulator CPU)
  remote vector   one remote vector environment of N (gym.make_vec on the simulator), one simulator
                  process: one request per step through one gateway (GroupedGymEnvWrapper.step)
  remote vector, via the gateway thread   (with vector) the same environment, each request handed to its
                  gateway's loop thread and its reply handed back (KESTRIX_DIRECT_EXCHANGE=0), where the
                  row above carries the exchange out on the training thread itself
  floor           (with vector) the transport alone, no kestrix code (bench/floor.py): a bare websockets
                  client in this process -> a bare websockets relay server process -> a websockets echo
                  client process -> back, carrying the vector step's request out and its reply back
                  (the remote vector row's own reply, packed again). No environment work: the sleep
                  environment's own 1 ms per step is not in it
  raw TCP         (with vector and floor) the same bytes through the same two hops on plain TCP sockets, an
                  8-byte length before each message, blocking calls, one buffer per connection kept from
                  message to message: the floor of these messages on loopback
  remote spread   N remote single environments, one per simulator process and session, each on its own
                  gateway: every step is N requests in flight at once (one per runner), posted by the
                  training thread to every gateway and awaited together (EnvGateway._post_request and
                  _wait_requests); an environment that ends is reset with one more request
  remote spread async   (--modes spread_async) the same, each request submitted as a coroutine to its
                  gateway's loop (async_request_process), the way the Stable-Baselines3 vector patch does

Environments (bench/gateway_envs.py): cartpole (gymnasium's CartPole-v1 and its own vector CartPole,
on the environment clock); frames (84x84x4 uint8 observations of random bytes, a fresh frame every step
and environment, so nothing compresses; no compute); sleep (a step sleeps 1 ms).

Figures: microseconds and environment steps per second (N per vector step), the ratio against
SubprocVecEnv (of the medians, with the lowest and highest ratio of single repetitions), and the CPU
time per vector step of every process the row uses: this process (the trainer), the local server, the
simulators, the local rows' children, the floors' relay and echo processes. For the remote rows, "the
environment" is the CPU the simulators spent inside the environment's step and reset, measured there
by the environment itself (its thread's CPU time), and "outside the environment" the rest of the
simulators' CPU (for the spread rows' single environments, gymnasium's wrappers around the environment
count as outside it); the local vector row shows the same clock for the same vector step in a warm loop
in this process (less than in a simulator, where the step runs between relay messages). Before the rows,
the echo round trip (this process and one server hop, with a small message) beside the same small
message from a bare websockets client to the local server's echo and to a bare websockets echo server
(the difference is the local server's own cost per hop). The load average is printed at start and end.

    python bench/gateway.py [--envs cartpole,frames,sleep] [--sizes 8] [--steps 300] [--repeat 5]
                            [--modes async,vector,floor,spread,spread_async]
"""

import argparse
import asyncio
import contextlib
import os
import statistics
import sys
import time

import gymnasium as gym
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench import gateway_envs  # noqa: E402
from bench.floor import Floor, RawFloor, local_echo  # noqa: E402
from bench.harness import KEY, cpu_seconds, descendants, start_server, stop  # noqa: E402
from bench.harness import start_simulators as start_harness_simulators  # noqa: E402

ENVS = {"cartpole": gateway_envs.CARTPOLE_ID, "frames": gateway_envs.FRAMES_ID, "sleep": gateway_envs.SLEEP_ID}
# Steps per repetition, as a share of --steps: a frames or sleep step takes several times a CartPole step.
STEP_SHARE = {"cartpole": 1, "frames": 3, "sleep": 3}
MIN_STEPS = 50
# The local children are started by a fresh server process, never forked from this one: by then this
# process runs its node's and its gateways' threads, and a fork copies their locks in whatever state.
START_METHOD = "forkserver"


# The figures go to the standard output as it was at start; the package's own lines (sessions opened,
# the trainer node's progress) are sent to /dev/null once the run begins, so the table stays readable.
OUT = sys.stdout


def say(*args):
    print(*args, file=OUT, flush=True)


def make_local(name):
    return {
        "cartpole": lambda: gym.make(gateway_envs.CARTPOLE_ID),
        "frames": gateway_envs.FramesEnv,
        "sleep": gateway_envs.SleepEnv,
    }[name]


def counted(n, one, many):
    return f"{n} {one if n == 1 else many}"


def steps_for(name, steps):
    return max(MIN_STEPS, steps // STEP_SHARE[name])


# --- processes -----------------------------------------------------------------------------------


def start_simulators(url, count, runner_limit):
    """`count` simulator processes, each ready when it returns, making the benchmark's environments (from
    their module, which their allow-list admits) and keeping their environment clocks where this process
    reads them."""
    env = {
        "KESTRIX_ALLOWED_ENTRY_POINTS": gateway_envs.MODULE,
        gateway_envs.ENV_CLOCK_VAR: gateway_envs.clock_directory(),
    }
    return start_harness_simulators(url, count, runner_limit, env=env)


def with_descendants(pids):
    """`pids` and every process they started (read once, before timing: the scan costs this process CPU)."""
    return [q for p in pids for q in (p, *descendants(p))]


# --- timing --------------------------------------------------------------------------------------

TRAINER = "trainer"
# Not a process: the CPU the row's environment processes spent inside the environment (its clock).
ENV = "environment"


class Sample:
    """One repetition of one row: wall seconds per vector step, and CPU seconds per step by process role."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu


def cpu_now(roles, env_pids=()):
    """CPU seconds used so far by this process (all its threads), by each role's processes together, and
    inside the environment by the processes `env_pids` (their environment clocks)."""
    used = {TRAINER: time.process_time(), **{role: sum(cpu_seconds(p) for p in pids) for role, pids in roles.items()}}
    if env_pids:
        used[ENV] = sum(gateway_envs.env_cpu_seconds(p) for p in env_pids)
    return used


def timed(step, steps, roles, env_pids=()):
    """`step` run `steps` times after a short warm-up: a Sample of its wall time and every role's CPU."""
    for _ in range(max(3, steps // 10)):
        step()
    before = cpu_now(roles, env_pids)
    start = time.perf_counter()
    for _ in range(steps):
        step()
    wall = (time.perf_counter() - start) / steps
    after = cpu_now(roles, env_pids)
    return Sample(wall, {role: (after[role] - before[role]) / steps for role in after})


class Row:
    """A set-up row: `measure(steps)` gives one Sample; the row's processes stay up between repetitions.

    `roles`: role name -> process ids whose CPU the row is charged with (this process always is, as
    the trainer). `env_pids`: the processes whose environment clocks count as the row's environment
    (this one for the local vector row, the simulators for the remote rows). `measure` replaces the
    plain timing of `step` where the row times itself (the floors).
    """

    def __init__(self, label, step=None, roles=None, measure=None, remote=False, env_pids=()):
        self.label, self.step, self.roles, self.remote = label, step, roles or {}, remote
        self.env_pids = list(env_pids)
        self.n = None  # environments per vector step, set with the rest of its N
        self.note = ""
        self._measure = measure
        self.samples = []

    def measure(self, steps):
        sample = self._measure(steps) if self._measure else timed(self.step, steps, self.roles, self.env_pids)
        self.samples.append(sample)

    def wall(self):
        return statistics.median(s.wall for s in self.samples)

    def cpu(self, role):
        return statistics.median(s.cpu[role] for s in self.samples)

    def roles_seen(self):
        """The processes' roles, in the order they were read (the environment clock is not one)."""
        return [role for role in self.samples[0].cpu if role != ENV]


# --- local rows ------------------------------------------------------------------------------------


def subproc_row(stack, name, n):
    from stable_baselines3.common.vec_env import SubprocVecEnv

    venv = SubprocVecEnv([make_local(name)] * n, start_method=START_METHOD)
    stack.callback(venv.close)
    venv.reset()
    actions = np.zeros(n, dtype=np.int64)
    children = with_descendants([p.pid for p in venv.processes])
    return Row(f"SubprocVecEnv ({counted(n, 'child', 'children')})", lambda: venv.step(actions), {"children": children})


def async_row(stack, name, n):
    venv = gym.vector.AsyncVectorEnv([make_local(name)] * n, context=START_METHOD)
    stack.callback(venv.close)
    venv.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    children = with_descendants([p.pid for p in venv.processes])
    return Row(
        f"AsyncVectorEnv ({counted(n, 'child', 'children')})", lambda: venv.step(actions), {"children": children}
    )


def local_vector_row(stack, name, n):
    venv = gym.make_vec(ENVS[name], n)
    stack.callback(venv.close)
    venv.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    return Row("local vector (this process)", lambda: venv.step(actions), env_pids=[os.getpid()])


# --- remote rows -----------------------------------------------------------------------------------


class Trainer:
    """This process as a trainer: its node and Trainer session on the server at `url`."""

    def __init__(self, url):
        from kestrix._internal.learner.trainer_session import Trainer as Sessions
        from kestrix._internal.node_core import VorelNode

        VorelNode.default_ws_url = url
        self.url = url
        self.node = VorelNode.instance(KEY, role="join_trainer")
        self.sessions = Sessions.instance(KEY)
        self.pools = []
        self.serial = 0

    def pool(self, runners, workers):
        """A new session (its own worker id) and the pool built from it."""
        from kestrix._internal.learner.thread.thread_pool import ThreadEnvManager, ThreadWorkerPool

        self.serial += 1
        cfg = {"url": self.url, "api_key": KEY, "worker_id": f"bench-{self.serial}"}
        session, workers, runners = self.sessions.open_session(cfg, workers, runners, "gym")
        pool = ThreadWorkerPool({**cfg, "session_info": session, "num_workers": workers, "num_env_runners": runners})
        self.pools.append(pool)
        return ThreadEnvManager(pool)

    def close(self):
        for pool in self.pools:
            pool.shutdown(timeout=2.0)
        self.pools.clear()

    def shutdown(self):
        self.close()
        self.node.shutdown()


def step_texts(env, actions):
    """The vector step's worker request and the reply the trainer got, as packed relay texts in one frame each.

    The request is built as the gateway builds it (one action entry under the first environment's
    number, the runner slot, a request id); the reply is a real reply, packed again by the same codec.
    """
    from kestrix._internal import codec
    from localserver.slices import slice_message

    reply = env.gateway.request_process(
        runner_index=env.runner_index, env_number=env.env_number, type="step", action=actions
    )
    request = {
        "type": "step",
        "action": {str(env.env_number[0]): actions},
        "runner_index": env.runner_index,
        "rid": "0123456789abcdef-1",
    }

    def frame(value):
        return "".join(slice_message(codec.pack_request(value), "0", codec.DEFAULT_TAG, sys.maxsize))

    return frame(request), frame(reply)


def remote_vector_rows(stack, ctx, name, n, steps, with_floor):
    """The remote vector row on a simulator of its own and, with `with_floor`, the floor of the same shapes."""
    sims = ctx.simulators(1)
    env = ctx.trainer.pool(1, 1).create_gym_env(ENVS[name], n)
    stack.callback(env.close)
    env.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    request, reply = step_texts(env, actions)
    sim_pids = with_descendants(p.pid for p in sims)
    roles = {"server": [ctx.server.pid], "simulators": sim_pids}
    rows = [Row("remote vector (1 simulator)", lambda: env.step(actions), roles, remote=True, env_pids=sim_pids)]

    def through_the_loop(steps):
        # The same environment, with the training thread handing each request to its gateway's loop thread.
        from kestrix._internal.learner.thread.gateway_loop import DIRECT_EXCHANGE_VAR

        os.environ[DIRECT_EXCHANGE_VAR] = "0"
        try:
            return timed(lambda: env.step(actions), steps, roles, sim_pids)
        finally:
            del os.environ[DIRECT_EXCHANGE_VAR]

    rows.append(
        Row(
            "remote vector, via the gateway thread",
            roles=roles,
            measure=through_the_loop,
            remote=True,
            env_pids=sim_pids,
        )
    )
    if with_floor:
        for label, chain in ((WEBSOCKETS_FLOOR, ctx.floor), ("floor: raw TCP two hops", ctx.raw)):
            floor = Row(label, measure=floor_measure(chain, request, reply))
            floor.note = f"{len(request)} characters out, {len(reply)} back: the remote vector step's request and reply"
            rows.append(floor)
    return rows


WEBSOCKETS_FLOOR = "floor: bare websockets two hops"


def floor_measure(chain, request, reply):
    """A row's `measure` for a floor chain carrying `request` out and `reply` back."""

    def measure(steps):
        timing = chain.two_hops(request, reply, steps)
        return Sample(timing.wall, {TRAINER if k == "client" else k: v for k, v in timing.cpu.items()})

    return measure


def spread_step(envs, groups, kind, **fields):
    """One request per runner, all posted, then all awaited together; each environment's share of its reply."""
    from kestrix._internal.learner.thread.gateway_loop import _wait_requests

    handoffs = [
        gateway._post_request(runner, numbers, type=kind, **{k: [v[i] for i in idx] for k, v in fields.items()})
        for (gateway, runner), (numbers, idx) in groups.items()
    ]
    shares = {}
    for reply in _wait_requests(handoffs):
        if isinstance(reply, BaseException):
            raise reply
        shares.update((k, v) for k, v in reply.items() if isinstance(v, dict))
    return [shares.get(env.env_number) for env in envs]


def spread_step_async(envs, groups, kind, **fields):
    """The same requests, each a coroutine submitted to its gateway's loop and awaited through a concurrent future."""
    futures = [
        asyncio.run_coroutine_threadsafe(
            gateway.async_request_process(
                runner, numbers, type=kind, **{k: [v[i] for i in idx] for k, v in fields.items()}
            ),
            gateway.loop,
        )
        for (gateway, runner), (numbers, idx) in groups.items()
    ]
    shares = {}
    for future in futures:
        reply = future.result(60)
        shares.update((k, v) for k, v in reply.items() if isinstance(v, dict))
    return [shares.get(env.env_number) for env in envs]


def remote_spread_row(stack, ctx, name, n, label, submit):
    """N single remote environments, each on a simulator of its own, stepped together through `submit`."""
    sims = ctx.simulators(n)
    envs = [ctx.trainer.pool(1, 1).create_gym_env(ENVS[name], None) for _ in range(n)]
    for env in envs:
        stack.callback(env.close)
    groups = {}
    for i, env in enumerate(envs):
        numbers, idx = groups.setdefault((env.gateway, env.runner_index), ([], []))
        numbers.append(env.env_number)
        idx.append(i)
    for i, env in enumerate(envs):
        env.reset(seed=i)
    actions = [0] * n

    def step():
        shares = submit(envs, groups, "step", action=actions)
        results = [env.post_step(share) for env, share in zip(envs, shares)]
        for env, (_, _, terminated, truncated, _) in zip(envs, results):
            if terminated or truncated:
                env.reset()

    sim_pids = with_descendants(p.pid for p in sims)
    return Row(
        f"{label} ({counted(n, 'simulator', 'simulators')})",
        step,
        {"server": [ctx.server.pid], "simulators": sim_pids},
        remote=True,
        env_pids=sim_pids,
    )


SPREADS = (("spread", spread_step, "remote spread"), ("spread_async", spread_step_async, "remote spread async"))
MODES = {"async", "vector", "floor", *(mode for mode, _, _ in SPREADS)}


# --- echo ----------------------------------------------------------------------------------------

ECHO_FIELDS = {"type": "step", "action": 0}


def time_echo(url, server_pid, steps):
    """One small request through a gateway whose connection belongs to no session: echoed by the server."""
    from kestrix._internal.learner.thread.gateway_loop import EnvGateway

    gateway = EnvGateway(worker_index=0, cfg={"url": url, "api_key": KEY, "worker_id": "bench-echo"})
    try:
        return timed(
            lambda: gateway.request_process(runner_index=0, env_number="0", **ECHO_FIELDS),
            steps,
            {"server": [server_pid]},
        )
    finally:
        gateway.shutdown(timeout=2.0)


def echo_text():
    """The echo's request as one relay frame: what a bare client sends in its place."""
    from kestrix._internal import codec
    from localserver.slices import slice_message

    value = {**ECHO_FIELDS, "env_number": "0", "runner_index": 0, "rid": "0123456789abcdef-1"}
    return slice_message(codec.pack_request(value), "0", codec.DEFAULT_TAG, sys.maxsize)[0]


def compare_echoes(url, server_pid, floor, steps):
    """The server's own cost per hop: the same small frame echoed by the local server and by a bare echo server."""
    gateway = time_echo(url, server_pid, steps)
    message = echo_text()
    local = local_echo(url, server_pid, message, steps)
    bare = floor.one_hop(message, steps)
    say(f"echo round trips of one small request ({len(message)} characters), us per round trip:")
    say(
        f"  through a gateway to the local server's echo      {gateway.wall * 1e6:6.0f}   CPU trainer "
        f"{gateway.cpu[TRAINER] * 1e6:.0f}, server {gateway.cpu['server'] * 1e6:.0f}"
    )
    say(f"  bare websockets client to the local server's echo {local.wall * 1e6:6.0f}   CPU {local.cpu_text()}")
    say(f"  bare websockets client to a bare echo server      {bare.wall * 1e6:6.0f}   CPU {bare.cpu_text()}")
    wall, cpu = (local.wall - bare.wall) * 1e6, (local.cpu["server"] - bare.cpu["server"]) * 1e6
    say(
        f"  the local server's own cost per hop (local server less bare echo server): "
        f"{wall:+.0f} us wall, {cpu:+.0f} us server CPU"
    )


# --- main ------------------------------------------------------------------------------------------


class Context:
    """What every N of the run shares: the server, this process's trainer node, the floors' processes."""

    def __init__(self, server, url, trainer, floor, raw):
        self.server, self.url, self.trainer, self.floor, self.raw = server, url, trainer, floor, raw
        self.started = []

    def simulators(self, count):
        """`count` new simulators, stopped when the current N is done (with `stop_simulators`)."""
        sims = start_simulators(self.url, count, 1)
        self.started.extend(sims)
        return sims

    def stop_simulators(self):
        stop(self.started)
        self.started.clear()


def set_up_rows(stack, ctx, name, n, steps, modes):
    """Every row of one environment and N, in the order they are timed in the first repetition, and the
    row that times the environment's own vector step.

    The remote rows are made one after another, each with its own new simulators: a simulator takes one
    runner, so a session can only land on the simulators its row has just started.
    """
    rows = [subproc_row(stack, name, n)]
    if "async" in modes:
        rows.append(async_row(stack, name, n))
    env_row = local_vector_row(stack, name, n)
    rows.append(env_row)
    stack.callback(ctx.stop_simulators)  # last, after the remote environments and their pools
    stack.callback(ctx.trainer.close)
    if "vector" in modes:
        rows += remote_vector_rows(stack, ctx, name, n, steps, "floor" in modes)
    for mode, submit, label in SPREADS:
        if mode in modes:
            rows.append(remote_spread_row(stack, ctx, name, n, label, submit))
    for row in rows:
        row.n = n
    return rows, env_row


def run_interleaved(rows, steps, repeat):
    """Each repetition times every row once; the starting row moves by one each time."""
    for r in range(repeat):
        for i in range(len(rows)):
            rows[(i + r) % len(rows)].measure(steps)


def report(rows, env_row):
    """The medians of every row, ratios against the first row (SubprocVecEnv), and the CPU per step."""
    base = rows[0]
    say(f"  {'':<46} {'us/step':>9} {'env steps/s':>12} {'vs Subproc':>10} {'(lowest-highest)':>17}")
    for row in rows:
        wall = row.wall()
        ratios = [b.wall / s.wall for b, s in zip(base.samples, row.samples)]
        ratio = "" if row is base else f"{base.wall() / wall:9.2f}x"
        spread = "" if row is base else f"({min(ratios):.2f}-{max(ratios):.2f})"
        say(f"  {row.label:<46} {wall * 1e6:>9.0f} {row.n / wall:>12.0f} {ratio:>10} {spread:>17}")
        cpu = ", ".join(f"{role} {row.cpu(role) * 1e6:.0f}" for role in row.roles_seen())
        if row is env_row:
            cpu += f"  <- the environment's own vector step ({row.cpu(ENV) * 1e6:.0f} of it on the environment clock)"
        elif row.remote:
            inside = row.cpu(ENV) * 1e6
            outside = statistics.median(s.cpu["simulators"] - s.cpu[ENV] for s in row.samples) * 1e6
            cpu += f" (the environment {inside:.0f}, outside the environment {outside:.0f})"
        if row.note:
            cpu += f"; {row.note}"
        say(f"      CPU us per step: {cpu}")
    floor = next((row for row in rows if row.label == WEBSOCKETS_FLOOR), None)
    remote = next((row for row in rows if row.remote), None)
    if floor is not None and remote is not None:
        # The environment steps on the critical path of a remote step but not of the floor's echo: a remote row
        # whose processes cost no more than the bare websockets chain would take the floor plus the environment.
        bound = statistics.median(f.wall + r.cpu[ENV] for f, r in zip(floor.samples, remote.samples))
        say(
            f"  the websockets floor plus the environment's step in the simulator: {bound * 1e6:.0f} us/step, "
            f"{base.wall() / bound:.2f}x Subproc (the remote vector row at the bare library's cost per message)"
        )


def load_average(when):
    one, five, fifteen = os.getloadavg()
    say(f"load average at {when}: {one:.2f} {five:.2f} {fifteen:.2f} ({os.cpu_count()} CPUs)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--envs", default="cartpole,frames,sleep")
    ap.add_argument("--sizes", default="8", help="numbers of environments, e.g. 1,4,8,16")
    ap.add_argument(
        "--steps", type=int, default=300, help="CartPole steps per row and repetition (frames and sleep: a third)"
    )
    ap.add_argument("--repeat", type=int, default=5, help="repetitions (the figures are their medians; at least 3)")
    ap.add_argument("--modes", default="async,vector,floor,spread")
    args = ap.parse_args()
    if args.repeat < 3:
        ap.error("--repeat must be at least 3: a median of fewer says little")
    names = args.envs.split(",")
    unknown = sorted(set(names) - set(ENVS))
    if unknown:
        ap.error(f"unknown environments {unknown}; choose from {sorted(ENVS)}")
    sizes = [int(s) for s in args.sizes.split(",")]
    modes = set(args.modes.split(","))
    if modes - MODES:
        ap.error(f"unknown modes {sorted(modes - MODES)}; choose from {sorted(MODES)}")

    sys.stdout = open(os.devnull, "w")
    load_average("start")
    began = time.monotonic()
    server, url = start_server()
    trainer = floor = raw = None
    try:
        trainer = Trainer(url)
        floor = Floor()
        raw = RawFloor()
        ctx = Context(server, url, trainer, floor, raw)
        compare_echoes(url, server.pid, floor, args.steps)
        for name in names:
            steps = steps_for(name, args.steps)
            for n in sizes:
                with contextlib.ExitStack() as stack:
                    rows, env_row = set_up_rows(stack, ctx, name, n, steps, modes)
                    run_interleaved(rows, steps, args.repeat)
                say(
                    f"{name}, N={n}: medians of {args.repeat} interleaved repetitions of {steps} vector steps "
                    f"(load average now {os.getloadavg()[0]:.2f})"
                )
                report(rows, env_row)
    finally:
        for chain in (floor, raw):
            if chain is not None:
                chain.close()
        if trainer is not None:
            trainer.shutdown()
        stop([server])
    say(f"run took {time.monotonic() - began:.0f} s")
    load_average("end")


if __name__ == "__main__":
    main()
