"""Tests of ``python -m localserver``: foreground run with the key from the environment."""

import asyncio
import os
import signal
import subprocess
import sys
from pathlib import Path

import localserver
from localserver import constants as C
from localserver.testing import dial, recv_json
from support import MS, child_process

ROOT = Path(localserver.__file__).resolve().parents[1]
KEY = "cli-test-key-not-a-secret"


def start(env_extra, *args):
    """``python -m localserver`` in a child that is killed when the test leaves, whatever its outcome."""
    env = {k: v for k, v in os.environ.items() if k != "KESTRIX_API_KEY"} | env_extra
    return child_process([sys.executable, "-m", "localserver", "--port", "0", *args], cwd=ROOT, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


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
