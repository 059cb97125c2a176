"""What the benchmarks share: the local server and simulator processes, and the CPU time of a process.

The server and every simulator run in processes of their own, as they would on other machines; the
benchmark's own process (or a child of it) is the trainer.
"""

import ctypes
import ctypes.util
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = "bench-key-not-a-secret"

# The local server with grants of the benchmark's choosing (`python -m localserver` keeps the defaults).
_SERVER = textwrap.dedent(
    """
    import asyncio, json, logging, os, sys
    from kestrix._internal.event_loops import new_event_loop
    from localserver.allocator import keep_message_buffers
    from localserver.registry import Grants
    from localserver.server import LocalServer
    from localserver.sessions import SessionSettings

    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")  # sessions, refusals; never the key
    keep_message_buffers()  # as `python -m localserver` does: the two ways of starting it measure alike

    async def main():
        settings = SessionSettings(**json.loads(sys.argv[3]))
        server = LocalServer(api_keys=[os.environ["KESTRIX_API_KEY"]], port=int(sys.argv[1]),
                             grants=Grants(**json.loads(sys.argv[2])), settings=settings)
        async with server:
            await asyncio.Event().wait()

    # The loop `python -m localserver` runs on: uvloop's where it is installed (KESTRIX_UVLOOP=0: asyncio's).
    with asyncio.Runner(loop_factory=new_event_loop) as runner:
        runner.run(main())
    """
)

# A simulator: a node in the simulator role and its Simulator, serving until it is ended.
_SIMULATOR = textwrap.dedent(
    """
    import os, sys
    from kestrix._internal.node_core import VorelNode
    from kestrix._internal.environment.simulator_session import Simulator
    VorelNode.default_ws_url = sys.argv[1]
    node = VorelNode.instance(sys.argv[2], role="join_simulator", node_option=int(sys.argv[3]), is_sim=True)
    Simulator.instance(sys.argv[2])
    print("ready", flush=True)
    sys.stdout = open(os.devnull, "w")  # the runners' progress lines are not part of the figures
    node.wait_until_complete()
    """
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_root(env):
    """`env` with the repository on PYTHONPATH (localserver, bench modules)."""
    return {**env, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, env.get("PYTHONPATH")) if p)}


def start_server(grants=None, settings=None, log=subprocess.DEVNULL, prelude=""):
    """The local server on a free loopback port; returns (process, url).

    With neither `grants` nor `settings` it is `python -m localserver` as a user starts it; otherwise a
    LocalServer with those Grants and SessionSettings fields, on the same event loop (uvloop's where it is
    installed, as `python -m localserver` chooses it). `prelude`: Python run in the server's process first.
    """
    port = free_port()
    env = with_root({**os.environ, "KESTRIX_API_KEY": KEY})
    if grants is None and settings is None and not prelude:
        cmd = [sys.executable, "-m", "localserver", "--port", str(port)]
    else:
        code = prelude + "\n" + _SERVER
        cmd = [sys.executable, "-c", code, str(port), json.dumps(grants or {}), json.dumps(settings or {})]
    proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=log, stderr=log)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"ws://127.0.0.1:{port}/ws"
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the local server did not start")


def start_simulators(url, count, runner_limit, env=None, log=subprocess.DEVNULL):
    """`count` simulator processes on `url`, each serving up to `runner_limit` env runners, all ready on return.

    `env`: extra environment variables (e.g. KESTRIX_ALLOWED_ENTRY_POINTS).
    """
    full_env = with_root({**os.environ, **(env or {}), "KESTRIX_SERVER_URL": url})
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", _SIMULATOR, url, KEY, str(runner_limit)],
            cwd=ROOT,
            env=full_env,
            stdout=subprocess.PIPE,
            stderr=log,
            text=True,
        )
        for _ in range(count)
    ]
    for proc in procs:
        lines = []  # the node's own start-up lines come first
        while not lines or lines[-1].strip() != "ready":
            lines.append(proc.stdout.readline())
            if not lines[-1]:
                stop(procs)
                raise RuntimeError(f"a simulator did not start: {''.join(lines)!r}")
    return procs


def stop(procs):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
    for proc in procs:
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _cpu_clock_reader():
    """clock_getcpuclockid of the C library, when there is one: another process's CPU clock to the nanosecond."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        return libc.clock_getcpuclockid
    except (OSError, AttributeError):
        return None


_clock_of = _cpu_clock_reader()


def cpu_seconds(pid):
    """User and system CPU time a process has used so far, all its threads; 0.0 once it is gone.

    Read from the process's CPU clock: /proc's tick counts move in 10 ms steps, too coarse for a few
    hundred round trips of well under a millisecond each. /proc is the fallback.
    """
    if _clock_of is not None:
        clock = ctypes.c_int()
        if _clock_of(pid, ctypes.byref(clock)) == 0:
            try:
                return time.clock_gettime(clock.value)
            except OSError:  # gone between the two calls
                return 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """Process ids of the living descendants of `pid` (children, their children, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def server_loop():
    """The event loop the benchmarks' server runs on, as `python -m localserver` chooses it."""
    code = (
        "from kestrix._internal.event_loops import new_event_loop as n; l = n(); print(type(l).__module__); l.close()"
    )
    out = subprocess.run([sys.executable, "-c", code], env=with_root(dict(os.environ)), capture_output=True, text=True)
    module = out.stdout.strip() or "unknown"
    return "uvloop" if module.startswith("uvloop") else f"asyncio's own ({module})"
