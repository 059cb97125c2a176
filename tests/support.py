"""What every test folder shares: the time unit, polling, and running code in a fresh interpreter."""

import asyncio
import contextlib
import inspect
import os
import signal
import subprocess
import sys
import textwrap
import time

# Every timing in tests is a multiple of MS; KESTRIX_TEST_TIMEOUT_FACTOR stretches it for slow machines.
MS = 0.001 * float(os.environ.get("KESTRIX_TEST_TIMEOUT_FACTOR", "1"))

# `./dev test` says where each test process of a pass was when the pass outlived its bound: each keeps the test it runs,
# or the one it ran last, in a file of its own in the folder this setting names (tests/conftest.py).
RUNNING_FOLDER_VAR = "KESTRIX_TEST_RUNNING"

# Where the tests live: child processes get it on their path, so they can import localserver.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The Stable-Baselines3 release the library side of the native paths pretends (conftest.py): the
# lowest the package admits, which the native DummyVecEnv bookkeeping was not written for.
LIBRARY_SIDE_SB3_RELEASE = "2.3.0"


def _source_of(probe):
    """The probe's source line (a lambda's text), or its name: what a wait that ran out waited for."""
    try:
        return inspect.getsource(probe).strip()
    except (OSError, TypeError):
        return getattr(probe, "__qualname__", repr(probe))


def _polls(probe, timeout):
    """The polls of `eventually`: yields while `probe` returns a false value, and returns the first true one; past
    `timeout` seconds, fails naming the probe."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"condition not reached within {timeout:.0f} s: {_source_of(probe)}")
        yield


def eventually(probe, timeout=10_000 * MS, interval=20 * MS):
    """Polls `probe` until it returns a true value, and returns that value."""
    polls = _polls(probe, timeout)
    try:
        while True:
            next(polls)
            time.sleep(interval)
    except StopIteration as done:
        return done.value


def drop_callbacks_posted_since(loop, before):
    """Takes the callbacks posted to `loop` since `before` (a list of its queue then) out of its queue without running
    them, as a loop that stops and closes first drops what it never ran; returns how many. Call it on the loop's own
    thread, or while nothing runs the loop."""
    posted = [h for h in loop._ready if all(h is not b for b in before)]
    for handle in posted:
        loop._ready.remove(handle)
    return len(posted)


async def async_eventually(probe, timeout=10_000 * MS, interval=10 * MS):
    """`eventually` inside a coroutine: polls `probe` between sleeps of the running loop until it returns a true value,
    and returns that value."""
    polls = _polls(probe, timeout)
    try:
        while True:
            next(polls)
            await asyncio.sleep(interval)
    except StopIteration as done:
        return done.value


# Python source a test's long-lived child (a simulator) runs first: the child ends once the test process that started
# it has gone, as when a worker is killed past its time limit or crashes, where no `finally` of the test runs. A
# simulator left behind reconnects for ever, and joins whichever later test's server listens on its port.
ENDS_WITH_THE_TEST = """
import os as _os, threading as _threading, time as _time
def _end_with_the_test(test_process=_os.getppid()):  # the process that started this one
    while _os.getppid() == test_process:
        _time.sleep(0.5)
    _os._exit(1)
_threading.Thread(target=_end_with_the_test, name="ends-with-the-test", daemon=True).start()
"""

# Execs the command that follows it with SIGINT's default disposition. An ignored SIGINT is inherited across exec
# (a suite started by nohup, as a background job of a script, or by some CI runners ignores it): a Python child would
# then never see its Ctrl-C. A handler is not inherited, so from the default a Python child installs its own.
_SIGINT_DEFAULT = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])"
)
# How long the teardown waits for a killed child to be gone.
_REAP_TIMEOUT = 30_000 * MS


@contextlib.contextmanager
def child_process(args, *, group=False, **popen):
    """``subprocess.Popen(args, **popen)`` with SIGINT's default handling in the child, whatever this process's own,
    so a test can interrupt it as Ctrl-C would. On leaving, whatever the outcome, the child is killed (``group``: it is
    started in a session of its own, and its whole process group is killed, for a child that starts others) and
    reaped, and its pipes are closed."""
    proc = subprocess.Popen([sys.executable, "-S", "-c", _SIGINT_DEFAULT, *args], start_new_session=group, **popen)
    try:
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            if group:
                os.killpg(proc.pid, signal.SIGKILL)  # the child leads its own group: also those it started there
            elif proc.poll() is None:
                proc.kill()
        proc.wait(timeout=_REAP_TIMEOUT)
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()


def python_env(env=None):
    """This process's environment with ``env`` added, and the tests' root first on PYTHONPATH."""
    full_env = {**os.environ, **(env or {})}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, full_env.get("PYTHONPATH")) if p)
    return full_env


def run_child(code, timeout=60_000 * MS, env=None, args=()):
    """Runs `code` (dedented) in a fresh interpreter (a ``child_process``), with `args` as its sys.argv[1:]; returns
    the finished process (returncode, stdout, stderr). Past `timeout` it is killed and TimeoutExpired raised. The code
    finds the suite's time unit as MS, for its own bounds."""
    argv = [sys.executable, "-c", f"MS = {MS!r}\n" + textwrap.dedent(code), *args]
    with child_process(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env(env)) as proc:
        out, err = proc.communicate(timeout=timeout)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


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


@contextlib.contextmanager
def python_sigint():
    """Python's own Ctrl-C handling (KeyboardInterrupt) in this process for the block, whatever this process inherited
    (an ignored SIGINT stays ignored: Python installs its handler only over the default); put back on leaving."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
