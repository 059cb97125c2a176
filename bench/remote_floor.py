"""The floors of a remote step on this machine: what ANY remote design costs, with no kestrix code at all.

A remote step needs at least one round trip from the process that steps the environment to another process and
back. These floors time that round trip alone, with plain blocking TCP sockets and nothing else: no WebSocket, no
codec, no server logic. Whatever a remote step costs beyond them is the design's; what they cost no design avoids.

  child      "a child plus one round trip": Stable-Baselines3's make_vec_env of CartPole-v1 in a SubprocVecEnv of
             N children, twice, interleaved in every repetition:
               plain       each environment wrapped in ``RoundTrip`` with no peer (the wrapper passes the step on)
               round trip  the same wrapper, whose step also sends a 150-byte request over TCP (TCP_NODELAY) and
                           waits, blocking, for a 300-byte reply from an echo process of its own (one process per
                           connection), which answers after a busy wait of --delay-us (default 150: the server's
                           and the simulator's time between a request and its reply)
             Figures: each child's CPU per environment step, the ratio of the two, and their difference in each
             repetition (the round trip's own CPU in the child).
             The echo's wait is spent in the echo process: it moves the child's wall time, not its CPU.

  pong       "Pong over raw round trips": N (default 8) ``ALE/Pong-v5`` environments (ale-py), three ways,
             interleaved in every repetition (the first way moves by one each repetition):
               local       SubprocVecEnv(N) of the real environments (the baseline)
               direct      SubprocVecEnv(N) whose children each hold a ``RawPong``: same observation and action
                           spaces, one round trip per step or reset to a Pong process of its own, which steps the
                           real environment and answers each 1-byte action with a 10-byte header (length, reward,
                           terminated, truncated) and the observation's raw bytes (210x160x3 uint8)
               relayed     the same children, through one single-threaded relay process: a selector, every read
                           into one buffer, sent on from there unread; the least a one-thread Python relay does
             Figures: environment steps per second, the ratio to local in the same repetition, the children's CPU
             per environment step, the Pong processes' CPU per environment step and the relay's CPU per message
             (a request and its reply are two). Skipped with one line when ale-py is not installed.

Every row is timed for --seconds after a warm-up; the tables give the median over --repeat repetitions and in
brackets the lowest and highest of a single repetition; a ratio is that of the medians, and in brackets the lowest
and highest ratio of a single repetition, each against the baseline of its own repetition. The load average is printed at the start, beside every row and at the end: read the brackets beside
it. CPU is read from each process's CPU clock before and after the timed steps.

The children's sockets carry kernel send and receive timeouts (no extra call per message), so a peer that stalls
fails the row instead of hanging the run; every process the run starts is stopped at its end, on an error or
Ctrl-C too.

    python bench/remote_floor.py [--floors child,pong] [--seconds 6] [--repeat 3] [--delay-us 150] [--envs 8]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import select
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

import gymnasium as gym
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from bench.floor import read_into  # noqa: E402
from bench.harness import cpu_seconds, stop  # noqa: E402

#: The child floor's request and reply: small messages, of the order of a remote CartPole step's own.
REQUEST = b"q" * 150
REPLY = b"r" * 300
#: CartPole's vector steps before the timing starts; Pong's (each is a few milliseconds).
WARMUP_CHILD, WARMUP_PONG = 300, 100

PONG_ID = "ALE/Pong-v5"
OBS_SHAPE = (210, 160, 3)
OBS_BYTES = 210 * 160 * 3
#: A Pong process's reply header: the observation's length, the reward, terminated, truncated. A format, not a
#: struct.Struct: the children's environments are pickled by value from this script, and a Struct does not pickle.
HEADER = "<If??"
HEADER_SIZE = struct.calcsize(HEADER)
#: The request byte that asks a Pong process for a reset; any other byte is the action of a step.
RESET = 255
#: The relay's one buffer: a reply in as few reads as the kernel hands it over.
RELAY_BUFFER = 1 << 18

#: Longest wait of a child's socket call (kernel timeouts), and of a helper process's start.
TIMEOUT = 60.0
#: A child's socket call that ran out of its kernel timeout fails with EAGAIN; it is told so instead.
STALLED = f"{{}} did not answer within {TIMEOUT:g} s"


# --- sockets -------------------------------------------------------------------------------------


def _connect(port: int) -> socket.socket:
    """A blocking loopback connection that sends each message at once (no Nagle delay).

    Its waits are bounded by the kernel (SO_RCVTIMEO, SO_SNDTIMEO): a socket timeout in Python would add a poll
    call before every read, a cost the floor must not carry.
    """
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    limit = struct.pack("ll", int(TIMEOUT), 0)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, limit)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)
    return sock


def _listener() -> socket.socket:
    return socket.create_server(("127.0.0.1", 0), backlog=64)


def _serving(sock: socket.socket) -> socket.socket:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


# --- the environments the SubprocVecEnv children hold ------------------------------------------------


class RoundTrip(gym.Wrapper):
    """Passes each step on; with a port, the step first makes one round trip to the echo process there."""

    def __init__(self, env: gym.Env, port: int | None = None) -> None:
        super().__init__(env)
        self.sock = None if port is None else _connect(port)
        self.reply = memoryview(bytearray(len(REPLY)))

    def step(self, action):
        if self.sock is not None:
            try:
                self.sock.sendall(REQUEST)
                read_into(self.sock, self.reply)
            except BlockingIOError:
                raise TimeoutError(STALLED.format("the echo process")) from None
        return self.env.step(action)

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
        super().close()


class RawPong(gym.Env):
    """Pong stepped in another process: one round trip per step or reset, on a raw socket.

    With `relayed`, `port` is the relay's, and the first byte sent names the Pong process (`index`) to reach.
    """

    observation_space = gym.spaces.Box(0, 255, OBS_SHAPE, np.uint8)
    action_space = gym.spaces.Discrete(6)

    def __init__(self, port: int, index: int, relayed: bool = False) -> None:
        self.sock = _connect(port)
        if relayed:
            self.sock.sendall(bytes([index]))
        self.buffer = bytearray(HEADER_SIZE + OBS_BYTES)
        self.view = memoryview(self.buffer)
        self.requests = [bytes([byte]) for byte in range(256)]

    def _ask(self, byte: int):
        try:
            return self._exchange(byte)
        except BlockingIOError:
            raise TimeoutError(STALLED.format("a Pong process")) from None

    def _exchange(self, byte: int):
        self.sock.sendall(self.requests[byte])
        got = self.sock.recv_into(self.view)
        while got < HEADER_SIZE:
            got += self._more(got)
        length, reward, terminated, truncated = struct.unpack_from(HEADER, self.buffer)
        if length != OBS_BYTES:
            raise ConnectionError(f"a Pong process answered with {length} observation bytes, not {OBS_BYTES}")
        while got < len(self.buffer):
            got += self._more(got)
        obs = np.frombuffer(self.buffer, np.uint8, OBS_BYTES, HEADER_SIZE).reshape(OBS_SHAPE).copy()
        return obs, reward, terminated, truncated

    def _more(self, got: int) -> int:
        more = self.sock.recv_into(self.view[got:])
        if not more:
            raise ConnectionError("a Pong process closed the connection")
        return more

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._ask(RESET)[0], {}

    def step(self, action):
        obs, reward, terminated, truncated = self._ask(int(action))
        return obs, reward, terminated, truncated, {}

    def close(self) -> None:
        self.sock.close()


def make_pong() -> gym.Env:
    import ale_py

    ale_py.ALEInterface.setLoggerMode(ale_py.LoggerMode.Error)  # no banner from every process that makes one
    gym.register_envs(ale_py)
    return gym.make(PONG_ID)


# --- the helper processes ------------------------------------------------------------------------


def _ready(listener: socket.socket) -> None:
    print(f"ready {listener.getsockname()[1]}", flush=True)


def _exit_on_term(*_) -> None:
    sys.exit(0)  # a SystemExit: the process's cleanup runs


def echo_main(delay_us: float) -> None:
    """Answers every connection in a process of its own: each 150-byte request with a 300-byte reply, after a
    busy wait of `delay_us`. Ending it ends them."""
    delay = delay_us / 1e6
    listener = _listener()
    children: list[int] = []
    signal.signal(signal.SIGTERM, _exit_on_term)
    _ready(listener)
    try:
        while True:
            sock, _ = listener.accept()
            pid = os.fork()
            if pid == 0:
                try:
                    signal.signal(signal.SIGTERM, signal.SIG_DFL)
                    listener.close()
                    _echo(_serving(sock), delay)
                finally:
                    os._exit(0)  # never the parent's cleanup
            sock.close()
            children = [child for child in children + [pid] if os.waitpid(child, os.WNOHANG)[0] == 0]
    finally:
        for child in children:
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for child in children:
            os.waitpid(child, 0)


def _echo(sock: socket.socket, delay: float) -> None:
    request = memoryview(bytearray(len(REQUEST)))
    while True:
        try:
            read_into(sock, request)
        except (ConnectionError, OSError):
            return
        if delay:
            end = time.perf_counter() + delay
            while time.perf_counter() < end:
                pass
        sock.sendall(REPLY)


def pong_main() -> None:
    """Steps one Pong environment for one connection at a time: a 1-byte action (or ``RESET``) in, a header and the
    observation's bytes out, sent from one buffer."""
    env = make_pong()
    env.reset(seed=0)
    reply = bytearray(HEADER_SIZE + OBS_BYTES)
    view = memoryview(reply)
    obs_view = np.frombuffer(reply, np.uint8, OBS_BYTES, HEADER_SIZE).reshape(OBS_SHAPE)
    request = bytearray(1)
    listener = _listener()
    _ready(listener)
    while True:
        sock, _ = listener.accept()
        with _serving(sock), contextlib.suppress(OSError):  # a peer that vanished: serve the next one
            while sock.recv_into(request):
                if request[0] == RESET:
                    obs, _ = env.reset()
                    reward, terminated, truncated = 0.0, False, False
                else:
                    obs, reward, terminated, truncated, _ = env.step(request[0])
                struct.pack_into(HEADER, reply, 0, OBS_BYTES, reward, terminated, truncated)
                obs_view[...] = obs
                sock.sendall(view)


