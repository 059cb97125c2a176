"""A large packed map sent on with top-level entries left out and added, its other entries' text reused."""

import struct

import msgpack
import numpy as np
import pytest
from splice_kit import BIG, DROP, TAIL, kept, literal_block_text

from kestrix._internal import codec
from localserver.packing import unpack


def spliced(packed, drop=DROP, tail=TAIL):
    pieces = codec.splice_map(packed, drop, tail)
    return None if pieces is None else b"".join(pieces)


def entries(front, count):
    """A map with `front` first, then one large entry and `count` - 1 small ones, then the extras to leave out."""
    value = dict(front)
    value["obs"] = BIG
    value.update({f"k{i}": i for i in range(count - 1)})
    value.update({"type": "step", "runner_id": "r-7", "seq": 3, "rid": "41/0"})
    return value


@pytest.mark.parametrize("count", [1, 3, 14, 15, 16, 40])
@pytest.mark.parametrize("front", [{}, {"rid": "4"}, {"rid": "41"}, {"rid": "417"}, {"relay_ref": "w-1", "seq": 1}])
def test_the_map_comes_out_renamed_and_whole_for_both_readers(front, count):
    """Whatever the extras before the kept entries and however many entries there are, the spliced text reads back as
    the kept entries then the added ones, in order, for the codec and for the msgpack/lz4 libraries alike. Up to 15
    entries a header width always fits; beyond, one offset in three has none and the caller packs anew."""
    value = entries(front, count)
    text = literal_block_text(msgpack.packb(value))
    out = spliced(text)
    if count + len(TAIL) <= 15:
        assert out is not None
    if out is None:
        return
    want = kept(value)
    got = codec.unpack_response(out)
    assert list(got) == list(want) and got == want
    assert unpack(out) == want


def test_every_kind_of_value_is_walked_over_and_kept_as_it_came():
    """Kept entries of every MessagePack type and width (strings, binaries, extensions, numbers, nested containers)
    come through unchanged, their bytes unread."""
    value = {
        "rid": "9/0",
        "obs": BIG,
        "s": ["a", "b" * 40, "c" * 300, "d" * 70_000],
        "b": [b"x", b"y" * 300, b"z" * 70_000],
        "e": [msgpack.ExtType(5, b"q" * n) for n in (1, 2, 4, 8, 16, 3, 300, 70_000)],
        "n": [None, True, False, 7, -3, 200, -200, 70_000, -70_000, 2**40, -(2**40), 2**63, 1.5],
        "f32": struct.unpack(">f", struct.pack(">f", 0.25))[0],
        "nest": {"m": {"l": [[1, [2, {"x": [3]}]], {}]}, "many": list(range(1000))},
        "type": "step",
    }
    raw = msgpack.packb(value, use_single_float=False)
    out = spliced(literal_block_text(raw))
    assert out is not None
    want = kept(value)
    assert unpack(out) == want


@pytest.mark.parametrize(
    "case",
    [
        "text",
        "compressed",
        "not a map",
        "extras between kept entries",
        "short",
        "truncated",
        "not base64 in the header",
        "count over the bytes",
        "never-used byte",
        "bytes after the map",
        "too many values to walk",
        "nothing kept",
        "not bytes",
    ],
)
def test_what_cannot_be_spliced_is_left_to_the_packer(case):
    """Each of these gives None, never an error and never a wrong text: the caller packs the joined value itself."""
    value = entries({}, 3)
    raw = msgpack.packb(value)
    packed = literal_block_text(raw)
    if case == "text":
        packed = packed.decode()
    elif case == "compressed":
        packed = codec.pack_request_bytes({"obs": bytes(100_000), "rid": "1/0"})
    elif case == "not a map":
        packed = literal_block_text(msgpack.packb([BIG, BIG]))
    elif case == "extras between kept entries":
        packed = literal_block_text(msgpack.packb({"obs": BIG, "rid": "1/0", "more": BIG}))
    elif case == "short":
        packed = literal_block_text(msgpack.packb({"obs": b"x" * 4000, "rid": "1/0"}))
    elif case == "truncated":
        packed = packed[:-4]
    elif case == "not base64 in the header":
        packed = packed[:10] + b"*" + packed[11:]
    elif case == "count over the bytes":
        packed = literal_block_text(b"\x85" + raw[1:])
    elif case == "never-used byte":
        packed = literal_block_text(msgpack.packb({"obs": BIG, "k": None})[:-1] + b"\xc1")
    elif case == "bytes after the map":
        packed = literal_block_text(raw + b"\x00")
    elif case == "too many values to walk":
        packed = literal_block_text(msgpack.packb({"obs": BIG, "many": list(range(5000))}))
    elif case == "nothing kept":
        packed = literal_block_text(msgpack.packb({"rid": BIG}))
    elif case == "not bytes":
        packed = 12345
    assert codec.splice_map(packed, DROP, TAIL) is None


def test_the_kept_text_is_a_read_only_view_of_the_message_it_came_in():
    """The large part of the text is the received buffer itself, never copied, and cannot be written through."""
    packed = bytearray(codec.pack_request_bytes({"obs": np.frombuffer(BIG * 3, np.uint8), "rid": "2/1"}))
    head, middle, rest = codec.splice_map(packed, DROP, TAIL)
    assert middle.obj is packed and middle.readonly
    assert len(middle) > len(packed) - 2048 and isinstance(head, bytes) and isinstance(rest, bytes)
    got = codec.unpack_response(head + bytes(middle) + rest)
    assert np.array_equal(got["obs"], np.frombuffer(BIG * 3, np.uint8)) and list(got) == ["obs", *TAIL]
