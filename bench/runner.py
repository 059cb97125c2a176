"""Stepping N CartPole environments on one env runner through the local server, against stepping them locally.

Setting: the local coordination server in its own process (``python -m localserver``), a simulator (a node
in the simulator role and its Simulator) in another process, and this process as one trainer worker
(``localserver.driver``) that steps N CartPole-v1 environments on one runner: one step request carries the
N actions, its reply the N results. The same run steps N local CartPole-v1 environments with the same
actions (the baseline), and prints per step of all N environments:

  local        N env.step calls in this process
  remote       one request/reply round trip through the server and the runner (env.step included)
  overhead     remote - local, split into
    client     the worker's packing of the request and unpacking of the reply (timed here on the same messages)
    runner     the runner's handling besides env.step: unpack, plan, group bookkeeping, pack (timed here on an
               EnvRunner holding the same environments)
    server     the rest: the socket hops and the server's unpack, translation, join and pack

Then, how long one slow environment holds up everything else of its simulator: two runners of one session,
runner 0 stepping an environment whose step sleeps --slow-ms, runner 1 stepping CartPole from another worker.
Runner 1's step latency and the simulator's answer to an invitation (its node's listener) are timed idle and
while runner 0 is busy (the server for this part runs in this process, so that it can time the invitation).

    python bench/runner.py [--envs 1,8,64] [--steps 1000] [--slow-ms 50]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import textwrap
import time

import gymnasium as gym
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# The simulator tests' sample environments: the slow one is the one timed here.
SAMPLES = os.path.join(ROOT, "tests", "environment")
sys.path.insert(0, ROOT)
sys.path.insert(0, SAMPLES)

from env_samples import SLOW_ID  # noqa: E402

from bench.harness import KEY, start_server  # noqa: E402
from kestrix._internal import codec  # noqa: E402
from kestrix._internal.environment import runner_link  # noqa: E402,F401  (quiets gymnasium's notices, as on a simulator)
from kestrix._internal.environment.runner_link import EnvRunner, _plan_request  # noqa: E402
from localserver import LocalServer, ServerThread  # noqa: E402
from localserver.driver import TrainerDriver  # noqa: E402

# The simulator process: a node in the simulator role, its Simulator, and the sample environments
# (importing env_samples registers them in its registry, the slow one included).
SIMULATOR = textwrap.dedent(
    """
    import os
    import env_samples
    from kestrix._internal.node_core import VorelNode
    from kestrix._internal.environment.simulator_session import Simulator

    VorelNode.default_ws_url = os.environ["BENCH_URL"]
    node = VorelNode.instance(os.environ["BENCH_KEY"], role="join_simulator", node_option=4, is_sim=True)
    Simulator.instance(os.environ["BENCH_KEY"])
    print("ready", flush=True)
    node.wait_until_complete()
    """
)


def start_simulator(url):
    proc = subprocess.Popen(
        [sys.executable, "-c", SIMULATOR],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env={**os.environ, "BENCH_URL": url, "BENCH_KEY": KEY, "PYTHONPATH": os.pathsep.join((ROOT, SAMPLES))},
    )
    while True:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("the simulator did not start")
        if line.startswith("ready"):
            return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def actions_for(n, steps):
    rng = np.random.default_rng(0)
    return [{str(i): int(a) for i, a in enumerate(row)} for row in rng.integers(0, 2, size=(steps, n))]


def ok(reply):
    """A reply that is not an error reply or a relay notice; a benchmark of failures measures nothing."""
    if not isinstance(reply, dict) or "error" in reply or "notice_code" in reply:
        raise RuntimeError(f"request failed: {reply!r:.300}")
    return reply


def per_step_us(seconds, steps):
    return seconds / steps * 1e6


def time_local(n, actions):
    envs = [gym.make("CartPole-v1") for _ in range(n)]
    for i, env in enumerate(envs):
        env.reset(seed=i)
    started = time.perf_counter()
    for row in actions:
        for i, env in enumerate(envs):
            env.step(row[str(i)])
    elapsed = time.perf_counter() - started
    for env in envs:
        env.close()
    return per_step_us(elapsed, len(actions))


async def time_remote(url, n, actions, warmup):
    async with TrainerDriver(url, KEY) as trainer:
        await trainer.open_session(1)
        worker = await trainer.worker(0)
        keys = [str(i) for i in range(n)]
        ok(await worker.request("make", runner_index=0, env_id={k: "CartPole-v1" for k in keys}))
        ok(await worker.request("reset", runner_index=0, seeds={k: int(k) for k in keys}))
        for row in actions[:warmup]:
            await worker.request("step", runner_index=0, action=row)
        started = time.perf_counter()
        for row in actions:
            reply = await worker.request("step", runner_index=0, action=row)
        elapsed = time.perf_counter() - started
        ok(reply)
        request = {"type": "step", "action": actions[-1], "runner_index": 0, "rid": worker.new_rid()}
        return per_step_us(elapsed, len(actions)), request, reply


def time_client_codec(request, reply, rounds):
    packed_reply = codec.pack_request(reply)
    started = time.perf_counter()
    for _ in range(rounds):
        codec.slice_data(codec.pack_request(request), "0", "msg")
        codec.unpack_response(packed_reply)
    return per_step_us(time.perf_counter() - started, rounds)


class ReadyStep:
    """A stand-in CartPole whose step returns a ready result: timing the runner with it leaves out env.step."""

    observation_space = gym.spaces.Box(-np.inf, np.inf, (4,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self.result = (np.zeros(4, np.float32), 1.0, False, False, {})

    def step(self, action):
        return self.result

    def close(self):
        pass


def time_runner(n, actions):
    """The runner's handling of one step request besides env.step: an EnvRunner holding N ready-step envs."""

    async def measure():
        runner = EnvRunner("ws://127.0.0.1:9/ws", KEY, "simulator-bench", "session-bench", 0)
        runner.runner_id = "runner-bench"
        stand_ins = [ReadyStep() for _ in range(n)]
        for i, env in enumerate(stand_ins):
            runner.envs.env_by_key[str(i)] = env
        requests = [
            codec.pack_request({"type": "step", "actions": row, "relay_ref": "worker-1", "rid": "r/0"})
            for row in actions
        ]
        started = time.perf_counter()
        for packed in requests:
            request = codec.unpack_response(packed)
            plan = _plan_request(request)
            result = runner.step(*plan["args"])
            result.update(type="step", runner_id=runner.runner_id, rid=plan["rid"], seq=0)
            codec.slice_data(codec.pack_request(result), "0", "msg")
        handling = time.perf_counter() - started
        started = time.perf_counter()
        for row in actions:
            for i, env in enumerate(stand_ins):
                env.step(row[str(i)])
        stepping = time.perf_counter() - started
        runner.envs.env_by_key.clear()
        await runner.shutdown()
        return per_step_us(handling - stepping, len(requests))

    return asyncio.run(measure())


