"""Packed relay text: base64 of LZ4 (block, 4-byte size prefix) of MessagePack, read and written without I/O.

Two forms of the same format:

- ``decode``/``encode``/``encode_to_send``: the package's own codec, used for every routed relay message.
  NumPy arrays come out as arrays and go back as the same array entries, tuples (extension 2) as tuples that
  go back as the same extension, extension values of other codes stay opaque, and the codec's object and size caps apply on top of the server's own size cap. It is many times faster
  than the Python libraries on large observations, and the server reads every request and reply.
- ``unpack``/``pack``: the same format written with the Python msgpack, lz4 and base64 libraries, which
  leave every extension value (arrays included) exactly as it came; for tools and tests that want the
  bytes as they travelled.
"""

from __future__ import annotations

import base64
import binascii
import struct
from typing import Any

import lz4.block
import msgpack

from kestrix._internal import codec as _codec

from . import constants as C
from .constants import RELAY_ENCODING
from .frames import TextParts

#: Largest unpacked MessagePack body the server accepts, in bytes (the size prefix is read before decompressing).
DEFAULT_MAX_UNPACKED = 256 * 2**20
#: Packed texts shorter than this many characters are sent as ``str`` frames, longer ones as views of their bytes.
SEND_AS_TEXT_BELOW = 16 * 1024


class PackError(ValueError):
    """Packed text that cannot be read: bad base64, a size over the cap, broken LZ4 or MessagePack."""


def _check_declared_size(packed: str | bytes, max_unpacked: int) -> None:
    """Refuse a message whose LZ4 size prefix is over the cap, reading only its first 8 characters.

    A head that does not decode is left to the full read, which refuses it with its own reason.
    """
    try:
        head = binascii.a2b_base64(packed[:8], strict_mode=True)
    except (binascii.Error, ValueError):
        return
    if len(head) >= 4:
        size = int.from_bytes(head[:4], "little")
        if size > max_unpacked:
            raise PackError(f"packed message unpacks to {size} bytes, over the cap of {max_unpacked}")


def decode(packed: str | bytes, max_unpacked: int = DEFAULT_MAX_UNPACKED) -> Any:
    """The value a packed text carries, read by the package's codec (arrays as NumPy arrays).

    Refused with ``PackError``: a size prefix over ``max_unpacked`` (before anything is decompressed),
    anything over the codec's own ``MAX_UNPACKED_SIZE``/``MAX_UNPACKED_OBJECTS``, and text that is not
    base64, LZ4 or MessagePack.
    """
    codec_cap = _codec.MAX_UNPACKED_SIZE  # read at every call, like the codec itself does
    if codec_cap is None or codec_cap > max_unpacked:
        _check_declared_size(packed, max_unpacked)  # the codec's own check would let this size through
    try:
        return _codec.unpack_response(packed)
    except Exception as error:  # the codec raises the error classes of base64, LZ4, MessagePack and its caps
        raise PackError(f"packed text cannot be read: {type(error).__name__}: {error}") from None


def encode(value: Any) -> str:
    """Packed text of a value ``decode`` returned (or any payload the package's codec packs)."""
    return _codec.pack_request(value)


def encode_to_send(value: Any) -> str | bytes:
    """``encode``'s packed text for a message the server only writes out, in the form that costs least to send.

    A long text comes as the ASCII bytes the codec wrote, sent as views of them: no ``str`` of the message is
    made and copied again. One shorter than ``SEND_AS_TEXT_BELOW`` comes as ``str``, which is cut and written
    for less than views of bytes.
    """
    packed = _codec.pack_request_bytes(value)
    return packed if len(packed) >= SEND_AS_TEXT_BELOW else packed.decode(RELAY_ENCODING)


