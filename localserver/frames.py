"""Control frames: building the server's JSON frames and sorting the frames it receives, without I/O; the two
forms a relay text frame takes here without being copied into a ``str``."""

from __future__ import annotations

import json
from typing import Any, NamedTuple


class TextBytes(bytearray):
    """The payload of a received text frame kept as its bytes, checked to be ASCII (so they are its characters).

    A relay text runs to hundreds of KB and is only passed on: read into a buffer of its own size and kept
    there, it is never decoded into a ``str`` and copied back to bytes to be written.
    """

    __slots__ = ()


class TextParts(tuple):  # type: ignore[type-arg]
    """One text frame to write whose payload is these bytes-like pieces one after another (a slice frame's head
    and its chunk of packed text), written as they are rather than joined into one copy."""

    __slots__ = ()

    @property
    def size(self) -> int:
        """Bytes of the frame's payload."""
        return sum(map(len, self))

    def __str__(self) -> str:
        return b"".join(self).decode()


def control_frame(kind: str, data: Any = None, **top: Any) -> str:
    """One server control frame: ``{"type": kind, <top-level entries>, "data": data}`` as JSON text.

    ``data`` is left out when it is None. The text is always a JSON object: the client's listener
    dies for good on any other JSON value, so this function is the one way the server writes JSON.
    """
    frame: dict[str, Any] = {"type": kind, **top}
    if data is not None:
        frame["data"] = data
    return json.dumps(frame)


def printable(text: object, limit: int = 200) -> str:
    """Network text made safe for a console line: control characters dropped, length capped.

    Only the first ``limit`` characters are looked at: frames run to megabytes, and walking one on the
    loop would stall every other connection.
    """
    if isinstance(text, (bytes, bytearray, memoryview)):
        size = len(text)
        head = bytes(text[:limit]).decode("ascii", "replace")
    else:
        text = str(text)
        size = len(text)
        head = text[:limit]
    head = "".join(ch for ch in head if ch.isprintable())
    return head if size <= limit else head + f"...(+{size - limit})"


class Received(NamedTuple):
    """One frame received from a client, as logged per connection.

    ``frame`` is the decoded JSON object for control frames and None otherwise; ``raw`` is the frame as
    it arrived (a long ASCII text as its ``TextBytes``); ``kind`` is the control kind (None when absent)
    or one of the pseudo kinds below.

    A named tuple, not a frozen dataclass: one is made for every frame, and a tuple is made several times
    faster (a frozen dataclass sets each field through ``object.__setattr__``).
    """

    kind: str | None
    frame: dict[str, Any] | None
    raw: str | bytes | TextBytes

    #: Pseudo kinds for frames that are not control frames.
    SLICE = "<slice>"
    MALFORMED = "<malformed>"

    @property
    def data(self) -> Any:
        return None if self.frame is None else self.frame.get("data")

    def get(self, key: str, default: Any = None) -> Any:
        return default if self.frame is None else self.frame.get(key, default)


def classify(raw: str | bytes | TextBytes) -> Received:
    """Sort one incoming frame: a control frame (text starting with ``{``), a slice frame, or malformed.

    Control texts may carry the bare tokens NaN, Infinity and -Infinity, which the json module reads.
    A text that starts with ``{`` but does not decode to a JSON object is malformed; the connection lives on.
    """
    if isinstance(raw, str) and raw.startswith("{"):
        try:
            value = json.loads(raw)
        except (ValueError, RecursionError):
            # RecursionError: nesting deeper than the interpreter's stack (a hostile or broken sender).
            return Received(Received.MALFORMED, None, raw)
        if not isinstance(value, dict):
            return Received(Received.MALFORMED, None, raw)
        kind = value.get("type")
        return Received(kind if isinstance(kind, str) else None, value, raw)
    return Received(Received.SLICE, None, raw)
