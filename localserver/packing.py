"""Packed relay text: base64 of LZ4 (block, 4-byte size prefix) of MessagePack, read and written without I/O.

The server only looks at map keys. Values it does not understand (NumPy arrays travel as MessagePack
extension values) come back out exactly as they went in.
"""

from __future__ import annotations

import base64
import binascii
import struct
from typing import Any

import lz4.block
import msgpack

from .constants import RELAY_ENCODING

#: Largest unpacked MessagePack body the server accepts, in bytes (the size prefix is read before decompressing).
DEFAULT_MAX_UNPACKED = 256 * 2**20


class PackError(ValueError):
    """Packed text that cannot be read: bad base64, a size over the cap, broken LZ4 or MessagePack."""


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
