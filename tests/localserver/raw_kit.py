"""A WebSocket client written byte by byte over a raw socket, for the tests of what the server's own frame reading
and flow control do with the bytes a client writes."""

import socket
import struct
import time
from urllib.parse import urlsplit

from support import MS

from localserver import constants as C
from localserver.pytest_plugin import TEST_API_KEY

MASK = b"\x11\x22\x33\x44"
TEXT, BINARY, CONT, CLOSE, PING, PONG = 0x1, 0x2, 0x0, 0x8, 0x9, 0xA
#: Seconds between the pieces of a cut write: time for the server to read each on its own.
PIECE_GAP = 5 * MS


def masked(opcode, payload, fin=True, rsv=0):
    """A client frame (masked, as every client frame must be)."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    first = (0x80 if fin else 0) | rsv | opcode
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    key = (MASK * (n // 4 + 1))[:n]
    return head + MASK + (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


class RawClient:
    """A WebSocket client written byte by byte over a blocking socket."""

    def __init__(self, url, first_bytes=b"", *, accepted=True):
        """Dials as a worker relay and writes ``first_bytes`` right behind the upgrade request; reads the upgrade
        response and, when ``accepted``, the server's ``accept``."""
        host, port = urlsplit(url).hostname, urlsplit(url).port
        self.sock = socket.create_connection((host, port), timeout=10_000 * MS)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = (
            f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"{C.KEY_HEADER}: {TEST_API_KEY}\r\n{C.ROLE_HEADER}: {C.ROLE_WORKER_RELAY}\r\n"
            f"{C.CLIENT_TAG_HEADER}: unspecified\r\n\r\n"
        ).encode()
        self.sock.sendall(request + first_bytes)
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        status, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert status.startswith(b"HTTP/1.1 101")
        if accepted:
            assert b'"accept"' in self.frame()[1]

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("the server closed the connection")
        self.buffer += data

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self):
        """The next server frame as (opcode, payload)."""
        first, second = self._take(2)
        n = second & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._take(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._take(8))
        return first & 0x0F, self._take(n)

    def write(self, *pieces):
        """Each piece in a write of its own, a moment apart, so the server reads them one by one."""
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(PIECE_GAP)
            self.sock.sendall(piece)

    def close(self):
        self.sock.close()
