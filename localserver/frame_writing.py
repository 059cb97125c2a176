"""Frames written without websockets' protocol: a message is one unfragmented frame, written as its header
then its payload's pieces, never joined into one copy (every relayed message passes here, some of them
hundreds of KB).

The hazards: a frame written on a connection that is closing (``ConnectionClosed`` is raised instead), one
written before what the protocol has queued (a pong goes first), and a client that does not read what it
is sent making the server buffer without end (``send`` waits while the write buffer is over its limit).
Part of ``Connection`` (see connection.py); falls back on the protocol's own framing where an extension or
a fragmented message is under way, and writes what the protocol has queued through ``_flush``.
"""

from __future__ import annotations

import asyncio
import struct

from websockets.exceptions import ConnectionClosed, ConnectionClosedError, ConnectionClosedOK
from websockets.frames import OK_CLOSE_CODES
from websockets.protocol import State
from websockets.server import ServerProtocol

from .constants import FIN, OP_BINARY, OP_TEXT
from .frames import TextBytes, TextParts

_HEAD_SHORT, _HEAD_16, _HEAD_64 = struct.Struct("!BB"), struct.Struct("!BBH"), struct.Struct("!BBQ")
#: Payload bytes below which a frame's header and payload are joined into one write (one buffer is cheaper
#: for the transport than two when copying the payload costs next to nothing).
_JOIN_BELOW = 4096


def frame_head(first: int, length: int) -> bytes:
    """The header of a server frame (never masked) whose payload is ``length`` bytes."""
    if length < 126:
        return _HEAD_SHORT.pack(first, length)
    if length < 65536:
        return _HEAD_16.pack(first, 126, length)
    return _HEAD_64.pack(first, 127, length)


class FrameWriting:
    """The connection's write side: one message, one frame, written at once."""

    # Of the connection's state (set up by ``Connection.__init__``):
    protocol: ServerProtocol
    transport: asyncio.Transport | None
    _loop: asyncio.AbstractEventLoop
    _write_paused: bool
    _drain_waiters: list[asyncio.Future[None]]

    # -- sending -------------------------------------------------------------------

    def send_now(self, message: str | bytes | TextBytes | TextParts) -> None:
        """Write one message now; ``ConnectionClosed`` once closing.

        Text for ``str``, ``TextBytes`` and ``TextParts`` (ASCII or UTF-8 pieces of one text), binary for
        anything else. A message is one unfragmented frame, and this server negotiates no extension: the
        frame is written here, its header then its payload's pieces, without the protocol's frame object and
        without joining them (every relayed message passes here, some of them hundreds of KB).
        """
        p = self.protocol
        if p.state is not State.OPEN:
            raise self._closed_error()
        text = isinstance(message, (str, TextBytes, TextParts))
        if p.extensions or p.expect_continuation_frame or self.transport is None:
            if isinstance(message, str):
                payload = message.encode()
            elif isinstance(message, TextParts):
                payload = b"".join(message)
            else:
                payload = bytes(message)
            (p.send_text if text else p.send_binary)(payload)
            self._flush()
            return
        if p.writes:
            self._flush()  # what the protocol has queued (a pong) goes first
        if isinstance(message, TextParts):
            size = message.size
            if size <= _JOIN_BELOW:
                self.transport.write(b"".join((frame_head(FIN | OP_TEXT, size), *message)))
            else:
                self.transport.writelines([frame_head(FIN | OP_TEXT, size), *message])
            return
        if isinstance(message, str):
            # Relay and control texts are ASCII: the characters are the bytes, and the text is copied once.
            message = message.encode("ascii") if message.isascii() else message.encode()
        size = len(message)
        first = FIN | (OP_TEXT if text else OP_BINARY)
        # frame_head's cases written out: every relayed message passes here.
        if size < 126:
            head = _HEAD_SHORT.pack(first, size)
        elif size < 65536:
            head = _HEAD_16.pack(first, 126, size)
        else:
            head = _HEAD_64.pack(first, 127, size)
        if size <= _JOIN_BELOW:
            self.transport.write(head + message)
        else:
            self.transport.writelines([head, message])

    async def send(self, message: str | bytes | TextBytes | TextParts) -> None:
        """Write one message, then wait while the socket's write buffer is over its limit."""
        self.send_now(message)
        if self._write_paused:
            waiter = self._loop.create_future()
            self._drain_waiters.append(waiter)
            try:
                await waiter
            finally:
                self._drain_waiters.remove(waiter)
            if self.protocol.state is not State.OPEN:
                raise self._closed_error()

    def _closed_error(self) -> ConnectionClosed:
        """The library's error for using a connection that is no longer open.

        ``protocol.close_exc`` may only be read once the connection is closed; while it is closing,
        the same error is built from the close frames exchanged so far.
        """
        p = self.protocol
        if p.state is State.CLOSED:
            return p.close_exc
        ok = (
            p.close_rcvd is not None
            and p.close_sent is not None
            and p.close_rcvd.code in OK_CLOSE_CODES
            and p.close_sent.code in OK_CLOSE_CODES
        )
        return (ConnectionClosedOK if ok else ConnectionClosedError)(p.close_rcvd, p.close_sent, p.close_rcvd_then_sent)
