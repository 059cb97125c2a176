"""A child made with os.fork() that steps a DummyVecEnv it inherited is told what the other rows tell it: the
environment's worker is shut down in that process (its connection is the parent's). A Monitor's "needs reset", read
from the state the child inherited, names the wrong cause, and so does a failed step ("Check the actions")."""

import json
import os

import pytest
from remote_kit import served
from support import MS, ROOT, run_child

HERE = os.path.dirname(os.path.abspath(__file__))

# The trainer makes a DummyVecEnv of Monitors and forks before any reset; the child steps it and prints what it was
# told. The parent waits for the child within a bound and kills it past it.
TRAINER = """
import json, os, sys, time, types
import numpy as np
from remote_kit import trainer
from stable_baselines3.common.env_util import make_vec_env

with trainer(types.SimpleNamespace(url=sys.argv[1]), num_env_runners=1):
    vec = make_vec_env("CartPole-v1", n_envs=2)
    if sys.argv[2] == "after a reset":
        vec.reset()  # what a training loop has done before it forks
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            vec.step(np.array([0, 1]))
            said = "stepped"
        except Exception as error:
            said = " ".join(str(getattr(error, name, "") or "") for name in ("full_message", "hint")) + f" {error}"
        os.write(write, said.encode()[:4000])
        os._exit(0)
    os.close(write)
    start = time.monotonic()
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() - start > 30_000 * MS:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)
    said = os.read(read, 4000).decode()
    # The parent's environment is untouched: it is reset and steps.
    vec.reset()
    vec.step(np.array([0, 1]))
    vec.close()
print("outcome", json.dumps(said))
"""


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


@pytest.mark.parametrize("when", ["before any reset", "after a reset"])
def test_a_forked_child_stepping_an_inherited_dummy_vec_env_is_refused_as_forked(server, when):
    # Regression: after a reset the child was told "Check the actions passed to step (... the gateway of this
    # environment is shut down ...)", which the old check took for the refusal.
    proc = run_child(
        TRAINER,
        timeout=120_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=(server.url, when),
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    said = json.loads(proc.stdout.strip().splitlines()[-1].split(" ", 1)[1])
    assert "belongs to the process that forked it" in said, said
    assert "needs reset" not in said and "Check the actions" not in said, said
