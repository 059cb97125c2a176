"""The frames a relay connection writes, read byte for byte by a bare WebSocket server on loopback.

send_relay writes a slice as one masked frame straight to the connection's transport while the
connection is plainly open, and leaves every other case to the websockets library. That fast path
(and its reader of the server's frames) is taken only while its setting leaves it on and only on the
websockets releases it was written for; the other tests hold whichever path the run's setting picks.
"""

import asyncio
import base64
import hashlib
import os
import struct
import types

import numpy as np
import pytest
import websockets
from transport_kit import MS
from websockets.exceptions import ConnectionClosedError, ConnectionClosedOK

from kestrix._internal import codec, relay_link
from kestrix._internal.relay_link import VorelRelay
from kestrix._internal.transport import Communicator, ConnectionPolicy
from localserver.pytest_plugin import TEST_API_KEY

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class RawServer:
    """Accepts one WebSocket client, answers its handshake, then only collects the bytes it sends."""

    def __init__(self):
        self.data = bytearray()
        self.reading = asyncio.Event()
        self.reading.set()
        self.got = asyncio.Event()
        self.writers = []

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = f"ws://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        for writer in self.writers:
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass
        await self.server.wait_closed()

    async def write(self, data, *, piecewise=False):
        """Write bytes to the client, one byte at a time with `piecewise` (frames cut anywhere)."""
        writer = self.writers[0]
        for piece in [data[i : i + 1] for i in range(len(data))] if piecewise else [data]:
            writer.write(piece)
            await writer.drain()
            if piecewise:
                await asyncio.sleep(0)

    async def _serve(self, reader, writer):
        self.writers.append(writer)
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(
            line.split(b":", 1)[1].strip()
            for line in head.split(b"\r\n")
            if line.lower().startswith(b"sec-websocket-key:")
        )
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        writer.write(
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"
        )
        while True:
            await self.reading.wait()
            chunk = await reader.read(1 << 20)
            if not chunk:
                break
            self.data += chunk
            self.got.set()

    def frames(self):
        """(first header byte, mask, unmasked payload) of every complete frame read so far."""
        out, data, i = [], bytes(self.data), 0
        while i + 2 <= len(data):
            first, second = data[i], data[i + 1]
            assert second & 0x80, "a client frame must be masked"
            length, i = second & 0x7F, i + 2
            if length == 126:
                (length,), i = struct.unpack_from("!H", data, i), i + 2
            elif length == 127:
                (length,), i = struct.unpack_from("!Q", data, i), i + 8
            if i + 4 + length > len(data):
                break
            mask, payload = data[i : i + 4], data[i + 4 : i + 4 + length]
            i += 4 + length
            unmasked = (
                bytes(b ^ mask[k % 4] for k, b in enumerate(payload))
                if length < 4096
                else bytes(
                    (np.frombuffer(payload, np.uint8) ^ np.resize(np.frombuffer(mask, np.uint8), length)).tobytes()
                )
            )
            out.append((first, mask, unmasked))
        return out


async def relay_on(url):
    conn = VorelRelay(TEST_API_KEY)
    conn.ws = await websockets.connect(url, compression=None)
    return conn


def server_frame(opcode, payload, *, fin=True):
    """An unmasked frame as a server writes it."""
    n = len(payload)
    head = (
        struct.pack("!BB", (0x80 if fin else 0) | opcode, n)
        if n < 126
        else (
            struct.pack("!BBH", (0x80 if fin else 0) | opcode, 126, n)
            if n < 65536
            else struct.pack("!BBQ", (0x80 if fin else 0) | opcode, 127, n)
        )
    )
    return head + payload


def packed(n):
    return codec.pack_request({"n": n}).encode()


def frame_bytes(slices):
    """Bytes on the wire of these slices as masked frames."""
    return sum((2 if len(s) < 126 else 4 if len(s) < 65536 else 10) + 4 + len(s) for s in slices)


async def collect(server, size):
    while len(server.data) < size:
        server.got.clear()
        await asyncio.wait_for(server.got.wait(), 10)


async def until_sent(server, first_byte):
    """Waits until the client has sent a frame whose first byte is `first_byte`."""
    while not any(first == first_byte for first, _, _ in server.frames()):
        server.got.clear()
        await asyncio.wait_for(server.got.wait(), 5)


def expected_slices(message):
    ref, tag = str(message.get("ref", "0")), str(message.get("tag", "msg"))
    return [s.encode() if isinstance(s, str) else s for s in codec.slice_data(codec.pack_request(message), ref, tag)]


