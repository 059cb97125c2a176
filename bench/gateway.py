"""Remote environments stepped through the thread gateways, against local vector environments, in one run.

Setting: the local coordination server in its own process (as the real server is another machine),
simulator processes (a node in the simulator role and its Simulator) in their own processes, and this
process as the trainer: its node, a Trainer session, ThreadWorkerPools and GroupedGymEnvWrappers. For
each environment and each N, the same run times:

  SubprocVecEnv   Stable-Baselines3, N local environments in N child processes (autoreset in the child)
  AsyncVectorEnv  gymnasium, N local environments in N child processes (autoreset in the child)
  remote vector   one remote vector environment of N (gym.make_vec on the simulator), one simulator
                  process: one request per step through one gateway (GroupedGymEnvWrapper.step)
  remote spread   N remote single environments, one per simulator process and session, each on its own
                  gateway: every step is N requests in flight at once (one per runner), posted by the
                  training thread to every gateway and awaited together (EnvGateway._post_request and
                  _wait_requests); an environment that ends is reset with one more request
  remote spread async   (--modes spread_async) the same, each request submitted as a coroutine to its
                  gateway's loop (async_request_process), the way the Stable-Baselines3 vector patch does
  floor           (with vector) the transport alone, no kestrix code (bench/floor.py): a bare websockets
                  client in this process -> a bare websockets relay server process -> a websockets echo
                  client process -> back, carrying a request the size of the vector step's request out
                  and a reply the size of its reply back (the remote vector row's own reply, packed
                  again); the CPU per round trip of each of the three processes. No environment
                  work: the sleep environment's own 1 ms per step is not in it

Environments: CartPole-v1; frames (84x84x4 uint8 observations, no compute); sleep (a step sleeps 1 ms).

Figures are environment steps per second (N per vector step) and the ratio against SubprocVecEnv.
Where the time goes: the echo round trip (this process and one server hop, with a small message) beside
the same small message from a bare websockets client to the local server's echo and to a bare
websockets echo server (the difference is the local server's own cost per hop), and for every remote
row the CPU time per step of this process, the server and the simulators.

    python bench/gateway.py [--envs cartpole,frames,sleep] [--sizes 1,4,8,16] [--steps 300] [--modes vector,spread,floor]
"""

import argparse
import asyncio
import os
import subprocess
import sys
import time

import gymnasium as gym
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from bench.floor import Floor, local_echo  # noqa: E402
from bench.harness import KEY, cpu_seconds, start_server, stop  # noqa: E402

FRAME_SHAPE = (84, 84, 4)
SLEEP_SECONDS = 0.001


class FramesEnv(gym.Env):
    """84x84x4 uint8 frames and nothing else: the cost of carrying an observation."""

    observation_space = gym.spaces.Box(0, 255, FRAME_SHAPE, np.uint8)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self.frame = np.random.default_rng(0).integers(0, 256, FRAME_SHAPE, dtype=np.uint8)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self.frame, {}

    def step(self, action):
        return self.frame, 0.0, False, False, {}


