"""What the integration tests share: a simulator in a child process, and a trainer with gym (and SB3) patched in this one."""

import contextlib
import os
import subprocess
import sys
import textwrap

import pytest
from support import ENDS_WITH_THE_TEST, MS, ROOT, eventually

from kestrix._internal.node_core import VorelNode
from localserver import constants as C
from localserver.pytest_plugin import TEST_API_KEY

# The simulator child: a node in the simulator role against the given server (argv: its address, the account key
# and the env runners it offers), serving until killed, or until the test process has gone. A prelude (settings of its
# modules) may come first.
SIMULATOR_SOURCE = ENDS_WITH_THE_TEST + textwrap.dedent(
    """
    import sys
    from kestrix._internal.node_core import VorelNode
    from kestrix._internal.environment.simulator_session import Simulator
    VorelNode.default_ws_url = sys.argv[1]
    node = VorelNode.instance(sys.argv[2], role="join_simulator", node_option=int(sys.argv[3]), is_sim=True)
    Simulator.instance(sys.argv[2])
    print("serving", flush=True)
    node.wait_until_complete()
    """
)


@contextlib.contextmanager
def simulator_process(server, runner_limit=16, env=None, prelude=""):
    """A simulator process serving ``runner_limit`` env runners on ``server``, ``prelude`` (Python source) run before
    it joins; killed on leaving."""
    full_env = {**os.environ, **(env or {})}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, full_env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen(
        [sys.executable, "-c", prelude + SIMULATOR_SOURCE, server.url, TEST_API_KEY, str(runner_limit)],
        stdout=subprocess.DEVNULL,
        stderr=None,
        env=full_env,
    )
    try:
        # Joined, not only dialled: a simulator whose join is not yet answered is invited to no session.
        eventually(
            lambda: any(
                p.role == C.ROLE_SIMULATOR and C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()
                for p in server.peers
            ),
            timeout=60_000 * MS,
        )
        yield proc
    finally:
        proc.kill()
        proc.wait(timeout=30_000 * MS)


@contextlib.contextmanager
def trainer(server, num_workers=1, num_env_runners=4, sb3=True, worker_url=None):
    """This process as a trainer: its node, gym patched on a session of its own, and SB3 patched when asked.

    ``worker_url``: where the worker connections dial (a proxy in front of the server); the node's own address else.

    Yields the trainer configuration; on leaving, the patches are detached and the pool and node shut down.
    """
    from kestrix._internal.learner import gym_patch
    from kestrix._internal.learner.thread.thread_pool import ThreadWorkerPool
    from kestrix._internal.learner.trainer_session import Trainer

    VorelNode.default_ws_url = server.url
    node = VorelNode.instance(TEST_API_KEY, role=C.ROLE_TRAINER)
    sb3_patch = None
    try:
        bound = Trainer.instance(TEST_API_KEY)
        config = gym_patch.apply_kestrix_gym(
            worker_url or node.ws_url,
            TEST_API_KEY,
            bound.trainer_id,
            num_workers=num_workers,
            num_env_runners=num_env_runners,
        )
        if sb3:
            from kestrix._internal.learner import sb3_patch

            sb3_patch.apply_kestrix_sb3(config)
        yield config
    finally:
        if sb3_patch is not None:
            sb3_patch.detach_kestrix_sb3()
        pool = getattr(ThreadWorkerPool, "_instance", None) or gym_patch._global_gateway_pool
        if pool is not None:
            pool.shutdown()
        gym_patch.detach_kestrix_gym()
        node.shutdown()
        VorelNode._instance = None
        Trainer._instance = None


@contextlib.contextmanager
def served(runner_limit=32, env=None, prelude=""):
    """A local server with short grace periods and a simulator process (``runner_limit`` env runners, ``env`` added
    to its environment, ``prelude`` run first) serving it."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.release_grace = 200 * MS
        server.settings.runner_grace = 500 * MS
        with simulator_process(server, runner_limit=runner_limit, env=env, prelude=prelude):
            yield server


@pytest.fixture(scope="module")
def remote_server():
    """One local server for a test module, with short grace periods, and a simulator process serving it."""
    with served() as server:
        yield server


def episode_lengths(monitor_dir):
    """Episode lengths per Monitor file of a folder, in file order (the csv's `l` column)."""
    import csv

    out = {}
    for name in sorted(os.listdir(monitor_dir)):
        with open(os.path.join(monitor_dir, name)) as f:
            next(f)  # the JSON header line
            out[name] = [int(row["l"]) for row in csv.DictReader(f)]
    return out
