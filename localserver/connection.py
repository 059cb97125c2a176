"""One client connection: websockets' Sans-I/O server protocol on an asyncio transport.

Every relayed message crosses the server twice, in and out, so the cost of one message on one
connection is paid four times per environment step. websockets' own asyncio connection puts a queue
of futures between the socket and the reader and an async context manager around every send; here a
complete message is handed to the server the moment it is read (``on_message``, called on the loop
from ``buffer_updated``), and a message is written the moment it is sent (``send_now``). The WebSocket
protocol itself (handshake parsing, framing, masking, pings, the closing handshake, size limits) is
websockets' ``ServerProtocol``, with one shortcut each way for the frames of a relay: a complete,
unfragmented, masked text or binary frame (or a ping) read on an open connection is taken apart here
(``_read_frames``, frame_reading.py), and a message is written as one frame without the protocol's frame
object (``send_now``, frame_writing.py). Anything else (a close frame, a fragment, reserved bits, an
oversize frame) hands the connection's input to the protocol for good, at a frame boundary, as if it had
read every byte itself.

This file holds the connection's life (handshake, closing, time limits, flow control) and the protocol's way
of reading: a client that never completes a handshake or a close is dropped after its time limit, and one
that streams before the server's first reply is closed past ``max_early_bytes``.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable

from websockets.datastructures import Headers
from websockets.frames import CloseCode, Frame, Opcode
from websockets.http11 import Request, Response
from websockets.protocol import State
from websockets.server import ServerProtocol

from .frame_reading import FrameReading
from .frame_writing import FrameWriting
from .frames import TextBytes

#: Seconds a client has to complete the opening handshake.
DEFAULT_OPEN_TIMEOUT = 10.0
#: Seconds the server waits for the client's side of a closing handshake before dropping the socket.
DEFAULT_CLOSE_TIMEOUT = 10.0
#: Largest frame a client may send (the server's ``max_size``); a larger one closes the connection with 1009.
DEFAULT_MAX_SIZE = 2**24
#: Bytes of messages a client may send before the server has handed the connection a receiver (its first reply);
#: they are kept until then, and beyond them the connection is closed.
DEFAULT_MAX_EARLY_BYTES = 2**20
_DATA_OPCODES = (Opcode.TEXT, Opcode.BINARY, Opcode.CONT)


class Connection(FrameReading, FrameWriting, asyncio.BufferedProtocol):
    """A server-side WebSocket connection.

    ``check_request(connection, request)`` decides the opening handshake: a ``Response`` refuses it,
    None accepts. Once accepted, ``on_open(connection)`` is called; from then on every complete
    message goes to the receiver given to ``receive_with`` as it arrives (messages read before that
    wait for it, up to ``max_early_bytes``; beyond them the connection is closed with 1008): ``bytes``
    for binary, ``str`` for text, except a text too long for the read buffer that is ASCII and is not
    JSON (does not start with ``{``): ``TextBytes``. ``wait_closed()`` returns once the TCP connection
    has ended. The socket is not read while the transport's write buffer is over its high-water mark,
    nor while the owner has paused reading.
    """

    def __init__(
        self,
        check_request: Callable[[Connection, Request], Response | None],
        on_open: Callable[[Connection], None],
        *,
        max_size: int | None,
        logger: logging.Logger,
        open_timeout: float = DEFAULT_OPEN_TIMEOUT,
        close_timeout: float = DEFAULT_CLOSE_TIMEOUT,
        max_early_bytes: int = DEFAULT_MAX_EARLY_BYTES,
    ) -> None:
        self.protocol = ServerProtocol(max_size=max_size, logger=logger)
        self._check_request, self._on_open = check_request, on_open
        self.open_timeout, self.close_timeout = open_timeout, close_timeout
        #: The handshake request (None until it has been read).
        self.request: Request | None = None
        self.transport: asyncio.Transport | None = None
        self._receiver: Callable[[str | bytes | TextBytes], None] | None = None
        self._loop = asyncio.get_event_loop()
        #: Done once the TCP connection has ended.
        self.lost: asyncio.Future[None] = self._loop.create_future()
        self._fragments: list[bytes] = []
        self._fragment_opcode: Opcode | None = None
        self._early: list[str | bytes | TextBytes] = []
        self._early_bytes, self.max_early_bytes = 0, max_early_bytes
        #: Reading stops while either holds: the owner has too many messages waiting (``pause_reading``), or the
        #: transport's write buffer is over its high-water mark (a client that does not read what it is sent
        #: must not make the server buffer its answers without end: see ``_sync_reading``).
        self._owner_paused = False
        self._write_paused = False
        self._reading_paused = False
        self._drain_waiters: list[asyncio.Future[None]] = []
        self._timer: asyncio.TimerHandle | None = None
        self._init_frame_reading(max_size)

    # -- what the server reads ---------------------------------------------------

    @property
    def state(self) -> State:
        return self.protocol.state

    @property
    def close_code(self) -> int | None:
        return self.protocol.close_code

    @property
    def close_reason(self) -> str | None:
        return self.protocol.close_reason

    async def wait_closed(self) -> None:
        await asyncio.shield(self.lost)

    def receive_with(self, receiver: Callable[[str | bytes | TextBytes], None]) -> None:
        """Hand every complete message to ``receiver`` from now on, those that arrived already first."""
        self._receiver = receiver
        early, self._early, self._early_bytes = self._early, [], 0
        for message in early:
            receiver(message)

    def pause_reading(self) -> None:
        """Stop reading the socket (the owner has too many messages waiting)."""
        self._owner_paused = True
        self._sync_reading()

    def resume_reading(self) -> None:
        """Read the socket again, unless its writes are still not drained."""
        self._owner_paused = False
        self._sync_reading()

    def _sync_reading(self) -> None:
        """Pause or resume the transport's reading as the two reasons to pause say.

        Every message read may be answered (an echo, a pong, a routed reply) and every answer is buffered until
        the client reads it: a client that sends and never reads would otherwise grow the server without bound.
        """
        paused = self._owner_paused or self._write_paused
        if paused == self._reading_paused or self.transport is None or self.transport.is_closing():
            return
        self._reading_paused = paused
        if paused:
            self.transport.pause_reading()
        else:
            self.transport.resume_reading()

    async def close(self, code: int = CloseCode.NORMAL_CLOSURE, reason: str = "") -> None:
        """Start the closing handshake and wait until the connection has ended (abort after ``close_timeout``)."""
        if self.protocol.state is State.OPEN:
            self.protocol.send_close(code, reason)
            self._flush()
            self._close_after(self.close_timeout)
        elif self.transport is not None and self.protocol.state is State.CONNECTING:
            self.transport.close()
        await self.wait_closed()

    def abort(self) -> None:
        """End the TCP connection at once, without a closing handshake."""
        if self.transport is not None:
            self.transport.abort()

    # -- asyncio.Protocol ----------------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self._close_after(self.open_timeout)

    def eof_received(self) -> bool | None:
        self._stop_reading_frames()
        self.protocol.receive_eof()
        self._flush()
        return None

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_reading_frames()
        self.protocol.receive_eof()  # idempotent: the protocol's state becomes CLOSED
        # Nothing is read any more: the read buffer goes now, not with the record the server keeps of the peer.
        self._input, self._input_view, self._filled = bytearray(), memoryview(b""), 0
        if self._timer is not None:
            self._timer.cancel()
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)
        if not self.lost.done():
            self.lost.set_result(None)

    def pause_writing(self) -> None:
        self._write_paused = True
        self._sync_reading()

    def resume_writing(self) -> None:
        self._write_paused = False
        self._sync_reading()
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)

    # -- inside --------------------------------------------------------------------

    def _flush(self) -> None:
        """Write what the protocol has to send; its end-of-stream marker closes the TCP connection."""
        for data in self.protocol.data_to_send():
            if self.transport is None:
                return
            if data:
                self.transport.write(data)
            elif self.transport.can_write_eof():
                self.transport.write_eof()
            else:
                self.transport.close()
        if self.protocol.close_expected():
            self._close_after(self.close_timeout)

    def _close_after(self, delay: float) -> None:
        """Drop the socket after ``delay`` unless the connection has ended (or opened, for the handshake's timer)."""
        if self._timer is not None:
            self._timer.cancel()
        self._timer = self._loop.call_later(delay, self._expire)

    def _expire(self) -> None:
        self._timer = None
        if self.protocol.state is State.OPEN:
            return  # the handshake completed: its timer has nothing to do
        self.abort()

    def _to_protocol(self, data: bytes) -> None:
        """The protocol's way: it parses ``data`` and answers what it must; its events are served in order."""
        p = self.protocol
        handshaking = p.state is State.CONNECTING
        p.receive_data(data)
        events = p.events_received()
        self._flush()
        for event in events:
            if isinstance(event, Frame):
                if event.opcode in _DATA_OPCODES:
                    self._frame(event)
            elif isinstance(event, Request):
                self._handshake(event)
        # Frames are read here from the first byte after an accepted handshake: the request must have
        # ended this read (nothing of a frame consumed or waiting in the protocol's buffer).
        if (
            handshaking
            and p.state is State.OPEN
            and not p.reader.buffer
            and data.endswith(b"\r\n\r\n")
            and not any(isinstance(event, Frame) for event in events)
        ):
            self._start_reading_frames()

    def _handshake(self, request: Request) -> None:
        self.request = request
        response = self._check_request(self, request)
        if response is None:
            response = self.protocol.accept(request)
        self.protocol.send_response(response)
        self._flush()
        if self.protocol.state is State.OPEN:
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            self._on_open(self)

    def _frame(self, frame: Frame) -> None:
        if frame.opcode is not Opcode.CONT:
            self._fragment_opcode = frame.opcode
        if not frame.fin:
            self._fragments.append(frame.data)
            return
        data = frame.data
        if self._fragments:
            self._fragments.append(data)
            data = b"".join(self._fragments)
            self._fragments.clear()
        self._message(self._fragment_opcode is Opcode.TEXT, data)

    def _message(self, text: bool, data: bytes | bytearray) -> None:
        """One complete message: to the receiver (or kept for it); invalid UTF-8 in a text fails the connection."""
        message: str | bytes
        if text:
            try:
                message = data.decode()
            except UnicodeDecodeError:
                self.protocol.fail(CloseCode.INVALID_DATA, "invalid UTF-8")
                self._flush()
                return
        else:
            message = bytes(data)
        if (receiver := self._receiver) is not None:  # _receive's usual case, without its frame
            receiver(message)
            return
        self._receive(message)

    def _receive(self, message: str | bytes | TextBytes) -> None:
        if self._receiver is not None:
            self._receiver(message)
            return
        self._early_bytes += len(message)
        if self._early_bytes > self.max_early_bytes:
            # Kept until the server's first reply, which a fault switch or a slow loop may hold back: a client
            # that streams meanwhile would claim any amount of memory.
            self._early.clear()
            if self.protocol.state is State.OPEN:
                self.protocol.fail(
                    CloseCode.POLICY_VIOLATION,
                    f"more than {self.max_early_bytes} bytes sent before the server's first reply",
                )
                self._flush()
            return
        self._early.append(message)


def headers_of(connection: Connection) -> Headers:
    """The handshake request's headers (none before it was read)."""
    return connection.request.headers if connection.request is not None else Headers()
