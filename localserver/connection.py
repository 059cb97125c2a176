"""One client connection: websockets' Sans-I/O server protocol on an asyncio transport.

Every relayed message crosses the server twice, in and out, so the cost of one message on one
connection is paid four times per environment step. websockets' own asyncio connection puts a queue
of futures between the socket and the reader and an async context manager around every send; here a
complete message is handed to the server the moment it is read (``on_message``, called on the loop
from ``data_received``), and a message is written the moment it is sent (``send_now``). The WebSocket
protocol itself (handshake parsing, framing, masking, pings, the closing handshake, size limits) is
websockets' ``ServerProtocol``.
"""

from __future__ import annotations

import asyncio
import logging
import struct
from collections.abc import Callable

from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, ConnectionClosedError, ConnectionClosedOK
from websockets.frames import OK_CLOSE_CODES, CloseCode, Frame, Opcode
from websockets.http11 import Request, Response
from websockets.protocol import State
from websockets.server import ServerProtocol

#: Seconds a client has to complete the opening handshake.
DEFAULT_OPEN_TIMEOUT = 10.0
#: Seconds the server waits for the client's side of a closing handshake before dropping the socket.
DEFAULT_CLOSE_TIMEOUT = 10.0
_DATA_OPCODES = (Opcode.TEXT, Opcode.BINARY, Opcode.CONT)
#: First header byte of a complete (FIN) unmasked text / binary frame.
_FIN_TEXT, _FIN_BINARY = 0x80 | Opcode.TEXT, 0x80 | Opcode.BINARY
_HEAD_SHORT, _HEAD_16, _HEAD_64 = struct.Struct("!BB"), struct.Struct("!BBH"), struct.Struct("!BBQ")


def _frame_head(first: int, length: int) -> bytes:
    """The header of a server frame (never masked) whose payload is ``length`` bytes."""
    if length < 126:
        return _HEAD_SHORT.pack(first, length)
    if length < 65536:
        return _HEAD_16.pack(first, 126, length)
    return _HEAD_64.pack(first, 127, length)


class Connection(asyncio.Protocol):
    """A server-side WebSocket connection.

    ``check_request(connection, request)`` decides the opening handshake: a ``Response`` refuses it,
    None accepts. Once accepted, ``on_open(connection)`` is called; from then on every complete
    message (``str`` for text, ``bytes`` for binary) goes to the receiver given to ``receive_with``
    as it arrives (messages read before that wait for it). ``wait_closed()`` returns once the TCP
    connection has ended.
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
    ) -> None:
        self.protocol = ServerProtocol(max_size=max_size, logger=logger)
        self._check_request, self._on_open = check_request, on_open
        self.open_timeout, self.close_timeout = open_timeout, close_timeout
        #: The handshake request (None until it has been read).
        self.request: Request | None = None
        self.transport: asyncio.Transport | None = None
        self._receiver: Callable[[str | bytes], None] | None = None
        self._loop = asyncio.get_event_loop()
        #: Done once the TCP connection has ended.
        self.lost: asyncio.Future[None] = self._loop.create_future()
        self._fragments: list[bytes] = []
        self._fragment_opcode: Opcode | None = None
        self._early: list[str | bytes] = []
        self._write_paused = False
        self._drain_waiters: list[asyncio.Future[None]] = []
        self._timer: asyncio.TimerHandle | None = None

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

    def receive_with(self, receiver: Callable[[str | bytes], None]) -> None:
        """Hand every complete message to ``receiver`` from now on, those that arrived already first."""
        self._receiver = receiver
        early, self._early = self._early, []
        for message in early:
            receiver(message)

    def pause_reading(self) -> None:
        """Stop reading the socket (the owner has too many messages waiting)."""
        if self.transport is not None and not self.transport.is_closing():
            self.transport.pause_reading()

    def resume_reading(self) -> None:
        if self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()

    # -- sending -------------------------------------------------------------------

    def send_now(self, message: str | bytes) -> None:
        """Write one message now (text for ``str``, binary otherwise); ``ConnectionClosed`` once closing.

        A message is one unfragmented frame, and this server negotiates no extension: the frame is
        written here, header and payload in one piece, without the protocol's frame object and its
        copies of the payload (every relayed message passes here, some of them hundreds of KB).
        """
        p = self.protocol
        if p.state is not State.OPEN:
            raise self._closed_error()
        if p.extensions or p.expect_continuation_frame or self.transport is None:
            if isinstance(message, str):
                p.send_text(message.encode())
            else:
                p.send_binary(message)
            self._flush()
            return
        if p.writes:
            self._flush()  # what the protocol has queued (a pong) goes first
        if isinstance(message, str):
            if message.isascii():  # relay and control texts: the characters are the bytes
                head = _frame_head(_FIN_TEXT, len(message)).decode("latin-1")
                self.transport.write((head + message).encode("latin-1"))
                return
            message_bytes = message.encode()
            self.transport.write(_frame_head(_FIN_TEXT, len(message_bytes)) + message_bytes)
        else:
            self.transport.write(_frame_head(_FIN_BINARY, len(message)) + message)

    async def send(self, message: str | bytes) -> None:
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

    def data_received(self, data: bytes) -> None:
        self.protocol.receive_data(data)
        events = self.protocol.events_received()
        self._flush()
        for event in events:
            if isinstance(event, Frame):
                if event.opcode in _DATA_OPCODES:
                    self._frame(event)
            elif isinstance(event, Request):
                self._handshake(event)

    def eof_received(self) -> bool | None:
        self.protocol.receive_eof()
        self._flush()
        return None

    def connection_lost(self, exc: Exception | None) -> None:
        self.protocol.receive_eof()  # idempotent: the protocol's state becomes CLOSED
        if self._timer is not None:
            self._timer.cancel()
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)
        if not self.lost.done():
            self.lost.set_result(None)

    def pause_writing(self) -> None:
        self._write_paused = True

    def resume_writing(self) -> None:
        self._write_paused = False
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)

    # -- inside --------------------------------------------------------------------

    def _closed_error(self) -> ConnectionClosed:
        """The library's error for using a connection that is no longer open.

        ``protocol.close_exc`` may only be read once the connection is closed; while it is closing,
        the same error is built from the close frames exchanged so far.
        """
        p = self.protocol
        if p.state is State.CLOSED:
            return p.close_exc
        ok = (p.close_rcvd is not None and p.close_sent is not None and p.close_rcvd.code in OK_CLOSE_CODES
              and p.close_sent.code in OK_CLOSE_CODES)
        return (ConnectionClosedOK if ok else ConnectionClosedError)(p.close_rcvd, p.close_sent, p.close_rcvd_then_sent)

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
        if self._fragment_opcode is Opcode.TEXT:
            try:
                message: str | bytes = data.decode()
            except UnicodeDecodeError:
                self.protocol.fail(CloseCode.INVALID_DATA, "invalid UTF-8")
                self._flush()
                return
        else:
            message = bytes(data)
        if self._receiver is None:
            self._early.append(message)
        else:
            self._receiver(message)


def headers_of(connection: Connection) -> Headers:
    """The handshake request's headers (none before it was read)."""
    return connection.request.headers if connection.request is not None else Headers()