def relay_main(pong_ports: list[int]) -> None:
    """Joins each connection to the Pong process its first byte names, then forwards both ways unread: one thread,
    one selector, every read into one buffer and sent on from there."""
    listener = _listener()
    listener.setblocking(False)
    chooser = selectors.DefaultSelector()
    chooser.register(listener, selectors.EVENT_READ)
    peer: dict[socket.socket, socket.socket] = {}
    buffer = bytearray(RELAY_BUFFER)
    view = memoryview(buffer)
    _ready(listener)
    while True:
        for key, _ in chooser.select():
            sock = key.fileobj
            if sock is listener:
                _join(listener, pong_ports, peer, chooser)
                continue
            other = peer.get(sock)
            if other is None:
                continue  # its pair was closed earlier in this round
            try:
                got = sock.recv_into(buffer)
                if got:
                    other.sendall(view[:got])
                    continue
            except OSError:
                pass
            for end in (sock, other):
                chooser.unregister(end)
                peer.pop(end, None)
                end.close()


def _join(listener, pong_ports, peer, chooser) -> None:
    """Takes one connection, and connects it to the Pong process its first byte names; one that names none, or
    whose Pong process cannot be reached, is closed and the relay serves on."""
    try:
        client, _ = listener.accept()
    except BlockingIOError:
        return
    pong = None
    try:
        client.settimeout(TIMEOUT)  # only for the first byte, read before the connection is served
        which = client.recv(1)
        if not which or which[0] >= len(pong_ports):
            raise ConnectionError(f"a relayed connection named no Pong process: {which!r}")
        pong = _serving(socket.create_connection(("127.0.0.1", pong_ports[which[0]]), timeout=TIMEOUT))
        pong.settimeout(None)
        client.settimeout(None)
    except OSError as error:
        print(f"relay: {error}", file=sys.stderr, flush=True)
        for sock in (client, pong):
            if sock is not None:
                sock.close()
        return
    peer[_serving(client)], peer[pong] = pong, client
    chooser.register(client, selectors.EVENT_READ)
    chooser.register(pong, selectors.EVENT_READ)


