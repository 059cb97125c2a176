"""Frames read off the socket without websockets' protocol: the connection's read buffers, the complete,
unfragmented, masked text and binary frames and the pings and pongs read from them, and frames longer
than the read buffer read into buffers of their own size.

A relayed message (the 84x84x4 observations of eight environments pack to 300 KB) is copied as few times as
the server can manage: the socket is read into the connection's own buffers (``asyncio.BufferedProtocol``),
a frame too long for the read buffer is read by the kernel straight into a buffer of the frame's size and
unmasked there (a long frame that arrived within the read buffer is unmasked as it is copied to one), and a
long ASCII text is handed on as those bytes (``TextBytes``) rather than decoded to a ``str``.

The hazards: a header that claims more memory than the connection may use (a frame is read here only within
``max_size``, and a long one only once its header is whole), and input the protocol must see read here
instead (anything else, a close frame, a fragment, reserved bits, an oversize frame, hands the input to
the protocol for good, at a frame boundary, as if it had read every byte itself). Part of ``Connection``
(see connection.py); serves what it reads through ``_message`` and ``_receive``, and what it does not
through ``_to_protocol``.
"""

from __future__ import annotations

import asyncio
import struct

from websockets.protocol import State
from websockets.server import ServerProtocol

from kestrix._internal.codec import unfilled_bytearray, unmask_in_place

try:
    from websockets.speedups import apply_mask
except ImportError:  # websockets built without its C extension
    from websockets.utils import apply_mask

from .constants import CONTROL_PAYLOAD_MAX, FIN, FIN_AND_RESERVED, OP_BINARY, OP_PING, OP_PONG, OP_TEXT, OPCODE_BITS
from .frame_writing import frame_head
from .frames import TextBytes

_LENGTH_16, _LENGTH_64 = struct.Struct("!H"), struct.Struct("!Q")
#: Bytes of the buffer the socket is read into while no long frame is being read. A frame that does not fit
#: in it (with its header) is read into a buffer of its own size instead, and unmasked there. Large enough for
#: the usual relayed frame (one environment's 84x84x4 observation packs to about 38 KB) to arrive in one read:
#: a frame that fills the buffer exactly costs the loop a second read that finds nothing, and a frame read
#: into a buffer of its own a copy of what arrived with its header and a read for the rest.
READ_BUFFER_SIZE = 64 * 1024
#: Bytes of the buffer the handshake is read into: a connection whose handshake is never accepted (anybody can
#: open one) holds no more than this until it is closed.
HANDSHAKE_BUFFER_SIZE = 16 * 1024
#: Payload bytes from which a text or binary frame is served from a buffer of its own (unmasked as it is
#: copied there, a text that is ASCII handed on as those bytes) rather than copied to ``bytes`` and decoded.
OWN_BUFFER_FROM = 16 * 1024


class FrameReading:
    """The connection's read side: buffers the socket is read into, and the frames read from them."""

    # Of the connection's state (set up by ``Connection.__init__``):
    protocol: ServerProtocol
    transport: asyncio.Transport | None

    def _init_frame_reading(self, max_size: int | None) -> None:
        """The read buffers, empty; frames are read here once the handshake has ended a read (``_to_protocol``)."""
        #: True while incoming frames are read here rather than by the protocol (see ``_read_frames``).
        self._reading_frames = False
        #: What the socket is read into; its first ``_filled`` bytes are input not served yet (the start of
        #: a frame, while frames are read here).
        self._input = bytearray(HANDSHAKE_BUFFER_SIZE)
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

    # -- asyncio.BufferedProtocol ----------------------------------------------------

    def get_buffer(self, sizehint: int) -> memoryview:
        if self._long_view is not None:
            return self._long_view[self._long_filled :]  # the rest of a long frame, and nothing after it
        # Called for every read (and once more for the read that finds nothing): no new view when empty.
        return self._input_view[self._filled :] if self._filled else self._input_view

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
        data = bytes(self._input_view[: self._filled])
        self._filled = 0
        self._to_protocol(data)

    # -- frames read here ------------------------------------------------------------

    def _start_reading_frames(self) -> None:
        """Read frames here from now on, into a buffer of ``READ_BUFFER_SIZE``: the handshake has been accepted,
        and the read that ended it left nothing buffered."""
        self._reading_frames = True
        if len(self._input) < READ_BUFFER_SIZE and not self._filled:
            self._input = bytearray(READ_BUFFER_SIZE)
            self._input_view = memoryview(self._input)

    def _stop_reading_frames(self, at: int = 0) -> None:
        """Hand the input to the protocol for good: the input not served yet, from ``at`` in the read buffer."""
        if not self._reading_frames:
            return
        self._reading_frames = False
        if self._long is not None:
            # A long frame cut short: what arrived of it, still masked, after its own header.
            pending = self._long_head + self._long[: self._long_filled]
            self._long = self._long_view = None
        else:
            pending = bytes(self._input_view[at : self._filled])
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
            if length >= OWN_BUFFER_FROM:
                # As a long frame is served once it has arrived, from a buffer of its own: unmasked as it is
                # copied there, not copied to bytes and then decoded.
                own = unfilled_bytearray(length, TextBytes if opcode == OP_TEXT else bytearray)
                own[:] = view[head : head + length]
                ascii = unmask_in_place(own, view[head - 4 : head], ascii_check=opcode == OP_TEXT)
                at = head + length
                self._serve_own(opcode, own, ascii)
                continue
            payload = apply_mask(view[head : head + length], view[head - 4 : head])
            at = head + length
            if opcode == OP_TEXT or opcode == OP_BINARY:  # the relay's every message: no frame between
                self._message(opcode == OP_TEXT, payload)
            else:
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
        self._long[:arrived] = self._input_view[head : self._filled]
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
        self._serve_own(opcode, payload, unmask_in_place(payload, head[-4:], ascii_check=opcode == OP_TEXT))

    def _serve_own(self, opcode: int, payload: bytearray, ascii: bool) -> None:
        """A long text or binary frame unmasked in a buffer of its own (``ascii``: a text all of whose bytes are)."""
        if ascii and payload[:1] != b"{":
            # ASCII and not JSON: handed on as its bytes, which are its characters.
            self._receive(payload)
            return
        self._serve_frame(opcode, payload)

    def _serve_frame(self, opcode: int, payload: bytes | bytearray) -> None:
        """A complete frame (FIN, no reserved bit) of one of the opcodes read here, unmasked."""
        if opcode == OP_TEXT or opcode == OP_BINARY:
            self._message(opcode == OP_TEXT, payload)
        elif opcode == OP_PING and self.transport is not None:
            self.transport.write(frame_head(FIN | OP_PONG, len(payload)) + payload)

    def _readable(self, opcode: int, length: int) -> bool:
        """Whether a complete frame (FIN, no reserved bit) with this opcode and payload length is read here."""
        if opcode == OP_TEXT or opcode == OP_BINARY:
            # Without a size cap a long frame is left to the protocol, which grows its buffer as bytes
            # arrive: a buffer of the announced length would let a header alone claim any amount of memory.
            return length <= (self._max_size if self._max_size is not None else OWN_BUFFER_FROM // 2)
        return (opcode == OP_PING or opcode == OP_PONG) and length <= CONTROL_PAYLOAD_MAX
