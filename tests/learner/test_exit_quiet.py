"""A script that ends with remote environments left open says at exit what the same script says locally: the
teardown ends them quietly (the session's end is the server's), and nothing names one of kestrix's modules.

Each case runs twice in a child process started the way a user starts training (init_kestrix), remote and local; what
it prints after its set-up (stdout from its "ready" line on, and all of stderr) is compared. Afterwards the server
serves a new trainer."""

import os
import re
import signal

import pytest
from remote_kit import served
from support import MS, ROOT, run_child

from localserver.pytest_plugin import TEST_API_KEY

HERE = os.path.dirname(os.path.abspath(__file__))

# The script: the case's environments made and stepped, left open, then the script's end: normally, or by a signal
# (sent by the script itself while it steps, as Ctrl-C or a scheduler's SIGTERM would come).
SCRIPT = """
import os, signal, sys, threading
import gymnasium as gym
import numpy as np
case, url, key, ending = sys.argv[1:5]
if url:
    import kestrix
    from kestrix._internal.node_core import VorelNode
    VorelNode.default_ws_url = url
    assert kestrix.init_kestrix(key, "join_trainer", num_env_runners=4)

if case == "SyncVectorEnv of wrapped makes":  # CleanRL's
    envs = gym.vector.SyncVectorEnv([lambda: gym.wrappers.RecordEpisodeStatistics(gym.make("CartPole-v1"))] * 4)
    step = lambda: envs.step(envs.action_space.sample())
elif case == "make_vec":
    envs = gym.make_vec("CartPole-v1", 2)
    step = lambda: envs.step(envs.action_space.sample())
elif case == "DummyVecEnv":
    from stable_baselines3.common.env_util import make_vec_env
    envs = make_vec_env("CartPole-v1", n_envs=2)
    step = lambda: envs.step(np.array([0, 1]))
else:
    envs = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2)
    step = lambda: envs.step(envs.action_space.sample())
envs.reset() if case == "DummyVecEnv" else envs.reset(seed=0)
print("ready", flush=True)
for _ in range(5):
    step()
if ending != "end":
    threading.Timer(0.3, os.kill, (os.getpid(), getattr(signal, ending))).start()
    while True:
        step()
"""

CASES = [
    ("SyncVectorEnv of wrapped makes", "end"),
    ("make_vec", "end"),
    ("DummyVecEnv", "end"),
    ("SyncVectorEnv of wrapped makes", "SIGINT"),
    ("AsyncVectorEnv", "SIGINT"),
    ("AsyncVectorEnv", "SIGTERM"),
]


def said(case, ending, url=""):
    proc = run_child(
        SCRIPT,
        timeout=120_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=(case, url, TEST_API_KEY, ending),
    )
    # An uncaught Ctrl-C ends the run by SIGINT itself, remote as local: a shell or a job runner tells it from a failure.
    expected = {"end": 0, "SIGINT": -signal.SIGINT, "SIGTERM": -signal.SIGTERM}[ending]
    assert proc.returncode == expected, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = proc.stdout.split("ready\n", 1)[-1]
    lines = [re.sub(r"0x[0-9a-f]+|\b\d{3,}\b", "N", line) for line in (out + proc.stderr).splitlines()]
    return lines


def without_tracebacks(lines):
    """The lines outside any traceback. Where an interrupt lands, and so which of gymnasium's own tracebacks follow
    it at exit (its children's broken pipes, its AsyncVectorEnv's __del__), changes from run to run; what kestrix
    would add is checked apart."""
    kept, inside = [], False
    for line in lines:
        if line == "Traceback (most recent call last):" or line.startswith("Exception ignored in"):
            inside = True
        elif inside and line and not line.startswith(" "):
            inside = line.startswith("During handling") or line.endswith(":")
        elif not inside and "UserWarning" not in line:  # gymnasium's, when the interrupt met a pending step
            kept.append(line)
    return kept


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


@pytest.mark.parametrize("case, ending", CASES)
def test_unclosed_environments_end_quietly_at_exit(server, case, ending):
    # Regression: "kestrix: Environment close failed ... the C++ seam kestrix._internal...gateway_loop._link is not
    # published", an ImportError from VectorEnv.__del__ (also from an AsyncVectorEnv's collector close reading its
    # child's report of a step failed by the trainer's departure), "the closed AsyncVectorEnv's session could not be
    # ended", and an exit status of 1 after Ctrl-C.
    remote = said(case, ending, server.url)
    local = said(case, ending)
    # No internal module named, no import at shutdown, no close or session end said to have failed.
    noise = ("kestrix._internal", "ImportError", "likely shutting down", "could not be ended", "close failed")
    assert not any(word in line for line in remote for word in noise), remote
    # Outside tracebacks, whatever the remote run says the local run says too (gymnasium's warnings): the children's
    # lines come in either order, so they are compared as sets.
    assert not set(without_tracebacks(remote)) - set(without_tracebacks(local)), remote


def test_the_server_serves_a_new_trainer_afterwards(server):
    """After every unclosed exit above, a new trainer's environment is made and stepped."""
    proc = run_child(
        SCRIPT,
        timeout=120_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=("make_vec", server.url, TEST_API_KEY, "end"),
    )
    assert proc.returncode == 0 and "Training session" in proc.stdout, proc.stdout + proc.stderr