async def time_blocking(server, slow_s, rounds):
    async with TrainerDriver(server.url, KEY) as trainer:
        await trainer.open_session(2)
        slow_worker, fast_worker = await trainer.worker(0), await trainer.worker(1)
        ok(await slow_worker.request("make", runner_index=0, env_id={"s": SLOW_ID}, make_options={"s": slow_s}))
        ok(await slow_worker.request("reset", runner_index=0, seeds={"s": 0}))
        ok(await fast_worker.request("make", runner_index=1, env_id={"f": "CartPole-v1"}))
        ok(await fast_worker.request("reset", runner_index=1, seeds={"f": 0}))
        simulator_peer = next(p for p in server.peers if "join_simulator" in p.promotions)

        async def fast_steps():
            latencies = []
            for i in range(rounds):
                started = time.perf_counter()
                ok(await fast_worker.request("step", runner_index=1, action={"f": i % 2}))
                latencies.append(time.perf_counter() - started)
            return latencies

        def invitation_latencies(count):
            latencies = []
            for _ in range(count):
                index = len(simulator_peer.frames("invite_reply"))
                started = time.perf_counter()
                server.call(server.send(simulator_peer, "invite", {"trainer_ref": "bench"}))
                server.call(server.wait_frame("invite_reply", index=index))
                latencies.append(time.perf_counter() - started)
            return latencies

        idle_steps = await fast_steps()
        idle_invites = await asyncio.to_thread(invitation_latencies, 10)
        busy = True

        async def keep_slow_busy():
            while busy:
                ok(await slow_worker.request("step", runner_index=0, action={"s": 0}))

        slow = asyncio.create_task(keep_slow_busy())
        await asyncio.sleep(slow_s)
        busy_steps = await fast_steps()
        busy_invites = await asyncio.to_thread(invitation_latencies, 10)
        busy = False
        await slow
        return idle_steps, busy_steps, idle_invites, busy_invites


def summary(latencies):
    ms = sorted(x * 1e3 for x in latencies)
    return f"p50 {statistics.median(ms):7.2f} ms   p95 {ms[int(len(ms) * 0.95) - 1]:7.2f} ms   max {ms[-1]:7.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", default="1,8,64", help="comma-separated environment counts")
    parser.add_argument("--steps", type=int, default=1000, help="timed steps per count")
    parser.add_argument("--slow-ms", type=float, default=50.0, help="step time of the slow environment")
    args = parser.parse_args()
    counts = [int(c) for c in args.envs.split(",")]

    server, url = start_server()
    simulator = start_simulator(url)
    try:
        print(
            f"{'N':>4} {'local':>10} {'remote':>10} {'overhead':>10} {'client':>10} {'runner':>10} {'server':>10}"
            "   (µs per step of all N envs)"
        )
        for n in counts:
            steps = max(200, args.steps // max(1, n // 8))
            actions = actions_for(n, steps)
            local = time_local(n, actions)
            remote, request, reply = asyncio.run(time_remote(url, n, actions, warmup=min(100, steps)))
            client = time_client_codec(request, reply, steps)
            runner = time_runner(n, actions)
            overhead = remote - local
            hop = overhead - client - runner
            print(
                f"{n:>4} {local:>10.1f} {remote:>10.1f} {overhead:>10.1f} {client:>10.1f} {runner:>10.1f} {hop:>10.1f}"
                f"   remote/local {remote / local:.1f}x"
            )
    finally:
        stop(simulator)
        stop(server)

    with ServerThread(LocalServer(api_keys=[KEY])) as local_server:
        simulator = start_simulator(local_server.url)
        try:
            idle, busy, idle_inv, busy_inv = asyncio.run(time_blocking(local_server, args.slow_ms / 1e3, 200))
        finally:
            stop(simulator)
    print(f"\nOne environment stepping {args.slow_ms:g} ms on runner 0 of the same simulator:")
    print(f"  runner 1 step, idle simulator   {summary(idle)}")
    print(f"  runner 1 step, runner 0 busy    {summary(busy)}")
    print(f"  invitation answer, idle         {summary(idle_inv)}")
    print(f"  invitation answer, runner 0 busy {summary(busy_inv)}")


if __name__ == "__main__":
    main()
