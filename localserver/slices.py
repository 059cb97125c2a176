"""Slice frames of relay connections: cutting a packed message and reassembling it, without I/O."""

from __future__ import annotations

import math
from typing import NamedTuple

from kestrix._internal.codec import SLICE_SIZE

from .constants import RELAY_ENCODING, SLICE_SEP, SLICE_SEP_BIN
from .frames import TextBytes, TextParts

#: Characters of packed text per slice frame the server sends: the codec's own, since every sender cuts at one size.
DEFAULT_SLICE_SIZE: int = SLICE_SIZE
#: Largest ``total`` a sender may announce; the slot list is sized from it.
DEFAULT_MAX_SLICES = 4096
#: A relay message's packed text: a ``str``, or its bytes as received (``TextBytes`` and views of them are ASCII),
#: or, for one the server sends, ``TextParts``: the ASCII pieces of its text one after another.
Packed = str | bytes | TextBytes | memoryview | TextParts


class SliceError(ValueError):
    """A frame that cannot belong to any relay message (bad numbers, index out of range, mixed frame types)."""


class RelayMessage(NamedTuple):
    """One complete relay message as it travelled: packed text (or bytes) plus its ``tag`` and ``ref`` texts.

    ``whole`` marks a message that came as one unsliced frame, so it has no ``tag``/``ref`` of its own. Text
    that came in ``TextBytes`` frames stays bytes: the frame itself (``whole``), a view of the frame's
    chunk, or the chunks of several frames joined into a ``TextBytes``.

    A named tuple, not a frozen dataclass: one is made for every relayed message (see ``Received``).
    """

    packed: Packed
    tag: str = ""
    ref: str = ""
    whole: bool = False


def _slice_count(length: int, size: int) -> int:
    if size <= 0:
        raise ValueError(f"slice size must be positive, not {size}")
    return max(1, math.ceil(length / size))


def slice_message(packed: str, ref: object, tag: object, size: int = DEFAULT_SLICE_SIZE) -> list[str]:
    """Cut packed text into slice frame texts in index order; an empty text gives one bare notice."""
    if 0 < size and len(packed) <= size:  # the usual message: one frame
        return [f"{tag}{SLICE_SEP}0{SLICE_SEP}1{SLICE_SEP}{ref}{SLICE_SEP}{packed}"]
    total = _slice_count(len(packed), size)
    head = f"{tag}{SLICE_SEP}"
    tail = f"{SLICE_SEP}{total}{SLICE_SEP}{ref}{SLICE_SEP}"
    return [f"{head}{i}{tail}{packed[i * size : (i + 1) * size]}" for i in range(total)]


def _one_slice_head(ref: object, tag: object) -> bytes:
    """The head of the one slice frame of a message that needs no other, as its ASCII bytes."""
    return f"{tag}{SLICE_SEP}0{SLICE_SEP}1{SLICE_SEP}{ref}{SLICE_SEP}".encode()


def slice_frames(
    packed: bytes | bytearray | memoryview | TextParts, ref: object, tag: object, size: int = DEFAULT_SLICE_SIZE
) -> list[TextParts]:
    """``slice_message`` for packed text held as its ASCII bytes: each frame is its head and a view of its chunk.

    The frames carry the same text as ``slice_message``'s, and no chunk is copied out of ``packed``, except
    from a text in pieces (``TextParts``) that needs more than one slice: its pieces are joined first.
    """
    if isinstance(packed, TextParts):
        if _slice_count(packed.size, size) == 1:
            return [TextParts((_one_slice_head(ref, tag), *packed))]
        packed = b"".join(packed)
    view = memoryview(packed)
    total = _slice_count(len(view), size)
    if total == 1:
        return [TextParts((_one_slice_head(ref, tag), view))]
    tail = f"{SLICE_SEP}{total}{SLICE_SEP}{ref}{SLICE_SEP}"
    return [TextParts((f"{tag}{SLICE_SEP}{i}{tail}".encode(), view[i * size : (i + 1) * size])) for i in range(total)]


