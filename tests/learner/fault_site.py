"""A local server behind the fault proxy, for tests of what a trainer does after a fault: the server out of reach,
restarted, or its simulator killed; and the rows those tests step (every family of the paths table once, and RLlib's
env runner environment) with their local twins."""

import contextlib
import os
import signal
import threading
import time

import numpy as np
import pytest
from fault_proxy import FaultProxy
from paths import GymVector, open_path
from remote_kit import simulator_process
from support import MS, eventually

from kestrix._internal.learner.trainer_session import Trainer
from localserver.pytest_plugin import TEST_API_KEY

# The grace the server gives a dropped connection before it clears its runners: far above a reconnection.
LONG_GRACE = 60.0


def _all_threads_stopped(pid):
    """Whether every thread of process ``pid`` is stopped by a signal (state T in /proc)."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                # The state follows the command's closing parenthesis (the command may hold spaces).
                states.append(stat.read().rpartition(")")[2].split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return bool(states) and all(state == "T" for state in states)


class Site:
    """A local server behind a fault proxy, whose address every connection dials (the node, the workers and the
    simulator): the proxy can leave the server out of reach, or send every connection made from then on to a new
    server (the server restarted: it knows no trainer, secret or session). A simulator serves it, and can be killed
    and started again."""

    def __init__(self):
        self._servers = []
        self._simulator_cm = None
        self.proxy = FaultProxy("ws://127.0.0.1:1")  # aimed at the first server once it listens
        self.url = self.proxy.url + "/ws"

    def start_server(self, prepare=None):
        """A new server, from now on the one every new connection reaches; ``prepare(server)``, when given, runs before
        the proxy points at it (a fault armed later would miss a connection redialling in between)."""
        from localserver.background import ServerThread
        from localserver.server import LocalServer

        class Behind(LocalServer):
            url = self.url  # the accept's address: the proxy's, so that a dialled connection stays behind it

        cm = ServerThread(Behind(api_keys=[TEST_API_KEY]))
        self.server = cm.__enter__()
        self._servers.append(cm)
        self.server.settings.runner_grace = 500 * MS
        self.server.settings.release_grace = LONG_GRACE
        if prepare is not None:
            prepare(self.server)
        self.proxy.retarget(f"ws://127.0.0.1:{self.server.port}/ws")

    def start_simulator(self, runner_limit=8):
        self._simulator_cm = simulator_process(self.server, runner_limit=runner_limit)
        self.simulator = self._simulator_cm.__enter__()

    def stop_simulator(self):
        self._simulator_cm.__exit__(None, None, None)

    def simulator_serving(self):
        """True once a simulator has joined the current server (a restarted one, or a new simulator): its join
        answered, not only its connection open. A connection that has dialled but not yet joined is invited to no
        session, and on a loaded machine the gap between the two is long enough for a make to be refused in it."""
        from localserver import constants as C

        return any(
            p.role == C.ROLE_SIMULATOR and C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()
            for p in self.server.peers
        )

    @contextlib.contextmanager
    def held(self, seconds):
        """The simulator stopped (SIGSTOP) as one stuck in a long call: it answers nothing while its connections stay
        open; resumed (SIGCONT) once ``seconds`` have passed, or on leaving, whichever comes first."""
        pid = self.simulator.pid
        os.kill(pid, signal.SIGSTOP)
        # kill() returns before the process has stopped: the stop begins when one of its threads takes the signal,
        # and on a loaded machine that thread may wait for a core while another (a runner woken by a request) still
        # serves. Held means every thread stopped.
        eventually(lambda: _all_threads_stopped(pid), timeout=10_000 * MS, interval=1 * MS)
        timer = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        timer.start()
        try:
            yield
        finally:
            timer.cancel()
            timer.join(10)
            os.kill(pid, signal.SIGCONT)

    def out_of_reach(self):
        """The server out of reach from now until ``back_in_reach``: every connection dropped, every new one reset."""
        self.proxy.refuse_for(float("inf"))

    def back_in_reach(self):
        self.proxy.admit()

    def simulator_reports(self, active_runners):
        """True once the simulator serving the current server has told it it holds ``active_runners`` env runners."""
        from localserver import constants as C

        return any(
            p.role == C.ROLE_SIMULATOR and not p.closed.is_set() and p.variables.get("active_runners") == active_runners
            for p in self.server.peers
        )

    def sessions(self):
        return set(self.server.pairing.sessions.live)

    def close(self):
        with contextlib.ExitStack() as stack:
            stack.callback(self.proxy.close)
            for cm in self._servers:
                stack.callback(cm.__exit__, None, None, None)
            stack.callback(self.stop_simulator)


# --- the rows a fault test steps -------------------------------------------------------------------------------------

SEED = 3


def _open_rllib_runner(env_id, n, config):
    """RLlib's env runner environment, in this process: the vector environment an env runner actor steps, on a session
    of its own (as the algorithm build opens one), dialled where the trainer's worker connections dial."""
    ray_worker = pytest.importorskip("kestrix._internal.learner.proc.ray_worker")
    worker_id = f"{config['worker_id']}/rllib-fault-{time.monotonic_ns()}"
    Trainer.instance(TEST_API_KEY).open_session({"url": config["url"], "worker_id": worker_id}, 1, 1, "test")
    return GymVector(
        ray_worker.VectorEnvWrapper(
            {
                "url": config["url"],
                "api_key": TEST_API_KEY,
                "worker_id": worker_id,
                "env_id": env_id,
                "num_envs": n,
                "is_vec": True,
                "env_runner_id": "rllib-fault",
            }
        ),
        n,
    )


RLLIB = "RLlib env runner"
# Every family of the paths table once (each row of a family steps through the same code), and RLlib.
FAULT_PATHS = ["gym.make", "make_vec", "AsyncVectorEnv factories", "DummyVecEnv", "SubprocVecEnv", RLLIB]


def open_remote(path, config, n=2):
    if path == RLLIB:
        return _open_rllib_runner("CartPole-v1", n, config)
    return open_path(path, "CartPole-v1", n)


def local_twin(path, n=2):
    """What a row must return: the same row opened locally (made before the trainer patches anything); RLlib's env
    runner environment steps as gymnasium's own make_vec."""
    if path == RLLIB:
        from gymnasium.envs.registration import make_vec  # gymnasium's own, whatever gym.make_vec is later

        return GymVector(make_vec("CartPole-v1", n), n)
    return open_path(path, "CartPole-v1", n)


def assert_same(got, want):
    """Observations, rewards and flags of each sub-environment (infos differ by family)."""
    assert len(got) == len(want)
    for (obs, reward, terminated, truncated, _), (w_obs, w_reward, w_terminated, w_truncated, _) in zip(got, want):
        np.testing.assert_array_equal(obs, w_obs)
        assert (float(reward), terminated, truncated) == (float(w_reward), w_terminated, w_truncated)


@pytest.fixture
def site():
    """A server behind the fault proxy with one simulator serving it, closed after the test."""
    s = Site()
    try:
        s.start_server()
        s.start_simulator()
        yield s
    finally:
        s.close()
