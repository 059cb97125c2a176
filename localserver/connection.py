"""One client connection: websockets' Sans-I/O server protocol on an asyncio transport.

Every relayed message crosses the server twice, in and out, so the cost of one message on one
connection is paid four times per environment step. websockets' own asyncio connection puts a queue
of futures between the socket and the reader and an async context manager around every send; here a
complete message is handed to the server the moment it is read (``on_message``, called on the loop
from ``buffer_updated``), and a message is written the moment it is sent (``send_now``). The WebSocket
protocol itself (handshake parsing, framing, masking, pings, the closing handshake, size limits) is
websockets' ``ServerProtocol``, with one shortcut each way for the frames of a relay: a complete,
unfragmented, masked text or binary frame (or a ping) read on an open connection is taken apart here
(``_read_frames``), and a message is written as one frame without the protocol's frame object
(``send_now``). Anything else (a close frame, a fragment, reserved bits, an oversize frame) hands the
connection's input to the protocol for good, at a frame boundary, as if it had read every byte itself.

A relayed message (the 84x84x4 observations of eight environments pack to 300 KB) is copied as few times as
the server can manage: the socket is read into the connection's own buffers (``asyncio.BufferedProtocol``),
a frame too long for the read buffer is read by the kernel straight into a buffer of the frame's size and
unmasked there, a long ASCII text is handed on as those bytes (``TextBytes``) rather than decoded to a
``str``, and a long frame is written as its header and its payload's pieces, never joined into one copy.
"""

from __future__ import annotations

import asyncio
import logging
import struct
from collections.abc import Callable

from kestrix._internal.codec import unfilled_bytearray, unmask_in_place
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

from .constants import CONTROL_PAYLOAD_MAX, FIN, FIN_AND_RESERVED, OP_BINARY, OP_PING, OP_PONG, OP_TEXT, OPCODE_BITS
from .frames import TextBytes, TextParts

#: Seconds a client has to complete the opening handshake.
DEFAULT_OPEN_TIMEOUT = 10.0
#: Seconds the server waits for the client's side of a closing handshake before dropping the socket.
DEFAULT_CLOSE_TIMEOUT = 10.0
#: Bytes of messages a client may send before the server has handed the connection a receiver (its first reply);
#: they are kept until then, and beyond them the connection is closed.
DEFAULT_MAX_EARLY_BYTES = 2**20
_DATA_OPCODES = (Opcode.TEXT, Opcode.BINARY, Opcode.CONT)
_HEAD_SHORT, _HEAD_16, _HEAD_64 = struct.Struct("!BB"), struct.Struct("!BBH"), struct.Struct("!BBQ")
_LENGTH_16, _LENGTH_64 = struct.Struct("!H"), struct.Struct("!Q")
#: Bytes of the buffer the socket is read into while no long frame is being read. A frame that does not fit
#: in it (with its header) is read into a buffer of its own size instead, and unmasked there.
READ_BUFFER_SIZE = 16 * 1024
#: Payload bytes below which a frame's header and payload are joined into one write (one buffer is cheaper
#: for the transport than two when copying the payload costs next to nothing).
_JOIN_BELOW = 4096


def _frame_head(first: int, length: int) -> bytes:
    """The header of a server frame (never masked) whose payload is ``length`` bytes."""
    if length < 126:
        return _HEAD_SHORT.pack(first, length)
    if length < 65536:
        return _HEAD_16.pack(first, 126, length)
    return _HEAD_64.pack(first, 127, length)