def _fields(frame: bytes | TextBytes) -> list[bytes | bytearray | memoryview] | None:
    """The five fields of a binary or ``TextBytes`` slice frame (None when it has fewer separators).

    A ``TextBytes`` frame's chunk is a view of the frame, not a copy: it is the whole relay message.
    """
    ends = []
    at = 0
    for _ in range(4):
        found = frame.find(SLICE_SEP_BIN, at)
        if found < 0:
            return None
        ends.append(found)
        at = found + 1
    chunk = memoryview(frame)[at:].toreadonly() if isinstance(frame, TextBytes) else frame[at:]
    a, b, c, d = ends
    return [frame[:a], frame[a + 1 : b], frame[b + 1 : c], frame[c + 1 : d], chunk]


class SliceAssembler:
    """Reassembles relay messages from slice frames, one connection's worth.

    ``receive(frame)`` returns the completed ``RelayMessage`` or ``None`` while pieces are missing.
    Unlike the client, which keeps slices only within one receive call, the assembler keeps partial
    messages of several (ref, tag) keys until each completes, so interleaved senders do not lose data.
    """

    def __init__(self, max_slices: int = DEFAULT_MAX_SLICES) -> None:
        self.max_slices = max_slices
        self._pending: dict[tuple[str, str], list[str | bytes | None]] = {}

    @property
    def pending(self) -> int:
        """Number of messages with slices received but not yet complete."""
        return len(self._pending)

    def clear(self) -> None:
        """Forget every partial message (the connection has left)."""
        self._pending.clear()

    def receive(self, frame: str | bytes | TextBytes) -> RelayMessage | None:
        binary = isinstance(frame, bytes)
        parts = frame.split(SLICE_SEP, 4) if isinstance(frame, str) else _fields(frame)
        if parts is None or len(parts) != 5:
            return RelayMessage(frame, whole=True)
        tag, index_text, total_text, ref, chunk = parts
        if not isinstance(tag, str):
            try:
                tag, ref = tag.decode(RELAY_ENCODING), ref.decode(RELAY_ENCODING)  # type: ignore[union-attr]
            except UnicodeDecodeError:
                raise SliceError(f"binary slice with a tag or ref outside {RELAY_ENCODING}") from None
        try:
            index, total = int(index_text), int(total_text)  # type: ignore[arg-type]
        except ValueError:
            raise SliceError(
                f"slice numbers are not integers: index {_shown(index_text)!r}, total {_shown(total_text)!r}"
            ) from None
        if total == 1:
            return RelayMessage(chunk, tag, ref)
        if not 0 < total <= self.max_slices:
            raise SliceError(f"slice total {total} outside 1..{self.max_slices}")
        if not 0 <= index < total:
            raise SliceError(f"slice index {index} outside 0..{total - 1}")
        key = (ref, tag)
        slots = self._pending.get(key)
        if slots is None or len(slots) != total:
            slots = self._pending[key] = [None] * total
        slots[index] = chunk
        if any(piece is None for piece in slots):
            return None
        del self._pending[key]
        if len({isinstance(piece, bytes) for piece in slots}) != 1:
            raise SliceError(f"message {ref!r}/{tag!r} mixes text and binary slices")
        return RelayMessage(_join(slots, binary), tag, ref)  # type: ignore[arg-type]


def _shown(field: str | bytes | bytearray) -> str | bytes:
    """A number field as an error shows it: text for a text frame's (``TextBytes`` are ASCII), bytes for a binary's."""
    return field.decode(RELAY_ENCODING) if isinstance(field, bytearray) else field


def _join(pieces: list[str | bytes | memoryview], binary: bool) -> str | bytes | TextBytes:
    """The chunks of one message in one piece: bytes for binary slices, text (as ``str`` or ``TextBytes``) otherwise."""
    if binary:
        return b"".join(pieces)  # type: ignore[arg-type]
    if all(isinstance(piece, str) for piece in pieces):
        return "".join(pieces)  # type: ignore[arg-type]
    if any(isinstance(piece, str) for piece in pieces):
        # Short text frames come as str, long ones as TextBytes (ASCII): one message may have both.
        return "".join(piece if isinstance(piece, str) else bytes(piece).decode(RELAY_ENCODING) for piece in pieces)
    joined = TextBytes(sum(len(piece) for piece in pieces))
    at = 0
    for piece in pieces:
        joined[at : at + len(piece)] = piece
        at += len(piece)
    return joined
