"""What every test folder shares: the time unit, polling, and running code in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap
import time

# Every timing in tests is a multiple of MS; KESTRIX_TEST_TIMEOUT_FACTOR stretches it for slow machines.
MS = 0.001 * float(os.environ.get("KESTRIX_TEST_TIMEOUT_FACTOR", "1"))

# Where the tests live: child processes get it on their path, so they can import localserver.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The Stable-Baselines3 release the library side of the native paths pretends (conftest.py): the
# lowest the package admits, which the native DummyVecEnv bookkeeping was not written for.
LIBRARY_SIDE_SB3_RELEASE = "2.3.0"


def eventually(probe, timeout=10_000 * MS, interval=20 * MS):
    """Polls `probe` until it returns a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(interval)


def run_child(code, timeout=60, env=None, args=()):
    """Runs `code` (dedented) in a fresh interpreter, with `args` as its sys.argv[1:]; returns the finished process
    (returncode, stdout, stderr)."""
    full_env = {**os.environ, **(env or {})}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, full_env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=timeout,
        env=full_env,
    )


def error_chain(error):
    """An exception and everything it was caused by, outermost first (at most 20)."""
    out = []
    while error is not None and len(out) < 20:
        out.append(error)
        error = error.__cause__ or error.__context__
    return out


def error_texts(error):
    """The texts of an exception's chain, each with its full_message when it has one, as one string."""
    return " ".join(f"{e} {getattr(e, 'full_message', '')}" for e in error_chain(error))
