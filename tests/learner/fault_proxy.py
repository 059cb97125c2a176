"""A TCP proxy between a trainer's worker connections and the local server, that breaks the next reply by name.

The server's frames to the client are read as WebSocket frames (unmasked, after the opening handshake), so a fault
can cut a reply where the server never would: half-way through its payload, behind a header that declares more
bytes than ever come, or in place of it (a clean close frame, a dropped TCP connection, slices whose numbers cannot
be put together). Everything else passes through byte for byte, both ways.
"""

import asyncio
import contextlib
import struct
import threading

from support import MS

from localserver.constants import SLICE_SEP

# What the next data frame from the server becomes.
STALL = "stall"  # its header and half its payload, then nothing more from the server: a half-open connection
TRUNCATE = "truncate"  # its header declares more bytes than come, and nothing more comes
CLOSE = "close"  # a clean close frame (1000) from the server in its place
DROP = "drop"  # the TCP connection ends in its place, without a close frame
GARBLE = "garble"  # a slice of several whose index lies outside the message: the reply cannot be put together
FAULTS = (STALL, TRUNCATE, CLOSE, DROP, GARBLE)


def frame_bytes(opcode, payload):
    """One unmasked, final WebSocket frame, as a server writes it."""
    head = bytes([0x80 | opcode])
    size = len(payload)
    if size < 126:
        head += bytes([size])
    elif size < 1 << 16:
        head += bytes([126]) + struct.pack("!H", size)
    else:
        head += bytes([127]) + struct.pack("!Q", size)
    return head + payload


def parse_header(buf):
    """(header length, opcode, payload length) of the frame at the start of buf, or None while incomplete."""
    if len(buf) < 2:
        return None
    opcode, size, head = buf[0] & 0x0F, buf[1] & 0x7F, 2
    if size == 126:
        if len(buf) < 4:
            return None
        size, head = struct.unpack("!H", buf[2:4])[0], 4
    elif size == 127:
        if len(buf) < 10:
            return None
        size, head = struct.unpack("!Q", buf[2:10])[0], 10
    if buf[1] & 0x80:  # masked: never from a server, but counted right all the same
        head += 4
    return head, opcode, size


