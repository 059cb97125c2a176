"""The line a trainer prints for each session it opens counts the env runners in use then, not every session it ever
opened: a vector environment built again after the first was closed shows the same count as the first."""

import re

from learner.paths import open_path, over_paths, rollout
from learner.remote_kit import simulator_process, trainer
from support import MS

from localserver import ServerThread
from localserver.__main__ import parse_args, server_of
from localserver.pytest_plugin import TEST_API_KEY

IN_USE = re.compile(r"Training session \S+ open: env runners in use (\d+)")


@over_paths(["AsyncVectorEnv factories", "SubprocVecEnv"])
def test_a_vector_built_again_counts_only_the_runners_in_use(path, capfd):
    server = server_of(parse_args(["--max-env-runners", "8"]), TEST_API_KEY)
    server.settings.release_grace = server.settings.runner_grace = 500 * MS
    with ServerThread(server), simulator_process(server, runner_limit=8), trainer(server, num_env_runners=1):
        for _ in range(2):
            handle = open_path(path, "CartPole-v1", n=8)
            try:
                rollout(handle, 2, [[0] * 8, [1] * 8])
            finally:
                handle.close()
    counts = [int(n) for n in IN_USE.findall(capfd.readouterr().out)]
    assert len(counts) >= 2 and counts[-1] == counts[-2] <= 9