class Connection(asyncio.BufferedProtocol):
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
        #: True while incoming frames are read here rather than by the protocol (see ``_read_frames``).
        self._reading_frames = False
        #: What the socket is read into; its first ``_filled`` bytes are input not served yet (the start of
        #: a frame, while frames are read here).
        self._input = bytearray(READ_BUFFER_SIZE)
        self._input_view = memoryview(self._input)
        self._filled = 0
        #: A frame too long for ``_input`` being read into a buffer of its payload's size: its opcode, its
        #: header and mask as received, the buffer, and how much of it has arrived (still masked).
        self._long_opcode = 0
        self._long_head = b""
        self._long: bytearray | None = None
        self._long_view: memoryview | None = None
        self._long_filled = 0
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
                self.transport.write(b"".join((_frame_head(FIN | OP_TEXT, size), *message)))
            else:
                self.transport.writelines([_frame_head(FIN | OP_TEXT, size), *message])
            return
        if isinstance(message, str):
            # Relay and control texts are ASCII: the characters are the bytes, and the text is copied once.
            message = message.encode("ascii") if message.isascii() else message.encode()
        head = _frame_head(FIN | (OP_TEXT if text else OP_BINARY), len(message))
        if len(message) <= _JOIN_BELOW:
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

    def get_buffer(self, sizehint: int) -> memoryview:
        if self._long_view is not None:
            return self._long_view[self._long_filled:]  # the rest of a long frame, and nothing after it
        # Called for every read (and once more for the read that finds nothing): no new view when empty.
        return self._input_view[self._filled:] if self._filled else self._input_view

    def buffer_updated(self, nbytes: int) -> None:
        if self._long is not None:
            self._long_filled += nbytes
            if self._long_filled == len(self._long):
                self._long_read()
            return
        self._filled += nbytes
        if self._reading_frames:
            self._read_frames()
            return
        data = bytes(self._input_view[:self._filled])
        self._filled = 0
        self._to_protocol(data)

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
            elif isinstance(event, Request):
                self._handshake(event)
        # Frames are read here from the first byte after an accepted handshake: the request must have
        # ended this read (nothing of a frame consumed or waiting in the protocol's buffer).
        if (handshaking and p.state is State.OPEN and not p.reader.buffer and data.endswith(b"\r\n\r\n")
                and not any(isinstance(event, Frame) for event in events)):
            self._reading_frames = True

    def _stop_reading_frames(self, at: int = 0) -> None:
        """Hand the input to the protocol for good: the input not served yet, from ``at`` in the read buffer."""
        if not self._reading_frames:
            return
        self._reading_frames = False
        if self._long is not None:
            # A long frame cut short: what arrived of it, still masked, after its own header.
            pending = self._long_head + self._long[:self._long_filled]
            self._long = self._long_view = None
        else:
            pending = bytes(self._input_view[at:self._filled])
        self._filled = 0
        if pending:
            self._to_protocol(pending)

    def _read_frames(self) -> None:
        """Serve the complete frames in the read buffer; an incomplete one waits for the next read.

        Read here: unfragmented masked text and binary frames within ``max_size``, pings (answered with
        a pong) and pongs. Any other frame, or a connection no longer open, goes to the protocol with
        everything after it. A frame longer than the read buffer goes on in a buffer of its own
        (``_long_read`` serves it once it is complete).
        """
        data, view, end = self._input, self._input_view, self._filled
        at = 0
        while at < end:
            if self.protocol.state is not State.OPEN:
                self._stop_reading_frames(at)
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
            opcode = first & OPCODE_BITS
            if not second & 0x80 or first & FIN_AND_RESERVED != FIN or not self._readable(opcode, length):
                self._stop_reading_frames(at)
                return
            if end - head < length:
                if head - at + length > len(data):
                    self._start_long(opcode, at, head, length)
                    return
                break
            payload = apply_mask(view[head:head + length], view[head - 4:head])
            at = head + length
            self._serve_frame(opcode, payload)
        rest = end - at
        if rest and at:
            data[:rest] = bytes(view[at:end])  # the start of the next frame (shorter than the buffer)
        self._filled = rest

    def _start_long(self, opcode: int, at: int, head: int, length: int) -> None:
        """Read the rest of the frame starting at ``at`` into a buffer of its payload's size."""
        self._long_opcode, self._long_head = opcode, bytes(self._input_view[at:head])
        # Not zero-filled: the kernel writes every byte of it, and only what has arrived is ever read.
        self._long = unfilled_bytearray(length, TextBytes if opcode == OP_TEXT else bytearray)
        self._long_view = memoryview(self._long)
        arrived = self._filled - head
        self._long[:arrived] = self._input_view[head:self._filled]
        self._long_filled, self._filled = arrived, 0

    def _long_read(self) -> None:
        """A long frame has arrived whole: unmasked where it lies and served."""
        payload, head, opcode = self._long, self._long_head, self._long_opcode
        assert payload is not None
        self._long = self._long_view = None
        self._long_head = b""
        if self.protocol.state is not State.OPEN:
            # Closing meanwhile: the protocol reads the frame, as it reads everything from here on.
            self._long, self._long_filled, self._long_head = payload, len(payload), head
            self._stop_reading_frames()
            return
        if unmask_in_place(payload, head[-4:], ascii_check=opcode == OP_TEXT) and payload[:1] != b"{":
            # ASCII and not JSON: handed on as its bytes, which are its characters.
            self._receive(payload)
            return
        self._serve_frame(opcode, payload)

    def _serve_frame(self, opcode: int, payload: bytes | bytearray) -> None:
        """A complete frame (FIN, no reserved bit) of one of the opcodes read here, unmasked."""
        if opcode == OP_TEXT or opcode == OP_BINARY:
            self._message(opcode == OP_TEXT, payload)
        elif opcode == OP_PING and self.transport is not None:
            self.transport.write(_frame_head(FIN | OP_PONG, len(payload)) + payload)

    def _readable(self, opcode: int, length: int) -> bool:
        """Whether a complete frame (FIN, no reserved bit) with this opcode and payload length is read here."""
        if opcode == OP_TEXT or opcode == OP_BINARY:
            # Without a size cap a long frame is left to the protocol, which grows its buffer as bytes
            # arrive: a buffer of the announced length would let a header alone claim any amount of memory.
            return length <= (self._max_size if self._max_size is not None else READ_BUFFER_SIZE // 2)
        return (opcode == OP_PING or opcode == OP_PONG) and length <= CONTROL_PAYLOAD_MAX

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
                self.protocol.fail(CloseCode.POLICY_VIOLATION,
                                   f"more than {self.max_early_bytes} bytes sent before the server's first reply")
                self._flush()
            return
        self._early.append(message)


def headers_of(connection: Connection) -> Headers:
    """The handshake request's headers (none before it was read)."""
    return connection.request.headers if connection.request is not None else Headers()