def encode_spliced(packed: Any, drop: frozenset[str], tail: dict[str, Any]) -> TextParts | None:
    """``encode_to_send`` of a map changed only at its top level, from the map's own packed text ``packed``.

    The map ``packed`` carries, less the entries keyed by ``drop`` and with ``tail``'s entries added at its end,
    as the pieces of one text: most of it a view of ``packed``, sent again as it came (a large observation is
    neither unpacked nor encoded again). None when that cannot be done and the caller packs the value itself:
    a short text, a message that LZ4 compressed, or kept entries that are not one run.
    """
    if isinstance(packed, str) or len(packed) < SEND_AS_TEXT_BELOW:
        return None
    pieces = _codec.splice_map(packed, drop, tail)
    return None if pieces is None else TextParts(pieces)


#: Keys a worker request carries that never reach a runner.
NOT_FORWARDED = frozenset(
    {C.RELAY_KIND_KEY, C.RID_KEY, C.RUNNER_INDEX_KEY, C.WORKER_ID_KEY, C.REF_KEY, C.REQUEST_TIMEOUT_KEY}
)

_codec.set_relay_vocabulary(
    C.RUNNER_REPLY_EXTRAS,
    NOT_FORWARDED,
    C.WORKER_TO_RUNNER_KEYS,
    {
        "kind": C.RELAY_KIND_KEY,
        "rid": C.RID_KEY,
        "runner_id": C.RUNNER_ID_KEY,
        "runner_index": C.RUNNER_INDEX_KEY,
        "relay_ref": C.RELAY_REF_KEY,
        "actions": C.RUNNER_ACTIONS_KEY,
        "request_timeout": C.REQUEST_TIMEOUT_KEY,
    },
    C.RID_SEP,
    SEND_AS_TEXT_BELOW,
)

#: ``forward_reply(packed, max_unpacked, kind, rid)``: a runner's reply to a one-runner request made its worker's
#: reply (``routing.join`` of it) on the packed bytes, its values checked as ``decode`` reads them but not made:
#: ``(the reply's rid, packed text)``, the text a ``str``, bytes or a tuple of ``TextParts`` pieces. None for
#: anything ``decode`` might refuse or read otherwise (not a map, keys that repeat, a value of a kind it rebuilds):
#: the caller then decodes it and refuses or forwards it as before.
forward_reply = _codec.forward_reply
#: ``forward_request(packed, max_unpacked, assigned, bindings, relay_ref)``: a worker request for one runner among
#: ``assigned`` made its runner request (``routing.split`` of it, packed) the same way: ``(kind, rid, slot,
#: environments stepped, packed runner request, runner rid)``. None for any other request (several runners, a runner
#: not assigned, an entry split refuses or merges, a text ``decode`` might refuse): the caller reads it in full.
forward_request = _codec.forward_request


def unpack(packed: str | bytes, max_unpacked: int = DEFAULT_MAX_UNPACKED) -> Any:
    """The value a packed text carries."""
    try:
        compressed = base64.b64decode(packed, validate=True)
    except (binascii.Error, ValueError) as error:
        raise PackError(f"packed text is not base64: {error}") from None
    if len(compressed) < 4:
        raise PackError("packed text too short for its size prefix")
    (size,) = struct.unpack_from("<I", compressed)
    if size > max_unpacked:
        raise PackError(f"packed message unpacks to {size} bytes, over the cap of {max_unpacked}")
    try:
        raw = lz4.block.decompress(compressed)
    except lz4.block.LZ4BlockError as error:
        raise PackError(f"packed text is not LZ4: {error}") from None
    try:
        return msgpack.unpackb(raw, raw=False, strict_map_key=False)
    except (ValueError, TypeError, msgpack.UnpackException, RecursionError) as error:
        raise PackError(f"packed text is not MessagePack: {type(error).__name__}: {error}") from None


def pack(value: Any) -> str:
    """Packed text for a value made of maps, lists, texts, numbers, bytes and extension values."""
    raw = msgpack.packb(value, use_bin_type=True)
    return base64.b64encode(lz4.block.compress(raw)).decode(RELAY_ENCODING)