def _start(args: list[str], procs: list[subprocess.Popen]) -> subprocess.Popen:
    """Starts this script as a helper (`args`); it is in `procs` before anything can fail."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], stdout=subprocess.PIPE)
    procs.append(proc)
    return proc


def _port(proc: subprocess.Popen, what: str) -> int:
    """The port a helper listens on, from its ``ready PORT`` line (lines before it, a library's own, are skipped).

    Read from the pipe's descriptor, not through a buffered file: a file could hold the line already read while
    the wait for more finds nothing.
    """
    deadline = time.monotonic() + TIMEOUT
    out = b""
    while time.monotonic() < deadline:
        readable, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 4096) if readable else b""
        if not chunk:
            break
        out += chunk
        for line in out.decode(errors="replace").splitlines(keepends=True):
            if line.startswith("ready ") and line.endswith("\n"):
                return int(line.split()[1])
    raise RuntimeError(f"the {what} process did not start: {out.decode(errors='replace')[-500:]!r}")


# --- timing --------------------------------------------------------------------------------------


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def _close(venv) -> None:
    """Closes a SubprocVecEnv; a child that is stuck or already gone (Ctrl-C reaches them too) is ended."""
    try:
        venv.close()
    except (EOFError, OSError):
        pass
    for proc in venv.processes:
        if proc.is_alive():
            proc.terminate()
        proc.join(10)


def time_steps(venv, n: int, warmup: int, seconds: float, others: dict[str, list[int]]) -> dict:
    """Steps `venv` (`n` environments, action 0 throughout) for `warmup` vector steps, then for `seconds`.

    Returns the environment steps per second, and the CPU seconds per environment step of its children and of each
    group of `others` (named process ids).
    """
    actions = np.zeros(n, dtype=np.int64)
    venv.reset()
    for _ in range(warmup):
        venv.step(actions)
    groups = {"children": [proc.pid for proc in venv.processes], **others}
    before = {name: sum(cpu_seconds(pid) for pid in pids) for name, pids in groups.items()}
    start = time.perf_counter()
    end = start + seconds
    steps = 0
    while time.perf_counter() < end:
        venv.step(actions)
        steps += 1
    wall = time.perf_counter() - start
    after = {name: sum(cpu_seconds(pid) for pid in pids) for name, pids in groups.items()}
    result = {"rate": steps * n / wall, "steps": steps * n}
    result.update({name: (after[name] - before[name]) / (steps * n) for name in groups})
    return result


def ratio_text(ours: list[float], bases: list[float]) -> str:
    """The ratio of the medians and, in brackets, the lowest and highest ratio of a single repetition (each against
    the baseline of its own repetition)."""
    each = [a / b for a, b in zip(ours, bases)]
    return f"{statistics.median(ours) / statistics.median(bases):.2f}x [{min(each):.2f}-{max(each):.2f}]"


def spread(values: list[float], scale: float = 1.0, form: str = "{:.0f}") -> str:
    """The median of `values` and, in brackets, the lowest and highest."""
    median, low, high = (scale * v for v in (statistics.median(values), min(values), max(values)))
    return f"{form.format(median)} [{form.format(low)}-{form.format(high)}]"


# --- the floors ----------------------------------------------------------------------------------


def floor_child(args) -> None:
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import SubprocVecEnv

    n = args.envs
    print(
        f"== child: CartPole-v1, SubprocVecEnv({n}), plain against one {len(REQUEST)}/{len(REPLY)}-byte round trip "
        f"per step (echo delay {args.delay_us:g} us); {args.seconds:g} s a row, {args.repeat} repetitions",
        flush=True,
    )
    procs: list[subprocess.Popen] = []
    rows: dict[str, list[dict]] = {"plain": [], "round trip": []}
    try:
        port = _port(_start(["--echo", "--delay-us", str(args.delay_us)], procs), "echo")
        for rep in range(args.repeat):
            ways = list(rows)[rep % 2 :] + list(rows)[: rep % 2]
            for way in ways:
                venv = make_vec_env(
                    "CartPole-v1",
                    n_envs=n,
                    seed=0,
                    vec_env_cls=SubprocVecEnv,
                    wrapper_class=RoundTrip,
                    wrapper_kwargs={"port": port if way == "round trip" else None},
                )
                try:
                    row = time_steps(venv, n, WARMUP_CHILD, args.seconds, {})
                finally:
                    _close(venv)
                rows[way].append(row)
                print(
                    f"  rep {rep + 1} {way:10s}  env steps/s {row['rate']:8.0f}  "
                    f"child CPU/step {row['children'] * 1e6:6.1f} us  load {load()}",
                    flush=True,
                )
    finally:
        stop(procs)
    print(f"  medians of {args.repeat} [lowest-highest]; the ratio of the medians [of a single repetition]")
    for way, done in rows.items():
        print(
            f"  {way:10s}  env steps/s {spread([r['rate'] for r in done]):>20s}  "
            f"child CPU/step {spread([r['children'] for r in done], 1e6, '{:.1f}'):>20s} us"
        )
    ratio = ratio_text(*([r["children"] for r in rows[way]] for way in ("round trip", "plain")))
    added = [(a["children"] - b["children"]) for a, b in zip(rows["round trip"], rows["plain"])]
    print(
        f"  child CPU per step, round trip / plain: {ratio}; the round trip's own: {spread(added, 1e6, '{:.1f}')} us"
        f"   load {load()}",
        flush=True,
    )


def floor_pong(args) -> None:
    from stable_baselines3.common.vec_env import SubprocVecEnv

    try:
        import ale_py  # noqa: F401  (only whether it imports: the Pong environments import it where they are made)
    except ImportError as error:
        print(f"== pong: skipped, ale-py does not import ({error}; pip install -r bench/requirements.txt)", flush=True)
        return
    n = args.envs
    if n > RESET:
        raise SystemExit(f"--envs: the relay names a Pong process in one byte, at most {RESET}")
    print(
        f"== pong: {PONG_ID}, SubprocVecEnv({n}) local, and over raw round trips to {n} Pong processes, direct and "
        f"relayed; {args.seconds:g} s a row, {args.repeat} repetitions",
        flush=True,
    )
    procs: list[subprocess.Popen] = []
    names = ("local", "direct", "relayed")
    rows: dict[str, list[dict]] = {way: [] for way in names}
    try:
        pongs = [_start(["--pong"], procs) for _ in range(n)]
        ports = [_port(proc, "Pong") for proc in pongs]
        relay = _start(["--relay", ",".join(map(str, ports))], procs)
        relay_port = _port(relay, "relay")
        pong_pids = [proc.pid for proc in pongs]
        makers = {
            "local": lambda: [make_pong] * n,
            "direct": lambda: [lambda i=i: RawPong(ports[i], i) for i in range(n)],
            "relayed": lambda: [lambda i=i: RawPong(relay_port, i, relayed=True) for i in range(n)],
        }
        for rep in range(args.repeat):
            for way in names[rep % 3 :] + names[: rep % 3]:
                others = {} if way == "local" else {"pong": pong_pids}
                if way == "relayed":
                    others["relay"] = [relay.pid]
                venv = SubprocVecEnv(makers[way]())
                try:
                    row = time_steps(venv, n, WARMUP_PONG, args.seconds, others)
                finally:
                    _close(venv)
                rows[way].append(row)
                extra = f"  pong CPU/step {row['pong'] * 1e6:5.0f} us" if "pong" in row else ""
                if "relay" in row:
                    extra += f"  relay CPU/msg {row['relay'] / 2 * 1e6:4.1f} us"
                print(
                    f"  rep {rep + 1} {way:8s}  env steps/s {row['rate']:6.0f}  "
                    f"child CPU/step {row['children'] * 1e6:5.0f} us{extra}  load {load()}",
                    flush=True,
                )
    finally:
        stop(procs)
    print(f"  medians of {args.repeat} [lowest-highest]; x local: ratio of the medians [of a single repetition]")
    for way, done in rows.items():
        local = [r["rate"] for r in rows["local"]]
        ratio = ratio_text([r["rate"] for r in done], local) if way != "local" else "(baseline)"
        line = (
            f"  {way:8s}  env steps/s {spread([r['rate'] for r in done]):>16s}  x local {ratio:>18s}  "
            f"child CPU/step {spread([r['children'] for r in done], 1e6):>15s} us"
        )
        if way != "local":
            line += f"  pong CPU/step {spread([r['pong'] for r in done], 1e6):>15s} us"
        if way == "relayed":
            line += f"  relay CPU/msg {spread([r['relay'] / 2 for r in done], 1e6, '{:.1f}')} us"
        print(line)
    print(f"  load {load()}", flush=True)


FLOORS = {"child": floor_child, "pong": floor_pong}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--floors", default="child,pong", help="which floors, comma-separated: child, pong")
    ap.add_argument("--seconds", type=float, default=6.0, help="timed seconds of each row")
    ap.add_argument("--repeat", type=int, default=3, help="repetitions, the rows interleaved in each (medians)")
    ap.add_argument("--delay-us", type=float, default=150.0, help="the echo's busy wait before each reply")
    ap.add_argument("--envs", type=int, default=8, help="environments (SubprocVecEnv children) of each row")
    ap.add_argument("--echo", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--pong", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--relay", help=argparse.SUPPRESS)
    args = ap.parse_args()
    try:
        if args.echo:
            echo_main(args.delay_us)
            return
        if args.pong:
            pong_main()
            return
        if args.relay is not None:
            relay_main([int(port) for port in args.relay.split(",")])
            return
    except KeyboardInterrupt:
        return  # Ctrl-C reaches the helpers too; the benchmark's process stops them
    floors = [name.strip() for name in args.floors.split(",") if name.strip()]
    unknown = [name for name in floors if name not in FLOORS]
    if unknown or args.repeat < 1 or args.envs < 1 or args.seconds <= 0:
        ap.error(f"unknown floors {unknown}" if unknown else "--repeat, --envs and --seconds must be positive")
    print(f"remote floors on {os.cpu_count()} CPUs; load {load()}", flush=True)
    try:
        for name in floors:
            FLOORS[name](args)
    except KeyboardInterrupt:
        # Each floor's own cleanup has run: the processes it started are stopped.
        sys.exit("interrupted; every process the run started is stopped")


if __name__ == "__main__":
    main()
