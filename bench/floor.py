"""What the transport alone costs on this machine: bare chains of the relay's shape, no kestrix code.

Three chains, each timed from a client in the benchmark's own process:

  two hops   client -> relay server process -> echo client process -> back through the relay: the shape of
             a remote step (trainer -> coordination server -> simulator -> server -> trainer). The relay
             forwards every message unchanged; the echo client answers each request with the reply it was
             given (a text the size of the environment's step reply), so the same bytes travel as in a step.
  one hop    client -> the same server process, which sends every message straight back: the shape of the
             coordination server's echo of a connection that belongs to no session.

  raw TCP    the two hops again with plain TCP sockets and blocking calls, no WebSocket and no event loop:
             each message is an 8-byte length and the same bytes. The relay reads every message into one
             buffer of its size, kept from message to message, and writes it on from there; the echo
             process reads each request the same way and writes the reply it was given. This is the
             floor of a message's bytes on loopback: two copies into and out of each process, nothing else.

The websockets chains use websockets' asyncio client and server without compression, as the package's
client and the local server speak (no permessage-deflate). ``Floor`` and ``RawFloor`` start their
processes once and time any number of message shapes through them; ``local_echo`` times the same bare
websockets client against the local server's own echo.

    python bench/floor.py [--request 300] [--reply 600] [--steps 2000]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from bench.harness import KEY, cpu_seconds, free_port, stop  # noqa: E402

#: First message of a connection to the relay: which end of the chain it is.
CLIENT, ECHO_CLIENT, ECHO_ME = "client", "echo-client", "echo-me"
#: A message starting with this tells the echo client what to answer from now on (the rest of the text);
#: it answers with ``SET_DONE``.
SET_REPLY, SET_DONE = "\x00reply:", "\x00set"
#: No compression and no size cap: the package's client and the local server negotiate no extension.
#: No keepalive pings: the client's loop runs only while it times, so between two timings nobody would
#: answer a ping and the relay would close the connection.
WS_OPTIONS = {"compression": None, "max_size": None, "ping_interval": None}
#: The raw chains' message header: the length of the bytes that follow.
LENGTH = struct.Struct("<Q")
#: First byte a raw connection sends to the raw relay: which end of the chain it is.
RAW_CLIENT, RAW_ECHO = b"c", b"e"
#: Longest wait of the benchmark's own raw socket calls: a chain that stalls fails instead of hanging the run.
RAW_TIMEOUT = 60.0


# --- the processes -------------------------------------------------------------------------------


async def relay_main(port: int) -> None:
    """The relay server: forwards between the client and the echo client, echoes ``ECHO_ME`` connections."""
    from websockets.asyncio.server import serve

    ends: dict[str, object] = {}

    async def handler(ws):
        role = await ws.recv()
        if role == ECHO_ME:
            async for message in ws:
                await ws.send(message)
            return
        ends[role] = ws
        other = ECHO_CLIENT if role == CLIENT else CLIENT
        async for message in ws:
            await ends[other].send(message)

    async with serve(handler, "127.0.0.1", port, **WS_OPTIONS):
        print("ready", flush=True)
        await asyncio.Future()


async def echo_client_main(port: int) -> None:
    """The far end: answers every request with the reply text it was last given (the request itself before that)."""
    from websockets.asyncio.client import connect

    async with connect(f"ws://127.0.0.1:{port}", **WS_OPTIONS) as ws:
        await ws.send(ECHO_CLIENT)
        print("ready", flush=True)
        reply = None
        async for message in ws:
            if message.startswith(SET_REPLY):
                reply = message[len(SET_REPLY) :]
                await ws.send(SET_DONE)
            else:
                await ws.send(message if reply is None else reply)


def read_into(sock: socket.socket, view: memoryview) -> None:
    """Fills `view` from `sock`; the peer hanging up first is an error."""
    while view:
        got = sock.recv_into(view)
        if not got:
            raise ConnectionError("the peer closed the raw chain")
        view = view[got:]


class _Messages:
    """One raw connection's incoming messages, each read into one buffer that is kept and grown as needed."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = bytearray(1 << 16)

    def read(self) -> memoryview:
        """The next message, header included, as a view on the buffer (valid until the next read)."""
        view = memoryview(self.buffer)
        read_into(self.sock, view[: LENGTH.size])
        end = LENGTH.size + LENGTH.unpack_from(self.buffer)[0]
        if end > len(self.buffer):
            view.release()
            self.buffer.extend(bytes(end - len(self.buffer)))
            view = memoryview(self.buffer)
        read_into(self.sock, view[LENGTH.size : end])
        return view[:end]


