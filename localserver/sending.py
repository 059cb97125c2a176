"""What the server writes: control pushes through the fault switches (``apply_faults``), relay messages as
slice frames, relay notices, and the echo of unpaired relay connections.

The hazards: two messages' slices interleaved on one connection (a message is written under the peer's
send lock, or at once in one go when nobody holds it), and a message copied again to be cut (a long one
goes out as views of its bytes).
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Mapping
from typing import Any, Protocol

from . import constants as C
from .faults import RELAY, Faults
from .frames import TextParts, control_frame
from .log_masks import UNSHOWN_KINDS
from .packing import SEND_AS_TEXT_BELOW
from .peer import Peer
from .slices import Packed, RelayMessage, slice_frames, slice_message

logger = logging.getLogger("localserver")


class SendingHost(Protocol):
    """What the server's sending reads of the server: its fault switches and the size it cuts slices at (both may be
    changed while it serves)."""

    faults: Faults
    slice_size: int


class Sending:
    """Sends control frames and relay messages to one peer."""

    def __init__(self, host: SendingHost) -> None:
        self.host = host

    # -- pushes on demand ------------------------------------------------------

    async def send(self, peer: Peer, kind: str, data: Any = None) -> bool:
        """Send ``{"type": kind, "data": data}`` through the fault switches; False when a switch withheld it."""
        if not await self.apply_faults(peer, kind):
            return False
        if isinstance(data, Mapping) and self.host.faults.applies_to(peer.role):
            dropped = self.host.faults.omit_keys.get(kind, ())
            data = {k: v for k, v in data.items() if k not in dropped}
        await peer.send_raw(control_frame(kind, data), f"{kind} (not shown)" if kind in UNSHOWN_KINDS else None)
        return True

    async def heartbeat(self, peer: Peer, count: Any, total: Any = None) -> bool:
        data = {"count": count} if total is None else {"count": count, "total": total}
        return await self.send(peer, C.KIND_HEARTBEAT, data)

    async def service_log(self, peer: Peer, service: Any, level: Any, note: Any, details: Any = None) -> bool:
        data = {"service": service, "level": level, "note": note}
        if details is not None:
            data["details"] = details
        return await self.send(peer, C.KIND_SERVICE_LOG, data)

    async def variables(self, peer: Peer, values: Mapping[str, Any]) -> bool:
        return await self.send(peer, C.KIND_VARIABLES, dict(values))

    async def relay_notice(self, peer: Peer, **entries: Any) -> None:
        """Send a relay notice (a JSON object with the notice code); the client answers and returns it."""
        async with peer.send_lock:
            await peer.send_raw(
                control_frame(C.KIND_RELAY_NOTICE, None, **{C.NOTICE_CODE_KEY: C.NOTICE_CODE, **entries})
            )

    async def send_relay(
        self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF, tag: object = C.DEFAULT_TAG
    ) -> None:
        """Send one packed message as slice frames, in index order, never interleaved with another message."""
        async with peer.send_lock:
            for frame in self._slices(packed, ref, tag):
                await peer.send_raw(frame)

    def send_relay_now(
        self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF, tag: object = C.DEFAULT_TAG
    ) -> bool:
        """``send_relay`` without waiting; False, with nothing sent, while another message is being written to the peer.

        Written in one go, the slices cannot interleave with another message's.
        """
        if peer.send_lock.locked():
            return False
        size = self.host.slice_size
        if type(packed) is str and 0 < size and len(packed) <= size and len(packed) < _VIEWS_FROM:
            # The usual relayed message: slice_message's one frame, cut without its list and calls.
            sep = C.SLICE_SEP
            peer.send_raw_now(f"{tag}{sep}0{sep}1{sep}{ref}{sep}{packed}")
            return True
        for frame in self._slices(packed, ref, tag):
            peer.send_raw_now(frame)
        return True

    def _slices(self, packed: Packed, ref: object, tag: object) -> list[str] | list[TextParts]:
        """The slice frames of a packed message: each a head and a view of the message's ASCII bytes.

        The bytes of a long packed ``str`` are the one copy of the message the server makes to send it. A short
        one is cut as text, which costs less than views when copying costs next to nothing (and a ``str`` that
        is not ASCII, which no codec writes, is cut by characters as it always was).
        """
        if isinstance(packed, str):
            if len(packed) < _VIEWS_FROM or not packed.isascii():
                return slice_message(packed, ref, tag, self.host.slice_size)
            packed = packed.encode(C.RELAY_ENCODING)
        return slice_frames(packed, ref, tag, self.host.slice_size)

    # -- fault switches ----------------------------------------------------------

    async def apply_faults(self, peer: Peer, kind: str) -> bool:
        """Run the switches due before a reply of ``kind``; False when the reply must not be sent."""
        f = self.host.faults
        if not f.armed(kind) or not f.applies_to(peer.role):
            return True
        if f.take("cut", kind):
            await peer.cut()
            return False
        if f.take("close", kind):
            await peer.close()
            return False
        if f.take("omit", kind):
            logger.debug("! #%d %s withheld", peer.number, kind)
            return False
        if delay := f.delay.get(kind):
            await asyncio.sleep(delay)
        for frame in f.take_injected(kind):
            await peer.send_raw(frame)
        return True

    # -- relay ---------------------------------------------------------------------

    def echo(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        """Send a completed relay message back on its own connection, re-sliced at the server's size.

        Sent at once unless a fault switch or another message being written makes it wait (then the
        awaitable that sends it is returned).
        """
        f = self.host.faults
        if (f.armed(RELAY) and f.applies_to(peer.role)) or peer.send_lock.locked():
            return self._echo_later(peer, message)
        if message.whole:
            peer.send_raw_now(message.packed)
        else:
            self.send_relay_now(peer, _text(message.packed), ref=message.ref, tag=message.tag)
        return None

    async def _echo_later(self, peer: Peer, message: RelayMessage) -> None:
        if not await self.apply_faults(peer, RELAY):
            return
        if message.whole:
            await peer.send_raw(message.packed)
            return
        await self.send_relay(peer, _text(message.packed), ref=message.ref, tag=message.tag)


#: Characters of packed text from which a message is sent as views of its bytes rather than as texts.
_VIEWS_FROM = SEND_AS_TEXT_BELOW


def _text(packed: Packed) -> Packed:
    """A message's packed text to be sent in text frames: the chunks of binary slices must be ASCII."""
    if isinstance(packed, bytes) and not packed.isascii():
        packed.decode(C.RELAY_ENCODING)  # raises UnicodeDecodeError: the frame is dropped, as one that cannot be served
    return packed