@pytest.mark.parametrize("size", [0, 40, 100, 60_000, 200_000], ids=["empty", "short", "125+", "16-bit", "64-bit"])
def test_slices_are_written_as_single_masked_frames(size):
    """Every slice is one complete text frame, masked with a mask of its own, and unmasks to the slice text."""
    message = {"blob": base64.b64encode(os.urandom(size)).decode()[:size], "ref": 3}

    async def main():
        async with RawServer() as server:
            conn = await relay_on(server.url)
            try:
                for _ in range(3):
                    await conn.send_relay(dict(message))
                await collect(server, 3 * frame_bytes(expected_slices(message)))
                return server.frames()
            finally:
                conn.ws.transport.abort()

    frames = asyncio.run(main())
    assert [p for _, _, p in frames] == expected_slices(message) * 3
    assert {first for first, _, _ in frames} == {0x81}  # FIN, no reserved bit, text
    masks = [m for _, m, _ in frames]
    assert len(set(masks)) == len(masks)


def test_paused_writes_wait_for_the_reader():
    """While the peer reads nothing the send waits (the library's flow control), then completes whole."""
    message = {"blob": np.random.default_rng(1).integers(0, 255, size=24 * 2**20, dtype=np.uint8)}

    async def main():
        async with RawServer() as server:
            conn = await relay_on(server.url)
            try:
                server.reading.clear()
                sending = asyncio.ensure_future(conn.send_relay(dict(message)))
                await asyncio.sleep(300 * MS)
                waited = not sending.done()
                server.reading.set()
                await asyncio.wait_for(sending, 30)
                await collect(server, frame_bytes(expected_slices(message)))
                return waited, server.frames()
            finally:
                conn.ws.transport.abort()

    waited, frames = asyncio.run(main())
    assert waited
    assert [p for _, _, p in frames] == expected_slices(message)


def test_send_on_a_closed_connection_is_the_library_error(local_server):
    """Once the WebSocket is closed, send_relay raises the library's ConnectionClosedOK."""

    async def main():
        conn = VorelRelay(TEST_API_KEY)
        await conn.dial(local_server.url, role="runner_relay")
        await conn.ws.close()
        with pytest.raises(ConnectionClosedOK):
            await conn.send_relay({"n": 1})

    asyncio.run(main())


@pytest.mark.parametrize("where", ["class", "instance"])
def test_communicator_honours_a_replaced_relay_method(local_server, monkeypatch, where):
    """A send_relay or receive_relay put in place of VorelRelay's own, on the class or on the connection itself, is
    what the Communicator calls."""
    calls = []
    original_send, original_receive = VorelRelay.send_relay, VorelRelay.receive_relay

    async def send_relay(self, data):
        calls.append("send")
        await original_send(self, data)

    async def receive_relay(self):
        calls.append("receive")
        return await original_receive(self)

    async def main():
        async def connect():
            relay = VorelRelay(TEST_API_KEY)
            await relay.dial(local_server.url, role="runner_relay")
            return relay

        comm = Communicator(label="t", connect=connect, policy=ConnectionPolicy(max_attempts=1))
        try:
            first = await comm.send_and_receive({"n": 1})
            relay = comm.sock.conn
            for name, replacement in (("send_relay", send_relay), ("receive_relay", receive_relay)):
                if where == "class":
                    monkeypatch.setattr(VorelRelay, name, replacement)
                else:
                    setattr(relay, name, types.MethodType(replacement, relay))
            second = await comm.send_and_receive({"n": 2})
            monkeypatch.undo()
            vars(relay).pop("send_relay", None)
            vars(relay).pop("receive_relay", None)
            third = await comm.send_and_receive({"n": 3})
            return [first["n"], second["n"], third["n"]]
        finally:
            await comm.close()

    assert asyncio.run(main()) == [1, 2, 3]
    assert calls == ["send", "receive"]