def _raw_socket(sock: socket.socket, timeout: float | None) -> socket.socket:
    """`sock` sending each message at once (no Nagle delay), its calls bounded by `timeout` (None: the relay
    and the echo process wait between two timings for as long as the benchmark runs other rows)."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(timeout)
    return sock


def _raw_message(payload: bytes) -> bytes:
    return LENGTH.pack(len(payload)) + payload


def raw_relay_main(port: int) -> None:
    """The raw relay: takes the client's and the echo's connections, then forwards each way on a thread of its own."""
    with socket.create_server(("127.0.0.1", port)) as listener:
        print("ready", flush=True)
        ends = {}
        while len(ends) < 2:
            sock, _ = listener.accept()
            sock = _raw_socket(sock, None)
            role = sock.recv(1)
            ends[role] = sock

    def forward(source: socket.socket, target: socket.socket) -> None:
        messages = _Messages(source)
        try:
            while True:
                with messages.read() as message:
                    target.sendall(message)
        except (ConnectionError, OSError):
            target.close()  # the chain is over: the other direction's read ends with it

    others = [threading.Thread(target=forward, args=(ends[RAW_ECHO], ends[RAW_CLIENT]), daemon=True)]
    others[0].start()
    forward(ends[RAW_CLIENT], ends[RAW_ECHO])
    others[0].join(RAW_TIMEOUT)


def raw_echo_main(port: int) -> None:
    """The raw far end: answers every request with the reply it was last given (``SET_REPLY`` + reply)."""
    marker = SET_REPLY.encode()
    sock = _raw_socket(socket.create_connection(("127.0.0.1", port)), None)
    sock.sendall(RAW_ECHO)
    print("ready", flush=True)
    messages = _Messages(sock)
    reply = None
    try:
        while True:
            with messages.read() as message:
                if message[LENGTH.size : LENGTH.size + len(marker)] == marker:
                    reply = _raw_message(bytes(message[LENGTH.size + len(marker) :]))
                    sock.sendall(_raw_message(SET_DONE.encode()))
                else:
                    sock.sendall(message if reply is None else reply)
    except (ConnectionError, OSError):
        pass
    finally:
        sock.close()


def _start(role: str, port: int) -> subprocess.Popen:
    proc = subprocess.Popen([sys.executable, __file__, f"--{role}", str(port)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        stop([proc])
        raise RuntimeError(f"the floor's {role} process did not start: {line!r}")
    return proc


# --- the client ----------------------------------------------------------------------------------


class Timing:
    """Wall and CPU seconds per round trip: this process, and each named process."""

    def __init__(self, wall: float, cpu: dict[str, float]) -> None:
        self.wall, self.cpu = wall, cpu

    def cpu_text(self) -> str:
        return ", ".join(f"{name} {seconds * 1e6:.0f}" for name, seconds in self.cpu.items())


async def _round_trips(ws, message: str, steps: int, pids: dict[str, int]) -> Timing:
    for _ in range(max(3, steps // 10)):
        await ws.send(message)
        await ws.recv()
    before = [time.process_time()] + [cpu_seconds(pid) for pid in pids.values()]
    start = time.perf_counter()
    for _ in range(steps):
        await ws.send(message)
        await ws.recv()
    wall = (time.perf_counter() - start) / steps
    after = [time.process_time()] + [cpu_seconds(pid) for pid in pids.values()]
    used = [(b - a) / steps for a, b in zip(before, after)]
    return Timing(wall, dict(zip(["client", *pids], used)))


class Floor:
    """The relay and echo client processes, and this process's connections to them, on a loop of its own."""

    def __init__(self) -> None:
        self.port = free_port()
        self.procs: list[subprocess.Popen] = []
        self.runner = asyncio.Runner()
        self.chain = self.echo = None
        try:
            self.relay = _start("relay", self.port)
            self.procs.append(self.relay)
            self.runner.run(self._connect())
        except BaseException:
            self.close()
            raise

    async def _connect(self) -> None:
        from websockets.asyncio.client import connect

        url = f"ws://127.0.0.1:{self.port}"
        self.chain = await connect(url, **WS_OPTIONS)
        await self.chain.send(CLIENT)
        self.echo_client = _start("echo_client", self.port)  # after the client: its first message finds it
        self.procs.append(self.echo_client)
        self.echo = await connect(url, **WS_OPTIONS)
        await self.echo.send(ECHO_ME)

    def two_hops(self, request: str, reply: str, steps: int) -> Timing:
        """``request`` out through the relay, ``reply`` back from the echo client, ``steps`` times."""
        return self.runner.run(self._two_hops(request, reply, steps))

    async def _two_hops(self, request: str, reply: str, steps: int) -> Timing:
        await self.chain.send(SET_REPLY + reply)
        if await self.chain.recv() != SET_DONE:
            raise RuntimeError("the floor's echo client did not take its reply")
        return await _round_trips(
            self.chain, request, steps, {"relay": self.relay.pid, "echo client": self.echo_client.pid}
        )

    def one_hop(self, message: str, steps: int) -> Timing:
        """``message`` to the server process and straight back, ``steps`` times."""
        return self.runner.run(_round_trips(self.echo, message, steps, {"server": self.relay.pid}))

    def close(self) -> None:
        async def hang_up():
            for ws in (self.chain, self.echo):
                if ws is not None:
                    await ws.close()

        try:
            self.runner.run(hang_up())
        finally:
            self.runner.close()
            stop(self.procs)


