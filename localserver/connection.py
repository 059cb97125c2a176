"""One client connection: websockets' Sans-I/O server protocol on an asyncio transport.

Every relayed message crosses the server twice, in and out, so the cost of one message on one
connection is paid four times per environment step. websockets' own asyncio connection puts a queue
of futures between the socket and the reader and an async context manager around every send; here a
complete message is handed to the server the moment it is read (``on_message``, called on the loop
from ``data_received``), and a message is written the moment it is sent (``send_now``). The WebSocket
protocol itself (handshake parsing, framing, masking, pings, the closing handshake, size limits) is
websockets' ``ServerProtocol``, with one shortcut each way for the frames of a relay: a complete,
unfragmented, masked text or binary frame (or a ping) read on an open connection is taken apart here
(``_read_frames``), and a message is written as one frame without the protocol's frame object
(``send_now``). Anything else (a close frame, a fragment, reserved bits, an oversize frame) hands the
connection's input to the protocol for good, at a frame boundary, as if it had read every byte itself.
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

try:
    from websockets.speedups import apply_mask
except ImportError:  # websockets built without its C extension
    from websockets.utils import apply_mask

#: Seconds a client has to complete the opening handshake.
DEFAULT_OPEN_TIMEOUT = 10.0
#: Seconds the server waits for the client's side of a closing handshake before dropping the socket.
DEFAULT_CLOSE_TIMEOUT = 10.0
_DATA_OPCODES = (Opcode.TEXT, Opcode.BINARY, Opcode.CONT)
#: First header byte of a complete frame (FIN, no reserved bit) of each kind the connection reads or writes itself.
_FIN_TEXT, _FIN_BINARY = 0x80 | Opcode.TEXT, 0x80 | Opcode.BINARY
_FIN_PING, _FIN_PONG = 0x80 | Opcode.PING, 0x80 | Opcode.PONG
_HEAD_SHORT, _HEAD_16, _HEAD_64 = struct.Struct("!BB"), struct.Struct("!BBH"), struct.Struct("!BBQ")
_LENGTH_16, _LENGTH_64 = struct.Struct("!H"), struct.Struct("!Q")
#: Longest payload of a control frame.
_MAX_CONTROL_PAYLOAD = 125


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
        #: Pings sent by ``answers_ping`` waiting for the client's next pong (False when the connection ends first).
        self._pong_waiters: list[asyncio.Future[bool]] = []
        self._timer: asyncio.TimerHandle | None = None
        #: True while incoming frames are read here rather than by the protocol (see ``_read_frames``).
        self._reading_frames = False
        #: Bytes of an incomplete frame while frames are read here, and the length it must reach to be
        #: looked at again (0: its header is incomplete).
        self._partial = bytearray()
        self._need = 0
        self._max_size = max_size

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

    async def answers_ping(self, timeout: float) -> bool:
        """Whether the client answers a ping within ``timeout`` seconds; False for a connection no longer open.

        A client whose connection went away without a close (a half-open socket, a machine gone) answers nothing:
        the server learns of it only this way, since it sends no pings of its own otherwise.
        """
        if self.protocol.state is not State.OPEN or self.transport is None or self.transport.is_closing():
            return False
        waiter: asyncio.Future[bool] = self._loop.create_future()
        self._pong_waiters.append(waiter)
        try:
            self.transport.write(_frame_head(_FIN_PING, 0))
            async with asyncio.timeout(timeout):
                return await waiter
        except TimeoutError:
            return False
        finally:
            if waiter in self._pong_waiters:
                self._pong_waiters.remove(waiter)

    def _ponged(self, answered: bool = True) -> None:
        waiters, self._pong_waiters = self._pong_waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(answered)

    def abort(self) -> None:
        """End the TCP connection at once, without a closing handshake."""
        if self.transport is not None:
            self.transport.abort()

    # -- asyncio.Protocol ----------------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self._close_after(self.open_timeout)

    def data_received(self, data: bytes) -> None:
        if self._reading_frames:
            self._read_frames(data)
            return
        self._to_protocol(data)

    def eof_received(self) -> bool | None:
        self._stop_reading_frames()
        self.protocol.receive_eof()
        self._flush()
        return None

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_reading_frames()
        self.protocol.receive_eof()  # idempotent: the protocol's state becomes CLOSED
        if self._timer is not None:
            self._timer.cancel()
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)
        self._ponged(False)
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
                elif event.opcode is Opcode.PONG:
                    self._ponged()
            elif isinstance(event, Request):
                self._handshake(event)
        # Frames are read here from the first byte after an accepted handshake: the request must have
        # ended this read (nothing of a frame consumed or waiting in the protocol's buffer).
        if (handshaking and p.state is State.OPEN and not p.reader.buffer and data.endswith(b"\r\n\r\n")
                and not any(isinstance(event, Frame) for event in events)):
            self._reading_frames = True

    def _stop_reading_frames(self, rest: bytes = b"") -> None:
        """Hand the input to the protocol for good: the bytes of the incomplete frame, then ``rest``."""
        if not self._reading_frames:
            return
        self._reading_frames = False
        pending, self._partial = self._partial + rest, bytearray()
        if pending:
            self._to_protocol(pending)

    def _read_frames(self, data: bytes) -> None:
        """Serve the complete frames in the input; an incomplete one waits for the next read.

        Read here: unfragmented masked text and binary frames within ``max_size``, pings (answered with
        a pong) and pongs. Any other frame, or a connection no longer open, goes to the protocol with
        everything after it.
        """
        if self._partial:
            self._partial += data
            if len(self._partial) < self._need:
                return  # a large frame arriving in pieces: appended, not parsed again
            data, self._partial = self._partial, bytearray()
        view = memoryview(data)
        end = len(data)
        at = need = 0
        while at < end:
            if self.protocol.state is not State.OPEN:
                self._stop_reading_frames(data[at:])
                return
            if end - at < 2:
                break
            first, second = data[at], data[at + 1]
            length = second & 0x7F
            head = at + 6  # two header bytes and the mask
            if length == 126:
                head += 2
                if end < head:
                    break
                length = _LENGTH_16.unpack_from(data, at + 2)[0]
            elif length == 127:
                head += 8
                if end < head:
                    break
                length = _LENGTH_64.unpack_from(data, at + 2)[0]
            if not second & 0x80 or not self._readable(first, length):
                self._stop_reading_frames(data[at:])
                return
            if end - head < length:
                need = head + length - at
                break
            payload = apply_mask(view[head:head + length], view[head - 4:head])
            at = head + length
            if first == _FIN_TEXT or first == _FIN_BINARY:
                self._message(first == _FIN_TEXT, payload)
            elif first == _FIN_PING and self.transport is not None:
                self.transport.write(_frame_head(_FIN_PONG, length) + payload)
            elif first == _FIN_PONG:
                self._ponged()
        if at < end:
            self._partial, self._need = bytearray(view[at:]), need

    def _readable(self, first: int, length: int) -> bool:
        """Whether a frame with this first header byte and payload length is read here."""
        if first == _FIN_TEXT or first == _FIN_BINARY:
            return self._max_size is None or length <= self._max_size
        return (first == _FIN_PING or first == _FIN_PONG) and length <= _MAX_CONTROL_PAYLOAD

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
        if text:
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
