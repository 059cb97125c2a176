"""A child made with os.fork() from a trainer that holds remote environments gives up the inherited connections: it
leaves at once, says nothing on them, and the trainer steps on as if it had never been."""

import json
import os

import pytest
from paths import all_paths, over_paths
from remote_kit import served
from support import MS, ROOT, run_child

HERE = os.path.dirname(os.path.abspath(__file__))

# The trainer: a rollout of one row with a fork between two steps; the child, refused a step, leaves by sys.exit.
# Run without a server address, it runs the same rollout on local environments (its twin). The child's exit is waited
# for within `bound` and killed past it, so a child that hangs fails the test in that time. The last line is the
# outcome.
TRAINER = """
import json, os, sys, time, types
from paths import _plain, open_path, rollout
from remote_kit import trainer
path, url, bound = sys.argv[1], sys.argv[2], float(sys.argv[3])

def run():
    handle = open_path(path, "CartPole-v1", n=2)
    rows = rollout(handle, 3, [[0, 1]])
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        # A remote environment refuses the child at once: its connection is the trainer's. A step that reached the
        # trainer's env runner all the same shows in the trainer's rollout; a local environment steps its own copy.
        try:
            handle.step([0, 1])
        except Exception as error:
            # The hint carries the refusal's details too; a reported error's full_message is cleared.
            said = " ".join(str(getattr(error, name, "") or "") for name in ("full_message", "hint"))
            # The fork refusal, on every row: not a failed step, nor a gateway that merely shut down.
            sys.exit(0 if "belongs to the process that forked it" in said else 4)
        sys.exit(0)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() - start > bound:
            break
        time.sleep(0.01)
    took = time.monotonic() - start
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = None
    rows.append(_plain(handle.step([1, 0])))
    handle.close()
    return {"exit": None if status is None else os.waitstatus_to_exitcode(status), "took": took, "rows": rows}

if url:
    with trainer(types.SimpleNamespace(url=url), num_env_runners=1):
        outcome = run()
else:
    outcome = run()
print("outcome", json.dumps(outcome, default=str))
"""


def trainer_run(path, url=""):
    proc = run_child(
        TRAINER,
        timeout=120_000 * MS,
        env={"PYTHONPATH": os.pathsep.join((HERE, os.path.join(ROOT, "tests")))},
        args=(path, url, str(5_000 * MS)),
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "could not say farewell" not in proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1].split(" ", 1)[1])


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


# Rows whose environments live in multiprocessing's processes are left out: a forked child's exit ends the parent's
# processes there (multiprocessing's exit hook terminates its daemonic children, gymnasium's AsyncVectorEnv closes
# its own), and their local twins fail alike. That is the libraries' behaviour, not that of the inherited connections.
IN_PROCESS = all_paths("AsyncVectorEnv factories", "SubprocVecEnv", "SubprocVecEnv factories")


@over_paths(IN_PROCESS)
def test_forked_child_leaves_at_once_and_the_trainer_steps_on(server, path):
    """The child is refused a step of the trainer's environments and exits cleanly within the bound, and the trainer's
    remote rollout, stepped before and after the fork, equals its local twin's."""
    # Regression: the child took 41 s to leave, saying farewell and closing the trainer's connections on its way.
    remote = trainer_run(path, server.url)
    local = trainer_run(path)
    assert (remote["exit"], remote["took"] < 5_000 * MS) == (0, True), remote["took"]
    assert remote["rows"] == local["rows"]