class FaultProxy:
    """Listens on a loopback port in a thread of its own; ``url`` reaches the server through it.

    ``arm(fault)`` breaks the next data frame the server sends on any connection; ``connections`` counts the client
    connections made so far. ``refuse_for(seconds)`` drops every connection and refuses new ones for that long, as a
    server that is down (each is reset as soon as it is accepted: the port stays open, since a child forked from this
    process holds the listening socket too, and with the port closed here the child's copy would take the connections
    into its backlog and leave them waiting unanswered, which no server that is down does), ``admit()`` ends the refusal
    at once; ``retarget(url)`` drops every connection and sends new ones to another
    server, as a server that was restarted. ``close()`` ends the thread and every socket.
    """

    def __init__(self, target_url):
        self._target = _host_port(target_url)
        self._port = 0
        self._armed = None
        self._refusing_until = 0.0
        self.connections = 0
        self.applied = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._writers = set()
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), name="fault-proxy", daemon=True)
        self._thread.start()
        if not started.wait(10_000 * MS):
            raise RuntimeError("the fault proxy did not start within 10 s")
        self.url = f"ws://127.0.0.1:{self._port}"

    def arm(self, fault):
        assert fault in FAULTS, fault
        self.applied.clear()
        self._armed = fault

    def refuse_for(self, seconds):
        """Drops every connection now; connections made until ``seconds`` have passed are reset at once."""
        self.applied.clear()
        done = threading.Event()

        def down():
            self._refusing_until = self._loop.time() + seconds
            self._drop_all()
            self.applied.set()
            done.set()

        self._loop.call_soon_threadsafe(down)
        if not done.wait(10_000 * MS):
            raise RuntimeError("the fault proxy did not close its port within 10 s")

    def admit(self):
        """Ends a refusal at once: connections made from now on reach the server again."""
        done = threading.Event()

        def up():
            self._refusing_until = 0.0
            done.set()

        self._loop.call_soon_threadsafe(up)
        if not done.wait(10_000 * MS):
            raise RuntimeError("the fault proxy did not reopen within 10 s")

    def retarget(self, target_url):
        """Drops every connection now; the connections made from now on reach ``target_url``."""
        done = threading.Event()

        def switch():
            self._target = _host_port(target_url)
            self._drop_all()
            self.applied.set()
            done.set()

        self.applied.clear()
        self._loop.call_soon_threadsafe(switch)
        if not done.wait(10_000 * MS):
            raise RuntimeError("the fault proxy did not switch within 10 s")

    def close(self):
        def stop():
            self._server.close()
            for writer in list(self._writers):
                writer.transport.abort()
            self._loop.stop()

        self._loop.call_soon_threadsafe(stop)
        self._thread.join(10_000 * MS)
        if self._thread.is_alive():
            raise RuntimeError("the fault proxy's thread did not end within 10 s")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the proxy's own thread ---------------------------------------------------------------

    async def _listen(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self._port, reuse_address=True)
        self._port = self._server.sockets[0].getsockname()[1]

    def _drop_all(self):
        for writer in list(self._writers):
            writer.transport.abort()

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._listen())
        started.set()
        try:
            self._loop.run_forever()
        finally:
            self._loop.run_until_complete(self._server.wait_closed())
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

    def _take(self):
        fault, self._armed = self._armed, None
        return fault

    async def _serve(self, client_reader, client_writer):
        if self._loop.time() < self._refusing_until:
            client_writer.transport.abort()
            return
        self.connections += 1
        self._writers.add(client_writer)
        try:
            server_reader, server_writer = await asyncio.open_connection(self._target[0], int(self._target[1]))
        except OSError:
            client_writer.transport.abort()
            return
        self._writers.add(server_writer)
        link = _Link(client_reader, client_writer, server_reader, server_writer)
        up = asyncio.create_task(self._pump_up(link))
        try:
            await self._pump_down(link)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            up.cancel()
            with contextlib.suppress(asyncio.CancelledError, OSError):
                await up
            for writer in (client_writer, server_writer):
                writer.transport.abort()
                self._writers.discard(writer)

    @staticmethod
    async def _pump_up(link):
        # The client's bytes go on to the server until a fault cuts the server off; the client's end is noted.
        with contextlib.suppress(OSError):
            while True:
                data = await link.client_reader.read(65536)
                if not data:
                    break
                if not link.server_cut:
                    link.server_writer.write(data)
            # The client's end reaches the server as TCP carries it: a client that died (a killed process) is gone
            # for the server too, which otherwise would wait on a connection nobody holds.
            if not link.server_cut:
                link.server_writer.close()
        link.client_gone.set()

    async def _pump_down(self, link):
        writer = link.client_writer
        writer.write(await link.server_reader.readuntil(b"\r\n\r\n"))  # the opening handshake's answer
        buf = b""
        while True:
            header = parse_header(buf)
            if header is None or len(buf) < header[0] + header[2]:
                data = await link.server_reader.read(65536)
                if not data:
                    with contextlib.suppress(OSError):
                        await writer.drain()
                    return
                buf += data
                continue
            head, opcode, size = header
            frame, buf = buf[: head + size], buf[head + size :]
            fault = self._take() if opcode in (0x1, 0x2) and self._armed else None
            if fault is None:
                writer.write(frame)
                continue
            self.applied.set()
            payload = frame[head:]
            if fault == GARBLE:
                writer.write(frame_bytes(opcode, self._garbled(payload)))
                continue
            if fault == STALL:
                writer.write(frame[: head + size // 2])
            elif fault == TRUNCATE:
                writer.write(self._longer(opcode, payload))
            elif fault == CLOSE:
                link.cut_server()
                writer.write(frame_bytes(0x8, struct.pack("!H", 1000) + b"closed by the fault proxy"))
            elif fault == DROP:
                return
            # Nothing more from the server reaches the client; the connection ends when the client ends it.
            await link.client_gone.wait()
            return

    @staticmethod
    def _longer(opcode, payload):
        # A header that declares 4 KiB more than the payload that follows it.
        declared = frame_bytes(opcode, payload + b"\0" * 4096)
        return declared[: len(declared) - len(payload) - 4096] + payload

    @staticmethod
    def _garbled(payload):
        sep = SLICE_SEP.encode()
        tag, _index, _total, rest = payload.split(sep, 3)
        return sep.join([tag, b"7", b"2", rest])


def _host_port(url):
    """[host, port] of a ws:// address."""
    return url.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)


class _Link:
    """One client connection and its connection to the server."""

    def __init__(self, client_reader, client_writer, server_reader, server_writer):
        self.client_reader, self.client_writer = client_reader, client_writer
        self.server_reader, self.server_writer = server_reader, server_writer
        self.client_gone = asyncio.Event()
        self.server_cut = False

    def cut_server(self):
        self.server_cut = True
        self.server_writer.transport.abort()