@pytest.fixture
def fast_path(monkeypatch):
    """The fast path on for this test, whatever the run's setting."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1")
    assert relay_link.ws_fast_path_on()


def test_server_frames_of_every_kind_reach_the_relay(fast_path):
    """Frames cut anywhere, pings, pongs, a fragmented message, then a close: every message arrives in
    order, pings are answered, pongs settle the client's ping, and the close ends the stream."""

    async def main():
        async with RawServer() as server:
            conn = await relay_on(server.url)
            try:
                got = []
                await server.write(server_frame(0x1, packed(1)), piecewise=True)
                got.append(await asyncio.wait_for(conn.receive_relay(), 5))
                tapped = ["data_received" in vars(conn.ws)]  # frames are read by the relay's own reader now
                three = server_frame(0x9, b"p1") + server_frame(0x2, packed(2)) + server_frame(0x1, packed(3))
                await server.write(three)
                got += [await asyncio.wait_for(conn.receive_relay(), 5) for _ in range(2)]
                pong_waiter = await conn.ws.ping(b"k1")
                await until_sent(server, 0x89)
                await server.write(server_frame(0xA, b"k1"), piecewise=True)
                await asyncio.wait_for(pong_waiter, 5)
                half = len(packed(4)) // 2
                await server.write(server_frame(0x1, packed(4)[:half], fin=False) + server_frame(0x0, packed(4)[half:]))
                got.append(await asyncio.wait_for(conn.receive_relay(), 5))
                tapped.append("data_received" in vars(conn.ws))  # a fragment hands the reading back for good
                await server.write(server_frame(0x1, packed(5)))
                got.append(await asyncio.wait_for(conn.receive_relay(), 5))
                await server.write(server_frame(0x8, struct.pack("!H", 1000)))
                await until_sent(server, 0x88)
                server.writers[0].close()  # as a server does once the close frames are exchanged
                got.append(await asyncio.wait_for(conn.receive_relay(), 5))
                return got, tapped, server.frames()
            finally:
                conn.ws.transport.abort()

    got, tapped, frames = asyncio.run(main())
    assert [m and m["n"] for m in got] == [1, 2, 3, 4, 5, None]
    assert tapped == [True, False]
    sent = [(first, payload) for first, _, payload in frames]
    assert (0x8A, b"p1") in sent  # the server's ping answered
    assert sent[-1] == (0x88, struct.pack("!H", 1000))  # the close handshake completed


def test_a_frame_over_the_size_limit_closes_as_the_library_does():
    """A frame longer than the connection's max_size fails the connection with 1009 (message too big)."""

    async def main():
        async with RawServer() as server:
            conn = VorelRelay(TEST_API_KEY)
            conn.ws = await websockets.connect(server.url, compression=None, max_size=1000)
            try:
                await server.write(server_frame(0x1, packed(1)))
                first = await asyncio.wait_for(conn.receive_relay(), 5)
                await server.write(server_frame(0x1, b"x" * 2000))
                await until_sent(server, 0x88)
                server.writers[0].close()
                with pytest.raises(ConnectionClosedError) as failed:
                    await asyncio.wait_for(conn.receive_relay(), 5)
                return first, failed.value
            finally:
                conn.ws.transport.abort()

    first, error = asyncio.run(main())
    assert first["n"] == 1
    assert error.sent is not None and error.sent.code == 1009


@pytest.mark.parametrize(
    "setting, release, fast",
    [
        pytest.param("1", None, True, id="on"),
        pytest.param(None, None, True, id="unset"),
        pytest.param(" Off ", None, False, id="turned-off"),
        pytest.param("0", None, False, id="turned-off-0"),
        pytest.param("1", "0.1", False, id="another-websockets-release"),
    ],
)
def test_the_setting_and_the_websockets_release_choose_the_path(monkeypatch, setting, release, fast):
    """The fast path writes and reads past the library's send and parser; turned off, or on a websockets
    release it was not written for, the library's own send and reader carry the same messages as frames."""
    if setting is None:
        monkeypatch.delenv(relay_link.WS_FAST_PATH_VAR, raising=False)
    else:
        monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, setting)
    if release is not None:
        monkeypatch.setattr(websockets, "__version__", release)
    assert websockets.__version__ in relay_link.WS_FAST_PATH_VERSIONS or release is not None
    assert relay_link.ws_fast_path_on() is fast
    message = {"n": 1, "ref": 3}

    async def main():
        async with RawServer() as server:
            conn = await relay_on(server.url)
            library_sends = []
            library_send = conn.ws.send

            async def counted_send(data, *args, **kwargs):
                library_sends.append(data)
                return await library_send(data, *args, **kwargs)

            conn.ws.send = counted_send
            try:
                await conn.send_relay(dict(message))
                await server.write(server_frame(0x1, packed(2)))
                got = await asyncio.wait_for(conn.receive_relay(), 5)
                read_here = "data_received" in vars(conn.ws)
                await collect(server, frame_bytes(expected_slices(message)))
                return got, read_here, len(library_sends), server.frames()
            finally:
                conn.ws.transport.abort()

    got, read_here, library_sends, frames = asyncio.run(main())
    assert got["n"] == 2
    assert [p for _, _, p in frames] == expected_slices(message)
    assert {first for first, _, _ in frames} == {0x81}
    assert read_here is fast
    assert library_sends == (0 if fast else 1)
