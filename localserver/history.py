"""Bounded logs of what a connection sent and received, so a long run holds a fixed amount of memory."""

from __future__ import annotations

from typing import Any

from .frames import Received, TextBytes, TextParts
from .slices import RelayMessage

#: Entries each log keeps while its connection is open (the newest win).
DEFAULT_HISTORY_FRAMES = 256
#: Bytes of frame or message text each log keeps while its connection is open. Kept small: a large relayed
#: message passes through three logs, and logs holding megabytes of old frames leave the allocator only
#: cold memory for each new one (a tenth of the server's time per step with 8 MiB).
DEFAULT_HISTORY_BYTES = 2**20
#: Bytes each log keeps once its connection has left: enough for tests to look back at control frames.
DEFAULT_CLOSED_HISTORY_BYTES = 2**20
#: Connections that have left and are still kept for inspection; older ones are forgotten.
DEFAULT_MAX_CLOSED_PEERS = 256


_TEXTS = (str, bytes, bytearray, memoryview)
#: The exact types whose size is their len(): the texts the server logs, looked up by type alone.
_SIZED_BY_LEN = frozenset({str, bytes, bytearray, memoryview, TextBytes})
_ABSENT = object()


def entry_size(entry: Any) -> int:
    """Bytes an entry holds: its raw frame or packed text (``Received.raw``, ``RelayMessage.packed``) or itself.

    Every logged frame is sized here, several times per relayed message: the entries the server logs are told by
    their exact type first, without the chain of isinstance and getattr that any other entry takes.
    """
    kind = type(entry)
    if kind in _SIZED_BY_LEN:
        return len(entry)
    if kind is Received and type(entry.raw) in _SIZED_BY_LEN:
        return len(entry.raw)
    if kind is RelayMessage and type(entry.packed) in _SIZED_BY_LEN:
        return len(entry.packed)
    if isinstance(entry, TextParts):
        return entry.size
    if not isinstance(entry, _TEXTS):
        inner = getattr(entry, "raw", _ABSENT)
        entry = getattr(entry, "packed", None) if inner is _ABSENT else inner
    return len(entry) if isinstance(entry, _TEXTS) else 0


class History(list):  # type: ignore[type-arg]
    """A list that forgets its oldest entries beyond ``max_entries`` or ``max_bytes``; the newest always stays.

    A plain list underneath, so other threads may iterate, index and slice it while the loop appends
    (a deque would raise on a concurrent append).
    """

    def __init__(self, max_entries: int = DEFAULT_HISTORY_FRAMES, max_bytes: int = DEFAULT_HISTORY_BYTES) -> None:
        super().__init__()
        if max_entries < 1 or max_bytes < 0:
            raise ValueError(f"history limits must be positive, not {max_entries} entries / {max_bytes} bytes")
        self.max_entries, self.max_bytes = max_entries, max_bytes
        self._sizes: list[int] = []
        self.bytes = 0

    def append(self, entry: Any) -> None:  # type: ignore[override]
        # Every frame passes here, several times per relayed message, and a log that has run a while is
        # over a limit at every append: the usual trim (the oldest entry alone) is done here, any other by _trim.
        size = len(entry) if type(entry) in _SIZED_BY_LEN else entry_size(entry)
        list.append(self, entry)
        sizes = self._sizes
        sizes.append(size)
        total = self.bytes + size
        if len(sizes) > self.max_entries or total > self.max_bytes:
            if 1 < len(sizes) <= self.max_entries + 1 and total - sizes[0] <= self.max_bytes:
                total -= sizes[0]
                del self[0]
                del sizes[0]
            else:
                self.bytes = total
                self._trim()
                return
        self.bytes = total

    def shrink(self, max_bytes: int) -> None:
        """Lower the byte limit (when the connection leaves) and drop what is now over it, the newest included."""
        self.max_bytes = min(self.max_bytes, max_bytes)
        self._trim(keep_newest=False)

    def _trim(self, keep_newest: bool = True) -> None:
        keep = 1 if keep_newest else 0
        drop = 0
        total = self.bytes
        count = len(self._sizes)
        while count - drop > keep and (count - drop > self.max_entries or total > self.max_bytes):
            total -= self._sizes[drop]
            drop += 1
        if drop:
            del self[:drop]
            del self._sizes[:drop]
            self.bytes = total