class RawFloor:
    """The raw TCP chain: its relay and echo processes and this process's connection, all blocking sockets."""

    def __init__(self) -> None:
        self.port = free_port()
        self.procs: list[subprocess.Popen] = []
        self.sock = None
        try:
            self.relay = _start("raw_relay", self.port)
            self.procs.append(self.relay)
            self.sock = _raw_socket(
                socket.create_connection(("127.0.0.1", self.port), timeout=RAW_TIMEOUT), RAW_TIMEOUT
            )
            self.sock.sendall(RAW_CLIENT)
            self.echo = _start("raw_echo", self.port)
            self.procs.append(self.echo)
            self.messages = _Messages(self.sock)
        except BaseException:
            self.close()
            raise

    def two_hops(self, request: str, reply: str, steps: int) -> Timing:
        """``request`` out through the relay, ``reply`` back from the echo process, ``steps`` times.

        Both travel as the bytes a WebSocket text frame of them carries (UTF-8); this end reads each
        reply into its kept buffer and leaves it as bytes.
        """
        self.sock.sendall(_raw_message(SET_REPLY.encode() + reply.encode()))
        with self.messages.read() as done:
            if bytes(done[LENGTH.size :]) != SET_DONE.encode():
                raise RuntimeError("the raw floor's echo did not take its reply")
        message = _raw_message(request.encode())

        def round_trip():
            self.sock.sendall(message)
            self.messages.read().release()

        for _ in range(max(3, steps // 10)):
            round_trip()
        pids = {"relay": self.relay.pid, "echo": self.echo.pid}
        before = [time.process_time()] + [cpu_seconds(pid) for pid in pids.values()]
        start = time.perf_counter()
        for _ in range(steps):
            round_trip()
        wall = (time.perf_counter() - start) / steps
        after = [time.process_time()] + [cpu_seconds(pid) for pid in pids.values()]
        return Timing(wall, dict(zip(["client", *pids], [(b - a) / steps for a, b in zip(before, after)])))

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
        stop(self.procs)


def local_echo(url: str, server_pid: int, message: str, steps: int) -> Timing:
    """The same bare client against the local coordination server's echo (a connection in no session).

    ``message`` must be a relay slice frame (``tag|0|1|ref|packed``): the server echoes it as it came.
    """
    from websockets.asyncio.client import connect

    async def run() -> Timing:
        headers = {"X-Kestrix-Key": KEY, "X-Kestrix-Role": "worker_relay", "X-Kestrix-Client": "unspecified"}
        async with connect(url, additional_headers=headers, **WS_OPTIONS) as ws:
            first = await ws.recv()  # the server's first reply: accept
            if '"accept"' not in first:
                raise RuntimeError(f"the local server did not accept the floor's client: {first[:200]!r}")
            return await _round_trips(ws, message, steps, {"server": server_pid})

    with asyncio.Runner() as runner:
        return runner.run(run())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--request", type=int, default=300, help="characters of the request")
    ap.add_argument("--reply", type=int, default=600, help="characters of the reply")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--relay", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--echo_client", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--raw_relay", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--raw_echo", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.raw_relay is not None:
        raw_relay_main(args.raw_relay)
        return
    if args.raw_echo is not None:
        raw_echo_main(args.raw_echo)
        return
    if args.relay is not None:
        asyncio.run(relay_main(args.relay))
        return
    if args.echo_client is not None:
        asyncio.run(echo_client_main(args.echo_client))
        return
    floor = Floor()
    try:
        two = floor.two_hops("q" * args.request, "r" * args.reply, args.steps)
        print(f"two hops ({args.request} out, {args.reply} back): {two.wall * 1e6:.0f} us; CPU us {two.cpu_text()}")
        one = floor.one_hop("q" * args.request, args.steps)
        print(f"one hop ({args.request} each way): {one.wall * 1e6:.0f} us; CPU us {one.cpu_text()}")
    finally:
        floor.close()
    raw = RawFloor()
    try:
        two = raw.two_hops("q" * args.request, "r" * args.reply, args.steps)
        print(
            f"raw TCP two hops ({args.request} out, {args.reply} back): {two.wall * 1e6:.0f} us; "
            f"CPU us {two.cpu_text()}"
        )
    finally:
        raw.close()


if __name__ == "__main__":
    main()