class SleepEnv(gym.Env):
    """A step that takes 1 ms of wall time without using the CPU."""

    observation_space = gym.spaces.Box(-1, 1, (4,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(4, np.float32), {}

    def step(self, action):
        time.sleep(SLEEP_SECONDS)
        return np.zeros(4, np.float32), 0.0, False, False, {}


ENVS = {"cartpole": "CartPole-v1", "frames": "KxFrames-v0", "sleep": "KxSleep-v0"}


def register_envs():
    gym.register("KxFrames-v0", entry_point=FramesEnv)
    gym.register("KxSleep-v0", entry_point=SleepEnv)


def make_local(name):
    return {"cartpole": lambda: gym.make("CartPole-v1"), "frames": FramesEnv, "sleep": SleepEnv}[name]


# --- processes -----------------------------------------------------------------------------------


def start_simulators(url, count, runner_limit):
    """`count` simulator processes (this script with --simulator), each ready when it returns."""
    env = {**os.environ, "KESTRIX_SERVER_URL": url, "PYTHONPATH": ROOT}
    procs = [subprocess.Popen([sys.executable, __file__, "--simulator", str(runner_limit)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for _ in range(count)]
    for proc in procs:
        lines = []
        while not lines or "ready" not in lines[-1]:
            lines.append(proc.stdout.readline())
            if not lines[-1]:
                stop(procs)
                raise RuntimeError(f"a simulator did not start: {''.join(lines)!r}")
    return procs


def simulator_main(runner_limit):
    register_envs()
    from kestrix._internal.environment.simulator_session import Simulator
    from kestrix._internal.node_core import VorelNode

    node = VorelNode.instance(KEY, role="join_simulator", node_option=runner_limit, is_sim=True)
    Simulator.instance(KEY)
    print("ready", flush=True)
    sys.stdout = open(os.devnull, "w")  # the runners' progress lines are not part of the figures
    node.wait_until_complete()


# --- local baselines -------------------------------------------------------------------------------


class Cpu:
    """CPU seconds used per step by this process, the server and the simulators while `timed` runs."""

    server = None
    simulators = ()
    last = None

    @classmethod
    def sample(cls):
        return (time.process_time(), cpu_seconds(cls.server.pid) if cls.server else 0.0,
                sum(cpu_seconds(p.pid) for p in cls.simulators))


def timed(step, steps):
    for _ in range(max(3, steps // 10)):
        step()
    before = Cpu.sample()
    start = time.perf_counter()
    for _ in range(steps):
        step()
    wall = (time.perf_counter() - start) / steps
    Cpu.last = tuple((b - a) / steps for a, b in zip(before, Cpu.sample()))
    return wall


def time_subproc(name, n, steps):
    from stable_baselines3.common.vec_env import SubprocVecEnv

    venv = SubprocVecEnv([make_local(name)] * n)
    venv.reset()
    actions = np.zeros(n, dtype=np.int64)
    try:
        return timed(lambda: venv.step(actions), steps)
    finally:
        venv.close()


def time_async(name, n, steps):
    venv = gym.vector.AsyncVectorEnv([make_local(name)] * n)
    venv.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    try:
        return timed(lambda: venv.step(actions), steps)
    finally:
        venv.close()


def time_local_vector(name, n, steps):
    """The environment's own vector step, as the simulator runs it (its share of a remote step)."""
    venv = gym.make_vec(ENVS[name], n)
    venv.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    try:
        return timed(lambda: venv.step(actions), steps)
    finally:
        venv.close()


# --- remote ------------------------------------------------------------------------------------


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


def time_remote_vector(trainer, name, n, steps):
    """Seconds per vector step, and the step's request and reply as packed texts (for the floor's shapes)."""
    env = trainer.pool(1, 1).create_gym_env(ENVS[name], n)
    env.reset(seed=0)
    actions = np.zeros(n, dtype=np.int64)
    try:
        seconds = timed(lambda: env.step(actions), steps)
        return seconds, *step_texts(env, actions)
    finally:
        env.close()
        trainer.close()


def step_texts(env, actions):
    """The vector step's worker request and the reply the trainer got, as packed relay texts in one frame each.

    The request is built as the gateway builds it (one action entry under the first environment's
    number, the runner slot, a request id); the reply is a real reply, packed again by the same codec.
    """
    from kestrix._internal import codec

    from localserver.slices import slice_message

    reply = env.gateway.request_process(runner_index=env.runner_index, env_number=env.env_number,
                                        type="step", action=actions)
    request = {"type": "step", "action": {str(env.env_number[0]): actions}, "runner_index": env.runner_index,
               "rid": "0123456789abcdef-1"}

    def frame(value):
        return "".join(slice_message(codec.pack_request(value), "0", codec.DEFAULT_TAG, sys.maxsize))

    return frame(request), frame(reply)


def spread_step(envs, groups, kind, **fields):
    """One request per runner, all posted, then all awaited together; each environment's share of its reply."""
    from kestrix._internal.learner.thread.gateway_loop import _wait_requests

    handoffs = [gateway._post_request(runner, numbers, type=kind, **{k: [v[i] for i in idx] for k, v in fields.items()})
                for (gateway, runner), (numbers, idx) in groups.items()]
    shares = {}
    for reply in _wait_requests(handoffs):
        if isinstance(reply, BaseException):
            raise reply
        shares.update((k, v) for k, v in reply.items() if isinstance(v, dict))
    return [shares.get(env.env_number) for env in envs]


def spread_step_async(envs, groups, kind, **fields):
    """The same requests, each a coroutine submitted to its gateway's loop and awaited through a concurrent future."""
    futures = [asyncio.run_coroutine_threadsafe(
        gateway.async_request_process(runner, numbers, type=kind, **{k: [v[i] for i in idx] for k, v in fields.items()}),
        gateway.loop) for (gateway, runner), (numbers, idx) in groups.items()]
    shares = {}
    for future in futures:
        reply = future.result(60)
        shares.update((k, v) for k, v in reply.items() if isinstance(v, dict))
    return [shares.get(env.env_number) for env in envs]


def time_remote_spread(trainer, name, n, steps, submit=spread_step):
    envs = [trainer.pool(1, 1).create_gym_env(ENVS[name], None) for _ in range(n)]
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

    try:
        return timed(step, steps)
    finally:
        trainer.close()


ECHO_FIELDS = {"type": "step", "action": 0}


def time_echo(url, steps):
    """One small request through a gateway whose connection belongs to no session: echoed by the server."""
    from kestrix._internal.learner.thread.gateway_loop import EnvGateway

    gateway = EnvGateway(worker_index=0, cfg={"url": url, "api_key": KEY, "worker_id": "bench-echo"})
    try:
        return timed(lambda: gateway.request_process(runner_index=0, env_number="0", **ECHO_FIELDS), steps)
    finally:
        gateway.shutdown(timeout=2.0)


def echo_text():
    """The echo's request as one relay frame: what a bare client sends in its place."""
    from kestrix._internal import codec

    from localserver.slices import slice_message

    value = {**ECHO_FIELDS, "env_number": "0", "runner_index": 0, "rid": "0123456789abcdef-1"}
    return slice_message(codec.pack_request(value), "0", codec.DEFAULT_TAG, sys.maxsize)[0]


def compare_echoes(url, floor, steps):
    """The server's own cost per hop: the same small frame echoed by the local server and by a bare echo server."""
    gateway = time_echo(url, steps)
    trainer_cpu, server_cpu, _ = (c * 1e6 for c in Cpu.last)
    message = echo_text()
    local = local_echo(url, Cpu.server.pid, message, steps)
    bare = floor.one_hop(message, steps)
    print(f"echo round trips of one small request ({len(message)} characters), us per round trip:")
    print(f"  through a gateway to the local server's echo      {gateway * 1e6:6.0f}   CPU trainer {trainer_cpu:.0f}, "
          f"server {server_cpu:.0f}")
    print(f"  bare websockets client to the local server's echo {local.wall * 1e6:6.0f}   CPU {local.cpu_text()}")
    print(f"  bare websockets client to a bare echo server      {bare.wall * 1e6:6.0f}   CPU {bare.cpu_text()}")
    wall, cpu = (local.wall - bare.wall) * 1e6, (local.cpu["server"] - bare.cpu["server"]) * 1e6
    print(f"  the local server's own cost per hop (local server less bare echo server): "
          f"{wall:+.0f} us wall, {cpu:+.0f} us server CPU")


# --- main ------------------------------------------------------------------------------------------


def row(label, n, seconds, baseline):
    rate = n / seconds
    ratio = "" if baseline is None else f"{baseline / seconds:6.2f}x"
    print(f"  {label:<34} {n:>3} {seconds * 1e6:>10.0f} {rate:>12.0f} {ratio:>8}", flush=True)


def floor_row(floor, n, request, reply, steps, baseline):
    """The bare two-hop chain carrying the vector step's request and reply, beside the remote rows."""
    timing = floor.two_hops(request, reply, steps)
    row("floor: bare websockets two hops", n, timing.wall, baseline)
    print(f"    CPU us per round trip: {timing.cpu_text()} ({len(request)} characters out, {len(reply)} back)")


def where(cpu, env_step):
    client, server, simulators = (c * 1e6 for c in cpu)
    env = "" if env_step is None else f" (of which the environment's own vector step {env_step * 1e6:.0f})"
    print(f"    CPU us per step: trainer {client:.0f}, server {server:.0f}, simulators {simulators:.0f}{env}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--envs", default="cartpole,frames,sleep")
    ap.add_argument("--sizes", default="1,4,8,16")
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--modes", default="vector,spread,floor")
    ap.add_argument("--simulator", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.simulator is not None:
        simulator_main(args.simulator)
        return
    register_envs()
    names = args.envs.split(",")
    sizes = [int(s) for s in args.sizes.split(",")]
    modes = args.modes.split(",")

    # Local baselines first, before this process starts any thread of its own.
    local = {}
    for name in names:
        steps = args.steps if name != "sleep" else max(50, args.steps // 3)
        for n in sizes:
            local[name, n] = (time_subproc(name, n, steps), time_async(name, n, steps),
                              time_local_vector(name, n, steps))

    server, url = start_server()
    Cpu.server = server
    trainer = floor = None
    try:
        trainer = Trainer(url)
        floor = Floor()
        compare_echoes(url, floor, args.steps)
        print(f"  {'':<34} {'N':>3} {'us/step':>10} {'env steps/s':>12} {'vs Subproc':>8}")
        for name in names:
            steps = args.steps if name != "sleep" else max(50, args.steps // 3)
            print(f"{name}:")
            for n in sizes:
                subproc, async_, vector = local[name, n]
                row("SubprocVecEnv (N children)", n, subproc, None)
                row("AsyncVectorEnv (N children)", n, async_, subproc)
                if "vector" in modes:
                    sims = Cpu.simulators = start_simulators(url, 1, 1)
                    try:
                        remote, request, reply = time_remote_vector(trainer, name, n, steps)
                        cpu = Cpu.last
                    finally:
                        stop(sims)
                    row("remote vector (1 simulator)", n, remote, subproc)
                    where(cpu, vector)
                    if "floor" in modes:
                        floor_row(floor, n, request, reply, steps, subproc)
                for mode, submit, label in (("spread", spread_step, "remote spread"),
                                            ("spread_async", spread_step_async, "remote spread async")):
                    if mode not in modes:
                        continue
                    sims = Cpu.simulators = start_simulators(url, n, 1)
                    try:
                        remote = time_remote_spread(trainer, name, n, steps, submit)
                    finally:
                        stop(sims)
                    row(f"{label} ({n} simulators)", n, remote, subproc)
                    where(Cpu.last, None)
    finally:
        if floor is not None:
            floor.close()
        if trainer is not None:
            trainer.shutdown()
        stop([server])


if __name__ == "__main__":
    main()
