"""Slice frames of relay connections: cutting a packed message and reassembling it, without I/O."""

from __future__ import annotations

import dataclasses
import math

from .constants import RELAY_ENCODING, SLICE_SEP, SLICE_SEP_BIN

#: Characters of packed text per slice frame the server sends: the client codec's piece size.
DEFAULT_SLICE_SIZE = 512 * 1024
#: Largest ``total`` a sender may announce; the slot list is sized from it.
DEFAULT_MAX_SLICES = 4096


class SliceError(ValueError):
    """A frame that cannot belong to any relay message (bad numbers, index out of range, mixed frame types)."""


@dataclasses.dataclass(frozen=True)
class RelayMessage:
    """One complete relay message as it travelled: packed text (or bytes) plus its ``tag`` and ``ref`` texts.

    ``whole`` marks a message that came as one unsliced frame, so it has no ``tag``/``ref`` of its own.
    """

    packed: str | bytes
    tag: str = ""
    ref: str = ""
    whole: bool = False

    @property
    def is_bare_notice(self) -> bool:
        """True for the one-slice message with an empty chunk (it stands for ``{ref, tag}`` only)."""
        return not self.whole and not self.packed


def slice_message(packed: str, ref: object, tag: object, size: int = DEFAULT_SLICE_SIZE) -> list[str]:
    """Cut packed text into slice frame texts in index order; an empty text gives one bare notice."""
    if size <= 0:
        raise ValueError(f"slice size must be positive, not {size}")
    if len(packed) <= size:  # the usual message: one frame
        return [f"{tag}{SLICE_SEP}0{SLICE_SEP}1{SLICE_SEP}{ref}{SLICE_SEP}{packed}"]
    total = math.ceil(len(packed) / size)
    head = f"{tag}{SLICE_SEP}"
    tail = f"{SLICE_SEP}{total}{SLICE_SEP}{ref}{SLICE_SEP}"
    return [f"{head}{i}{tail}{packed[i * size:(i + 1) * size]}" for i in range(total)]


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

    def receive(self, frame: str | bytes) -> RelayMessage | None:
        sep = SLICE_SEP_BIN if isinstance(frame, bytes) else SLICE_SEP
        parts = frame.split(sep, 4)
        if len(parts) != 5:
            return RelayMessage(frame, whole=True)
        tag, index_text, total_text, ref, chunk = parts
        if isinstance(frame, bytes):
            try:
                tag, ref = tag.decode(RELAY_ENCODING), ref.decode(RELAY_ENCODING)
            except UnicodeDecodeError:
                raise SliceError(f"binary slice with a tag or ref outside {RELAY_ENCODING}") from None
        try:
            index, total = int(index_text), int(total_text)
        except ValueError:
            raise SliceError(f"slice numbers are not integers: index {index_text!r}, total {total_text!r}") from None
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
        kinds = {type(piece) for piece in slots}
        if len(kinds) != 1:
            raise SliceError(f"message {ref!r}/{tag!r} mixes text and binary slices")
        joiner = b"" if isinstance(chunk, bytes) else ""
        return RelayMessage(joiner.join(slots), tag, ref)  # type: ignore[arg-type]
