"""Every MessagePack type byte is read by the codec's unpacker and walked over by its map splicer alike, as the
msgpack library reads it."""

import struct

import msgpack
import pytest
from splice_kit import BIG, DROP, TAIL, kept, literal_block_text

from kestrix._internal import codec
from localserver.packing import unpack

# The width of the length field after each type byte that has one; three elements, entries or bytes follow.
LENGTH_FIELD = {
    0xC4: 1,
    0xC5: 2,
    0xC6: 4,  # bin
    0xC7: 1,
    0xC8: 2,
    0xC9: 4,  # ext
    0xD9: 1,
    0xDA: 2,
    0xDB: 4,  # str
    0xDC: 2,
    0xDD: 4,  # array
    0xDE: 2,
    0xDF: 4,
}  # map
EXT = frozenset({0xC7, 0xC8, 0xC9})
ARRAYS = frozenset({0xDC, 0xDD})
MAPS = frozenset({0xDE, 0xDF})
# What follows the type bytes whose size is fixed: numbers at their full width (the top bit set, so a reader that
# takes the wrong width or sign shows it) and fixext data after an ext code.
WIDE = bytes.fromhex("fedcba9876543210")
FIXED = {
    0xCA: struct.pack(">f", 1.5),
    0xCB: struct.pack(">d", -2.25),
    0xCC: WIDE[:1],
    0xCD: WIDE[:2],
    0xCE: WIDE[:4],
    0xCF: WIDE,
    0xD0: WIDE[:1],
    0xD1: WIDE[:2],
    0xD2: WIDE[:4],
    0xD3: WIDE,
    0xD4: b"\x05" + WIDE[:1],
    0xD5: b"\x05" + WIDE[:2],
    0xD6: b"\x05" + WIDE[:4],
    0xD7: b"\x05" + WIDE,
    0xD8: b"\x05" + WIDE + WIDE,
}
NEVER_USED = 0xC1


def items(count):
    """`count` small values: 0, 1, 2, ..."""
    return bytes(range(count))


def entries(count):
    """`count` map entries: "k0": 0, "k1": 1, ..."""
    return b"".join(msgpack.packb(f"k{i}") + msgpack.packb(i) for i in range(count))


def one_value(b):
    """MessagePack bytes of one value whose type byte is `b`."""
    head = bytes([b])
    if b <= 0x7F or b >= 0xE0 or b in (0xC0, 0xC2, 0xC3, NEVER_USED):
        return head
    if b <= 0x8F:
        return head + entries(b & 0x0F)
    if b <= 0x9F:
        return head + items(b & 0x0F)
    if b <= 0xBF:
        return head + b"s" * (b & 0x1F)
    if b in FIXED:
        return head + FIXED[b]
    length = (3).to_bytes(LENGTH_FIELD[b], "big")
    if b in ARRAYS:
        return head + length + items(3)
    if b in MAPS:
        return head + length + entries(3)
    return head + length + (b"\x05" if b in EXT else b"") + b"abc"


@pytest.mark.parametrize("b", range(256), ids=lambda b: f"{b:02x}")
def test_every_type_byte_is_read_and_walked_over_as_the_library_reads_it(b):
    """The unpacker reads a value of each type byte as msgpack does; the splicer walks over it to the map's end and
    keeps its bytes as they came. The never-used byte is refused by both."""
    value_raw = one_value(b)
    message = b"\x83" + msgpack.packb("rid") + msgpack.packb("4/0") + msgpack.packb("obs") + msgpack.packb(BIG)
    message += msgpack.packb("v") + value_raw
    text = literal_block_text(message)
    if b == NEVER_USED:
        with pytest.raises(ValueError):
            codec.unpack_response(text)
        assert codec.splice_map(text, DROP, TAIL) is None
        return
    want = msgpack.unpackb(message, strict_map_key=False)
    assert codec.unpack_response(text) == want
    pieces = codec.splice_map(text, DROP, TAIL)
    assert pieces is not None
    out = b"".join(pieces)
    assert unpack(out) == codec.unpack_response(out) == kept(want)
