"""A remote call made while another is in flight on the same thread never waits for ever.

The garbage collector runs finalizers on whatever thread allocates, in the middle of whatever that thread does: a
vector environment dropped in a reference cycle closes its sub-environments from inside the next call of another
environment, on the very thread that reads that call's reply. Each row's trainer drops such a vector at every offset
of the collector's count into one call and steps on; its rollout equals the same scan run locally, and afterwards it
makes and steps a new environment."""

import json
import os

import pytest
from paths import over_paths
from remote_kit import served
from support import MS, ROOT, run_child

HERE = os.path.dirname(os.path.abspath(__file__))

# How many allocations into the call the collector is made to run: past the end of a step's peak, so that every
# moment of the call (its request built, sent, its reply read and unpacked) meets the collector once.
OFFSETS = 48

# The trainer: one row opened, then for each offset a make_vec left in a cycle, the collector armed that many
# allocations ahead, and one step of the row. Every outcome is kept; an error is a row of its own. Run without a
# server address, the same scan runs locally (its twin). A hang fails at the child's bound, with every thread's stack.
TRAINER = """
import faulthandler, gc, json, sys, types
import gymnasium as gym
from paths import _plain, open_path
from remote_kit import trainer
path, url, offsets = sys.argv[1], sys.argv[2], int(sys.argv[3])
faulthandler.dump_traceback_later(100_000 * MS, exit=True)

def dropped_vector():
    envs = gym.make_vec("CartPole-v1", 2)
    envs.reset(seed=0)
    envs.me = envs  # a cycle: only the collector frees it, running its __del__ (and so close) where it fires

def make_and_reset(offset):
    env = gym.make("CartPole-v1")
    try:
        return env.reset(seed=offset)
    finally:
        env.close()

def run():
    if path == "gym.make(...).reset()":  # the call is a make, then the new environment's reset
        handle, call = None, make_and_reset
        rows = []
    else:
        handle = open_path(path, "CartPole-v1", n=2)
        call = lambda offset: handle.step([offset % 2, 1 - offset % 2])
        rows = [_plain(handle.reset(seed=3))]
    for offset in range(offsets):
        gc.disable()
        dropped_vector()
        gc.set_threshold(gc.get_count()[0] + offset, 1000, 1000)
        gc.enable()
        try:
            rows.append(_plain(call(offset)))
        except Exception as error:
            rows.append(["error", offset, type(error).__name__, str(getattr(error, "full_message", "") or error)])
        finally:
            gc.set_threshold(700, 10, 10)
        gc.collect()
    if handle is not None:
        handle.close()
    # The trainer works on: a new environment is made and stepped.
    env = gym.make("CartPole-v1")
    rows.append(_plain(env.reset(seed=5)))
    rows.append(_plain(env.step(0)))
    env.close()
    return rows

if url:
    with trainer(types.SimpleNamespace(url=url), num_env_runners=4):
        outcome = run()
else:
    outcome = run()
print("outcome", json.dumps(outcome, default=str))
"""


def scan(path, url=""):
    proc = run_child(
        TRAINER,
        timeout=110_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=(path, url, str(OFFSETS)),
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    # Nothing the finalizers did is reported: a close that could not wait is sent later, not failed.
    assert "Exception ignored" not in proc.stderr and "close failed" not in proc.stderr, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1].split(" ", 1)[1])


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


# One child per row runs the whole scan. The AsyncVectorEnv and SubprocVecEnv rows step in their own processes: the
# trainer's call there is the wait for its children, during which the collector runs the dropped vector's close.
@over_paths(
    [
        "gym.make(...).reset()",
        "gym.make",
        "make_vec",
        "make_vec sync",
        "SyncVectorEnv factories",
        "DummyVecEnv",
        "AsyncVectorEnv factories",
        "SubprocVecEnv",
    ]
)
@pytest.mark.timeout(300_000 * MS)  # two scans in children, each bounded by its own 110 s of the unit
def test_a_finalizers_close_inside_a_call_neither_hangs_nor_changes_the_rollout(server, path):
    # Regression: the close waited for the loop, which waited for the connection this thread had lent to itself:
    # the trainer hung for ever, deaf to its time limit and to Ctrl-C.
    remote = scan(path, server.url)
    if path not in _LOCAL:  # the local twin does not depend on the side of the hop paths: scanned once
        _LOCAL[path] = scan(path)
    assert remote == _LOCAL[path]


_LOCAL = {}


# A call other than close made inside another (a finalizer's step) is refused at once, with a text that says why;
# the outer call and both environments go on. Made at every offset of the collector's count into the outer step, the
# finalizer's step falls outside the outer call at some offsets (then it is an ordinary step) and inside at others.
NESTED = """
import faulthandler, gc, json, sys, types
import gymnasium as gym
from remote_kit import trainer
url = sys.argv[1]
faulthandler.dump_traceback_later(100_000 * MS, exit=True)
said = []

class StepsWhenCollected:
    def __init__(self, env):
        self.env, self.me = env, self

    def __del__(self):
        try:
            self.env.step(0)
            said.append("stepped")
        except Exception as error:
            said.append(str(getattr(error, "full_message", "") or error))

with trainer(types.SimpleNamespace(url=url), num_env_runners=2):
    inner = gym.make("CartPole-v1")
    inner.reset(seed=0)
    outer = gym.make("CartPole-v1")
    outer.reset(seed=0)
    for offset in range(48):
        gc.disable()
        StepsWhenCollected(inner)
        gc.set_threshold(gc.get_count()[0] + offset, 1000, 1000)
        gc.enable()
        try:
            outer.step(offset % 2)
        finally:
            gc.set_threshold(700, 10, 10)
        gc.collect()
        inner.reset()
        outer.reset()
    inner.step(0)
    outer.step(1)
print("outcome", json.dumps(said))
"""


def test_another_call_inside_a_call_is_refused_at_once(server):
    proc = run_child(
        NESTED,
        timeout=120_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=(server.url,),
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    said = json.loads(proc.stdout.strip().splitlines()[-1].split(" ", 1)[1])
    # A finalizer the collector runs on the gateway's own loop thread is refused there, as before.
    refused = [s for s in said if s != "stepped"]
    assert len(said) == 48 and all("still waiting for its reply" in s or "own thread" in s for s in refused), said
    assert any("still waiting for its reply" in s for s in refused), said
