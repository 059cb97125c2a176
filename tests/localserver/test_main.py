"""Tests of ``python -m localserver``: foreground run with the key from the environment."""

import asyncio
import os
import select
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from learner.paths import open_path, over_paths, rollout
from learner.remote_kit import simulator_process, trainer
from support import MS, child_process

import localserver
from localserver import ServerThread
from localserver import constants as C
from localserver.__main__ import parse_args, server_of
from localserver.pytest_plugin import TEST_API_KEY
from localserver.testing import dial, recv_json, send_json

ROOT = Path(localserver.__file__).resolve().parents[1]
KEY = "cli-test-key-not-a-secret"


def start(env_extra, *args):
    """``python -m localserver`` in a child that is killed when the test leaves, whatever its outcome."""
    env = {k: v for k, v in os.environ.items() if k != "KESTRIX_API_KEY"} | env_extra
    return child_process(
        [sys.executable, "-m", "localserver", "--port", "0", *args],
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_serves_in_foreground_until_interrupted():
    """The command prints its address, admits the key from the named variable, never prints it, and stops on Ctrl-C."""
    # Regression: started from a shell that ignores SIGINT, the server never stopped, and outlived the suite.
    with start({"MY_KEY": KEY}, "--api-key-env", "MY_KEY", "--verbose") as proc:
        try:
            line = proc.stdout.readline()
            assert line.startswith("localserver listening on ws://127.0.0.1:")
            url = line.split()[-1]

            async def scenario():
                async with dial(url, C.ROLE_SIMULATOR, key=KEY) as ws:
                    return await recv_json(ws)

            assert asyncio.run(scenario())["data"]["url"] == url
        finally:
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30_000 * MS)
    assert proc.returncode == 0
    assert KEY not in line + out + err
    assert "open: role join_simulator" in err


def test_refuses_to_start_without_a_key():
    """Without the key variable the command exits with status 2 and names the variable."""
    with start({}) as proc:
        out, err = proc.communicate(timeout=30_000 * MS)
    assert proc.returncode == 2
    assert "KESTRIX_API_KEY" in err and out == ""


def test_port_already_taken_is_one_line():
    """A port another process listens on ends the command with status 1 and one line naming the port and --port."""
    # Regression: the bind's 22-line traceback, ending "address already in use".
    with socket.create_server(("127.0.0.1", 0)) as holder:
        port = holder.getsockname()[1]
        with start({"KESTRIX_API_KEY": KEY}, "--port", str(port)) as proc:
            out, err = proc.communicate(timeout=30_000 * MS)
    assert proc.returncode == 1 and out == ""
    assert err.splitlines() == [
        f"localserver: port {port} is already in use (another local server may be running there); "
        "pick another with --port, or --port 0 for any free one"
    ]


@pytest.mark.parametrize(("args", "granted"), [((), 4), (("--max-env-runners", "8"), 8)], ids=["default", "eight"])
def test_runner_cap_is_granted_to_trainers(args, granted):
    """--max-env-runners is the max_env_runners grant of every trainer's accept, and the env_runner_limit of its
    join_trainer reply; 4 without it."""
    # Regression: join_trainer kept granting 4, so a trainer node read max_env_runners 4 on a server granting 8.
    with start({"KESTRIX_API_KEY": KEY}, *args) as proc:
        assert select.select([proc.stdout], [], [], 30_000 * MS)[0], "the server printed no address"
        url = proc.stdout.readline().split()[-1]

        async def scenario():
            async with dial(url, C.ROLE_TRAINER, key=KEY) as ws:
                accept = await recv_json(ws)
                await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=None)
                return accept, await recv_json(ws)

        accept, joined = asyncio.run(scenario())
    assert accept["data"][C.GRANT_MAX_ENV_RUNNERS] == granted
    assert joined["data"]["env_runner_limit"] == granted


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("0", "must be at least 1, not 0"),
        ("-2", "must be at least 1, not -2"),
        ("2.5", "not a whole number: '2.5'"),
        ("many", "not a whole number: 'many'"),
    ],
)
def test_bad_runner_cap_is_refused(capsys, value, message):
    """A runner cap that is not a whole number of at least 1 stops the command with argparse's usage error."""
    with pytest.raises(SystemExit) as stopped:
        parse_args(["--max-env-runners", value])
    assert stopped.value.code == 2
    assert f"argument --max-env-runners: {message}" in capsys.readouterr().err


@over_paths(["AsyncVectorEnv factories", "SubprocVecEnv"])
def test_vector_of_eight_steps_on_a_server_granting_eight(path):
    """A vector environment of 8 (a session of 8 env runners) steps on a simulator of 16 when the command grants 8."""
    actions = [[(t + i) % 2 for i in range(8)] for t in range(5)]

    def run(sessions=lambda: None):
        handle = open_path(path, "CartPole-v1", n=8)
        try:
            return rollout(handle, 3, actions), sessions()
        finally:
            handle.close()

    local, _ = run()
    server = server_of(parse_args(["--max-env-runners", "8"]), TEST_API_KEY)
    server.settings.release_grace = server.settings.runner_grace = 500 * MS
    with ServerThread(server), simulator_process(server, runner_limit=16), trainer(server, num_env_runners=1):
        remote, held = run(lambda: [s.num_runners for s in server.pairing.sessions.live.values()])
    assert held == [8]
    assert remote == local
