"""Nothing the package does draws from random's or NumPy's module-level generator, in the trainer, its workers or
the simulator: a training script that seeds both and draws its exploration from them follows the same course
remotely as locally. Live: this process as the trainer (its worker connection behind a fault proxy), a simulator child, the local server."""

import os
import random
import time

import gymnasium as gym
import numpy as np
import pytest
from fault_proxy import DROP, FaultProxy
from generator_envs import GeneratorWatch, global_generators
from remote_kit import served, trainer
from stable_baselines3.common.vec_env import SubprocVecEnv
from support import MS

from kestrix._internal import control_link, transport
from localserver.faults import RUNNER_REPLY

HERE = os.path.dirname(os.path.abspath(__file__))
ENV_ID = "KxGeneratorWatch-v0"
# Every connection, on both sides, pings this often: an idle of IDLE sees several keepalives on each.
KEEPALIVE = 50 * MS
IDLE = 600 * MS
# A reply held back this long has its connection pinged by the check of a late reply.
LATE_REPLY = 500 * MS
REPLY_CHECK = 100 * MS
# The server keeps the worker's runner far longer than that reconnection takes.
LONG_GRACE = 60.0


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import generator_envs, whose connections keep alive every KEEPALIVE."""
    prelude = f"from kestrix._internal import control_link\ncontrol_link.KEEPALIVE_INTERVAL = {KEEPALIVE}\n"
    env = {"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "generator_envs"}
    with served(env=env, prelude=prelude) as s:
        s.settings.release_grace = LONG_GRACE
        yield s


def watched(env_id):
    """A SubprocVecEnv factory (it holds its id as ``env_id``): the environment with the watch of its own process."""

    def make():
        return GeneratorWatch(gym.make(env_id))

    return make


class Single:
    """gym.make's environment, held in this process."""

    def __init__(self):
        self.env = gym.make(ENV_ID)

    def reset(self, seed):
        self.env.reset(seed=seed)

    def step(self, action):
        return self.env.step(action)[-1]

    def close(self):
        self.env.close()


class Subproc(Single):
    """A SubprocVecEnv of one child, forked (so it keeps this process's settings), whose own connection steps it."""

    def __init__(self):
        self.env = SubprocVecEnv([watched(ENV_ID)], start_method="fork")

    def reset(self, seed):
        self.env.seed(seed)
        self.env.reset()

    def step(self, action):
        return self.env.step(np.array([action]))[-1][0]


@pytest.mark.parametrize("opened", [Single, Subproc], ids=["gym.make", "SubprocVecEnv"])
def test_keepalives_late_replies_and_reconnections_draw_from_neither_global_generator(server, monkeypatch, opened):
    """Seeded module-level generators do not move while remote environments are made, stepped, idle past several
    keepalives, wait for a late reply (its connection pinged) and heal a dropped connection (after a jittered pause):
    not in this process, not in a SubprocVecEnv's child, and not in the simulator, where the environment's own watch
    finds them unmoved too."""
    monkeypatch.setattr(control_link, "KEEPALIVE_INTERVAL", KEEPALIVE)
    monkeypatch.setattr(transport, "REPLY_CHECK_INTERVAL", REPLY_CHECK)
    gym.register(ENV_ID, entry_point="generator_envs:GeneratorWatchEnv")
    try:
        random.seed(1234)
        np.random.seed(1234)
        seeded = global_generators()
        with FaultProxy(server.url) as proxy, trainer(server, num_env_runners=1, worker_url=proxy.url):
            env = opened()
            env.reset(seed=5)
            infos = [env.step(0)]
            time.sleep(IDLE)
            infos.append(env.step(1))
            server.faults.delay[RUNNER_REPLY] = LATE_REPLY
            infos.append(env.step(0))
            server.faults.delay.clear()
            before = proxy.connections
            proxy.arm(DROP)
            infos.append(env.step(1))
            assert proxy.applied.is_set() and proxy.connections > before  # healed on a new connection
            env.close()
        assert global_generators() == seeded, "this process's module-level generators moved"
        assert not any(info["global_draws"] for info in infos), "the simulator's module-level generators moved"
        assert not any(info.get("worker_draws") for info in infos), "the child's module-level generators moved"
    finally:
        server.faults.delay.clear()
        gym.registry.pop(ENV_ID, None)
