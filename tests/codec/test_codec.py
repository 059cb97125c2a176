"""The wire codec: packed messages, slice texts, space dicts, Timeouts and swallow_exc."""

import asyncio
import base64
import binascii
import collections
import dataclasses
import math
import re
import textwrap

import gymnasium.spaces as spaces
import lz4.block
import msgpack
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import MS, run_child

# The reference pipeline, written with the Python libraries: the codec must read what it writes
# and write what it reads.
from bench.reference_codec import ref_default, ref_encode, ref_pack, ref_unpack  # noqa: E402
from kestrix._internal import codec


def assert_same(got, want):
    """Deep equality that also compares array dtype, shape and exact container types."""
    assert type(got) is type(want), (got, want)
    if isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape
        if want.dtype == object:
            for g, w in zip(got.ravel(), want.ravel()):
                assert_same(g, w)
        else:
            np.testing.assert_array_equal(got, want)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want


def make_msg(raw_msgpack: bytes) -> str:
    return base64.b64encode(lz4.block.compress(raw_msgpack)).decode("ascii")


def nested_tuple_exts(levels: int) -> bytes:
    """MessagePack of a 1-tuple in a 1-tuple ... `levels` deep, each tuple extension 2 with a 32-bit length."""
    raw = b"\x90"
    for _ in range(levels):
        body = b"\x91" + raw
        raw = b"\xc9" + len(body).to_bytes(4, "big") + b"\x02" + body
    return raw


Point = collections.namedtuple("Point", "x y")
RNG = np.random.default_rng(7)

# (payload, what comes back)
ROUND_TRIPS = {
    "bare array": (np.arange(12, dtype=np.float32).reshape(3, 4), np.arange(12, dtype=np.float32).reshape(3, 4)),
    "0-d array": (np.array(3.5), np.array(3.5)),
    "empty axis": (np.zeros((2, 0, 3), np.int16), np.zeros((2, 0, 3), np.int16)),
    "big-endian": (np.arange(5, dtype=">i4"), np.arange(5, dtype=">i4")),
    "bool array": (np.array([True, False]), np.array([True, False])),
    "non-contiguous": (np.arange(20).reshape(4, 5)[:, ::2], np.arange(20).reshape(4, 5)[:, ::2].copy()),
    "fortran order": (np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.arange(6.0).reshape(2, 3)),
    # Strided arrays are written item by item in C order: reversed axes step back, a broadcast axis repeats.
    "reversed and transposed": (
        np.arange(24, dtype=np.int32).reshape(2, 3, 4)[::-1].transpose(2, 0, 1),
        np.arange(24, dtype=np.int32).reshape(2, 3, 4)[::-1].transpose(2, 0, 1).copy(),
    ),
    "strided last axis": (
        np.arange(30, dtype=np.uint8).reshape(5, 6)[1::2, ::-3],
        np.arange(30, dtype=np.uint8).reshape(5, 6)[1::2, ::-3].copy(),
    ),
    "broadcast": (np.broadcast_to(np.arange(3.0), (4, 3)), np.broadcast_to(np.arange(3.0), (4, 3)).copy()),
    "transposed state": (
        np.arange(32.0).reshape(4, 8).T.astype(np.float32),
        np.arange(32.0).reshape(4, 8).T.astype(np.float32).copy(),
    ),
    "uint8 frames": (RNG.integers(0, 256, (84, 84, 4), dtype=np.uint8),) * 2,
    "nested": ({"a": [({"x": np.ones(3, np.float64)},)]}, {"a": [({"x": np.ones(3, np.float64)},)]}),
    # Tuples travel as extension 2 around the array of their elements and come back tuples at any depth, as
    # map keys and inside object arrays; lists stay lists. The lengths pick every ext head MessagePack has.
    "tuples": (
        {"pair": (3, "x"), "nested": {"tup": (1.5, np.int8(2))}, "in list": [(), ([1], (None,))], (1, ("k",)): 0},
        {"pair": (3, "x"), "nested": {"tup": (1.5, np.int8(2))}, "in list": [(), ([1], (None,))], (1, ("k",)): 0},
    ),
    "tuple of arrays": ((np.zeros(2, np.float32), np.arange(3)),) * 2,
    "tuples in object arrays": (
        np.array([(1, "a"), None, ((2.5,),)], dtype=object),
        np.array([(1, "a"), None, ((2.5,),)], dtype=object),
    ),
    "tuple lengths": (
        [tuple(range(n)) for n in (0, 1, 3, 7, 15, 16, 200, 70000)],
        [tuple(range(n)) for n in (0, 1, 3, 7, 15, 16, 200, 70000)],
    ),
    # The common exact NumPy scalar types come back with their dtype; the others as their item().
    "numpy scalars": (
        [np.float32(1.5), np.int64(-7), np.bool_(True), np.uint8(200)],
        [np.float32(1.5), np.int64(-7), np.bool_(True), np.uint8(200)],
    ),
    "numpy scalar extremes": (
        [
            np.int8(-128),
            np.int16(-32768),
            np.int32(-(2**31)),
            np.int64(-(2**63)),
            np.uint8(255),
            np.uint16(65535),
            np.uint32(2**32 - 1),
            np.uint64(2**64 - 1),
            np.float32(3.4e38),
            np.float32(0.1),
            np.float64(-1e-300),
            np.bool_(False),
            np.float16(1.5),
            np.longlong(5),
            np.intc(-3),
        ],
        [
            np.int8(-128),
            np.int16(-32768),
            np.int32(-(2**31)),
            np.int64(-(2**63)),
            np.uint8(255),
            np.uint16(65535),
            np.uint32(2**32 - 1),
            np.uint64(2**64 - 1),
            np.float32(3.4e38),
            np.float32(0.1),
            np.float64(-1e-300),
            np.bool_(False),
            np.float16(1.5),
            5,
            np.int32(-3),
        ],
    ),
    # A vector env batches texts, NumPy bools and Nones of its envs' infos into object arrays: their elements
    # travel, each as any value does, and the same object array comes back.
    "object arrays": (
        {
            "s": np.array(["ok", None, np.bool_(True), np.float16(0.5)], dtype=object),
            "grid": np.array([["a", [1, 2]], [{"k": np.arange(2)}, -1.5]], dtype=object).T,
            "none": np.empty((0, 3), dtype=object),
        },
        {
            "s": np.array(["ok", None, np.bool_(True), np.float16(0.5)], dtype=object),
            "grid": np.array([["a", [1, 2]], [{"k": np.arange(2)}, -1.5]], dtype=object).T.copy(),
            "none": np.empty((0, 3), dtype=object),
        },
    ),
    "integer keys": ({3: "c", 1: "a", -2: b"b"}, {3: "c", 1: "a", -2: b"b"}),
    "numpy integer key": ({np.int64(5): 1}, {5: 1}),
    "numpy scalar in a tuple key": ({(np.int8(1), ("a", np.float32(0.5))): 1}, {(1, ("a", 0.5)): 1}),
    "bytes and text": (
        {"b": b"\x00\xff", "t": "h\u00e9llo \u2603", "e": "", "be": b""},
        {"b": b"\x00\xff", "t": "h\u00e9llo \u2603", "e": "", "be": b""},
    ),
    "scalars": (
        [None, True, False, 0, -1, 2**64 - 1, -(2**63), 1e300, -0.0],
        [None, True, False, 0, -1, 2**64 - 1, -(2**63), 1e300, -0.0],
    ),
    "named tuple and subclasses": (
        {"p": Point(1, 2), "o": collections.OrderedDict(b=1, a=2)},
        {"p": (1, 2), "o": {"b": 1, "a": 2}},
    ),
    "ExtType value is a tuple to the walk": ({"e": msgpack.ExtType(3, b"x")}, {"e": (3, b"x")}),
    "flag false stays a dict": ({"is_ndarray": False, "x": 1}, {"is_ndarray": False, "x": 1}),
    "large strings and lists": (
        {"s": "x" * 70000, "l": list(range(70000))},
        {"s": "x" * 70000, "l": list(range(70000))},
    ),
}


@pytest.mark.parametrize("payload,expected", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_and_reference(payload, expected):
    """Payloads come back equal through the codec, and each side reads the other's messages."""
    packed = codec.pack_request(payload)
    assert isinstance(packed, str) and packed.isascii()
    assert_same(codec.unpack_response(packed), expected)
    assert_same(ref_unpack(packed), expected)
    assert_same(codec.unpack_response(ref_pack(payload)), expected)
    # Same MessagePack bytes inside as the Python msgpack writes for the converted payload.
    inner = lz4.block.decompress(base64.b64decode(packed))
    assert inner == msgpack.packb(ref_encode(payload), use_bin_type=True, default=ref_default)


LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63), 2**64 - 1),
    st.floats(allow_nan=False),
    st.text(max_size=40),
    st.binary(max_size=300),
    st.integers(-(2**31), 2**31 - 1).map(np.int32),
    st.floats(width=32, allow_nan=False).map(np.float32),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.booleans().map(np.bool_),
)
PAYLOADS = st.recursive(
    LEAVES,
    lambda inner: st.one_of(
        st.lists(inner, max_size=20),
        st.lists(inner, max_size=5).map(tuple),
        # Without the array flag as a key: a dict carrying it is an array dict, not a plain payload.
        st.dictionaries(
            st.one_of(st.text(max_size=10).filter(lambda k: k != "is_ndarray"), st.integers(-(2**40), 2**40)),
            inner,
            max_size=20,
        ),
    ),
    max_leaves=60,
)


@settings(max_examples=300, deadline=None)
@given(PAYLOADS)
def test_random_payloads_pack_as_python_msgpack_does(payload):
    """Random nested payloads pack to exactly the bytes Python's msgpack writes, and come back equal."""
    packed = codec.pack_request(payload)
    assert lz4.block.decompress(base64.b64decode(packed)) == msgpack.packb(
        ref_encode(payload), use_bin_type=True, default=ref_default
    )
    assert codec.unpack_response(packed) == ref_unpack(packed)


def test_arrays_come_back_as_owning_writeable_copies():
    """A decoded array is writeable, owns its memory and shares none with the input text."""
    packed = codec.pack_request({"a": np.arange(10, dtype=np.int32), "b": [np.ones(3)]})
    data = packed.encode()
    out = codec.unpack_response(data)
    for arr in (out["a"], out["b"][0]):
        assert arr.flags.writeable and arr.flags.owndata
        assert not np.shares_memory(arr, np.frombuffer(data, np.uint8))
        arr[0] = 42  # writing must not disturb anything else


def test_numpy_scalars_keep_their_dtype_and_old_messages_read_as_before():
    """NumPy scalars come back with their dtype (an info's float32 stays float32), a message that carries them as
    plain MessagePack numbers (an older peer's) reads as it did, and an extension of NumPy scalar data the codec
    does not write is refused with ValueError."""
    out = codec.unpack_response(codec.pack_request({"f": np.float32(0.25), "i": np.int64(3), "b": np.bool_(0)}))
    assert [type(v) for v in out.values()] == [np.float32, np.int64, np.bool_]
    old = codec.unpack_response(make_msg(msgpack.packb({"f": 0.25, "i": 3, "b": False})))
    assert [type(v) for v in old.values()] == [float, int, bool]
    for data in (b"", b"z1234", b"f1", b"f1234567", b"i\x01\x02\x03", b"b"):
        with pytest.raises(ValueError, match="NumPy scalar extension"):
            codec.unpack_response(make_msg(msgpack.packb({"x": msgpack.ExtType(codec.NUMPY_SCALAR_EXT_CODE, data)})))


def test_text_and_bytes_input_give_the_same_payload():
    """unpack_response reads the packed text and its bytes (or a bytearray) alike."""
    packed = codec.pack_request({"x": np.arange(3)})
    for form in (packed, packed.encode(), bytearray(packed.encode()), memoryview(packed.encode())):
        assert_same(codec.unpack_response(form), {"x": np.arange(3)})


@pytest.mark.parametrize("bad", [{1, 2}, [1, {"a": frozenset()}], {"k": object()}], ids=["set", "nested", "object"])
def test_unpackable_values_raise_type_error_naming_the_type(bad):
    """A value MessagePack cannot write raises TypeError whose argument is its type."""
    with pytest.raises(TypeError) as info:
        codec.pack_request(bad)
    assert isinstance(info.value.args[0], type)


class ItemsGiven(dict):
    """A mapping whose items() gives keys no dict could hold."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize(
    "payload,kind",
    [(ItemsGiven([([1], 2)]), "list"), ({"info": ItemsGiven([((1, [2]), 3.0)])}, "tuple")],
    ids=["list", "tuple holding a list"],
)
def test_map_keys_that_cannot_be_read_back_are_refused_at_packing(payload, kind):
    """A key no reader could hold in a dict would fail at whoever unpacks it: packing refuses it, naming its type."""
    with pytest.raises(TypeError, match=rf"map key of type {kind} cannot be sent"):
        codec.pack_request(payload)


@pytest.mark.parametrize(
    "big, text", [(2**64, "65 bits (positive)"), (-(2**63) - 1, "64 bits (negative)"), (2**200, "201 bits")]
)
def test_integers_beyond_64_bits_are_refused(big, text):
    """Integers outside the 64-bit range raise TypeError naming the value's size and the limit."""
    with pytest.raises(TypeError, match=r"MessagePack integers range from -2\*\*63 to 2\*\*64-1") as info:
        codec.pack_request({"n": big})
    assert text in str(info.value)


def test_arrays_no_receiver_can_read_are_refused_naming_what_stops_them():
    """An object array travels as its elements, so an element the codec cannot carry is refused by its own type; an
    array of a dtype no receiver can rebuild from its text (structured, sub-array) is refused naming the dtype, at
    packing and not at whoever unpacks it; an object array as raw bytes (a map key) stays refused."""
    with pytest.raises(TypeError) as caught:
        codec.pack_request({"a": np.array([1, {2, 3}], dtype=object)})
    assert caught.value.args == (set,)
    for dtype, text in [
        ([("a", "i4"), ("b", "f4")], "[('a', '<i4'), ('b', '<f4')]"),
        ([("v", "i4", (2,))], "[('v', '<i4', (2,))]"),
        ([("o", "O")], "[('o', 'O')]"),
    ]:
        array = np.zeros(4, dtype=dtype)
        for pack in (codec.pack_request, codec.convert_ndarrays_to_nested, codec._default):
            with pytest.raises(TypeError, match=re.escape(f"an array of dtype {text} cannot be packed")):
                pack({"obs": array} if pack is not codec._default else array)
    with pytest.raises(TypeError, match="Python objects"):
        codec._default(np.array([1, "x"], dtype=object))


def test_deep_or_cyclic_payloads_are_refused():
    """Nesting deeper than MessagePack's limit, or a cycle, raises ValueError instead of crashing."""
    cyclic = []
    cyclic.append(cyclic)
    deep = []
    for _ in range(600):
        deep = [deep]
    for payload in (cyclic, deep):
        with pytest.raises(ValueError, match="recursion limit"):
            codec.pack_request(payload)


def test_flag_key_makes_a_user_mapping_an_array_dict():
    """A user mapping with a true flag is read as an array dict and fails on the missing keys."""
    packed = codec.pack_request({"m": {"is_ndarray": 1, "dtype": "int8"}})
    with pytest.raises(KeyError, match="buffer"):
        codec.unpack_response(packed)


def test_array_dict_in_another_layout_is_rebuilt():
    """An array dict written with other key order or types is still rebuilt as an array."""
    raw = msgpack.packb({"shape": (2,), "buffer": b"\x01\x00\x02\x00", "dtype": "<u2", "is_ndarray": True})
    assert_same(codec.unpack_response(make_msg(raw)), np.array([1, 2], np.uint16))


def test_extension_types():
    """Extension 0 comes back as a flat read-only uint8 view; other codes as msgpack.ExtType."""
    raw = msgpack.packb([msgpack.ExtType(0, b"\x01\x02\x03\x04"), msgpack.ExtType(5, b"zz")])
    arr, other = codec.unpack_response(make_msg(raw))
    assert arr.dtype == np.uint8 and arr.shape == (4,) and not arr.flags.writeable
    assert other == msgpack.ExtType(5, b"zz")
    ts = msgpack.Timestamp(12, 5)
    assert codec.unpack_response(codec.pack_request({ts: ts})) == {ts: ts}


def test_helper_functions():
    """The module-level helpers behave as the pipeline's steps."""
    arr = np.arange(4, dtype=np.int16).reshape(2, 2)
    enc = codec._encode_ndarray(arr)
    assert list(enc) == ["is_ndarray", "dtype", "shape", "buffer"]
    assert enc == {"is_ndarray": True, "dtype": "int16", "shape": (2, 2), "buffer": arr.tobytes()}
    assert codec._encode_ndarray("x") == "x"
    dec = codec._decode_ndarray(enc)
    assert_same(dec, arr)
    assert dec.flags.writeable and dec.flags.owndata  # the bytes object is read-only: copied
    assert codec._decode_ndarray({"is_ndarray": False}) == {"is_ndarray": False}
    assert codec._default(arr) == msgpack.ExtType(0, arr.tobytes())
    assert codec._default(np.float64(2.0)) == msgpack.ExtType(1, b"f" + np.float64(2.0).tobytes())
    assert codec._default(np.int8(1)) == msgpack.ExtType(1, b"i\x01")
    assert codec._default(np.float16(1.5)) == msgpack.ExtType(1, b"f" + np.float16(1.5).tobytes())
    assert codec._default(np.longlong(5)) == 5 and type(codec._default(np.longlong(5))) is int
    assert type(codec._ext_hook(1, b"u\x05")) is np.uint8
    with pytest.raises(TypeError) as info:
        codec._default({1})
    assert info.value.args == (set,)
    assert_same(codec._ext_hook(0, b"ab"), np.frombuffer(b"ab", np.uint8))
    assert codec._ext_hook(9, b"ab") == msgpack.ExtType(9, b"ab")
    # A tuple's elements as the codec reads them (the hook of a msgpack reader is called innermost first).
    assert codec._ext_hook(2, msgpack.packb([1, "a", msgpack.ExtType(1, b"i\x02")])) == (1, "a", np.int8(2))
    with pytest.raises(ValueError, match="tuple extension"):
        codec._ext_hook(2, b"\x90\x01")
    nested = codec.convert_ndarrays_to_nested({"a": (arr, [np.int32(3), np.longlong(2)])})
    assert nested == {"a": (enc, [3, 2])} and type(nested["a"][1][0]) is np.int32  # tagged by _default
    assert type(nested["a"][1][1]) is int
    back = codec.convert_nested_to_ndarrays(nested)
    assert_same(back["a"][0], arr) and type(back["a"]) is tuple
    # An object array's dict holds its converted elements, and its arrays come back inside it.
    objects = np.array([np.arange(2), "x"], dtype=object)
    enc = codec._encode_ndarray(objects)
    assert enc["dtype"] == "object" and enc["shape"] == (2,) and enc["buffer"][1] == "x"
    assert codec.convert_nested_to_ndarrays(enc)[0].dtype == np.int64


def test_every_message_length_is_standard_base64():
    """Messages of every length up to a few vector widths are standard base64, both ways."""
    rng = np.random.default_rng(1)
    for n in range(0, 400, 1):
        data = rng.integers(0, 256, n, dtype=np.uint8).tobytes()
        packed = codec.pack_request(data)
        assert base64.b64encode(base64.b64decode(packed)).decode() == packed
        assert ref_unpack(packed) == data
        assert codec.unpack_response(ref_pack(data)) == data


# Sizes of random bytes whose literal block header (4 + 1 + (n - 15) // 255 + 1 bytes) leaves each remainder
# modulo 3, so the header and the body meet at every offset of a base64 group.
INCOMPRESSIBLE_SIZES = [70_000, 70_255, 70_510, 28224 * 8]


@pytest.mark.parametrize("n", INCOMPRESSIBLE_SIZES)
def test_incompressible_payloads_travel_as_literals(n):
    """Large random bytes travel as an LZ4 block of literals that the Python lz4 stack reads, both ways."""
    data = np.random.default_rng(n).integers(0, 256, n, dtype=np.uint8).tobytes()
    packed = codec.pack_request(data)
    block = base64.b64decode(packed, validate=True)
    raw = msgpack.packb(data, use_bin_type=True)
    assert lz4.block.decompress(block) == raw
    # Size prefix, token, the literal count's bytes, then the MessagePack bytes as they are.
    assert block.endswith(raw) and len(block) == 4 + 1 + (len(raw) - 15) // 255 + 1 + len(raw)
    assert codec.unpack_response(packed) == data and ref_unpack(packed) == data


def test_a_literal_block_that_is_not_what_it_says_is_refused_as_any_block_is():
    """A large message of literals is decoded straight from its text; a fault anywhere in it (a bad character in the
    header, the body or the last group, a size or literal count that does not match) is refused with the error and
    the offset that the ordinary decode gives, never read as a shorter or shifted payload."""
    data = np.random.default_rng(9).integers(0, 256, 70_255, dtype=np.uint8).tobytes()
    packed = codec.pack_request(data)
    block = bytearray(base64.b64decode(packed))
    for pos in (2, 900, len(packed) // 2, len(packed) - 3):
        with pytest.raises(binascii.Error, match=f"offset {pos}$"):
            codec.unpack_response(packed[:pos] + "!" + packed[pos + 1 :])
    for _name, at, value in (("size", 0, block[0] ^ 1), ("literal count", 4 + 1 + 3, block[8] ^ 1)):
        changed = bytearray(block)
        changed[at] = value
        with pytest.raises((lz4.block.LZ4BlockError, ValueError)):
            codec.unpack_response(base64.b64encode(changed))


def test_payloads_with_compressible_parts_are_still_compressed():
    """A large payload that is random only in places (start, middle or end) is still compressed."""
    rng = np.random.default_rng(3)
    noise = rng.integers(0, 256, 100_000, dtype=np.uint8)
    zeros = np.zeros(100_000, np.uint8)
    for parts in ([noise, zeros], [zeros, noise], [noise, zeros, noise]):
        payload = {"parts": parts}
        packed = codec.pack_request(payload)
        assert len(base64.b64decode(packed)) < 0.8 * sum(p.nbytes for p in parts)
        assert_same(codec.unpack_response(packed), payload)


def test_a_bad_character_anywhere_is_found():
    """A character outside the alphabet, or padding before the end, is refused at any position."""
    packed = codec.pack_request(bytes(range(256)))
    assert len(packed) > 300
    for pos in range(len(packed) - 2):
        for bad in "!=-_ \x00\u007f":
            with pytest.raises(binascii.Error):
                codec.unpack_response(packed[:pos] + bad + packed[pos + 1 :])


# ---- untrusted input ------------------------------------------------------------------------

GOOD = codec.pack_request({"x": np.arange(8), "y": "text"})

MALFORMED = {
    "bad base64 character": (GOOD[:-8] + "!!!!" + GOOD[-4:], binascii.Error),
    "base64 length": (GOOD[:-1], binascii.Error),
    "padding in the middle": ("QQ==" + GOOD, binascii.Error),
    "non-ascii text": ("\u00e9" + GOOD, UnicodeEncodeError),
    "not bytes-like": (12, TypeError),
    "shorter than the size prefix": (base64.b64encode(b"ab").decode(), ValueError),
    "corrupt lz4": (base64.b64encode(b"\x10\x00\x00\x00\xff\xff\xff\xff").decode(), lz4.block.LZ4BlockError),
    "lz4 shorter than its prefix says": (
        base64.b64encode(b"\x09\x00\x00\x00" + lz4.block.compress(b"abc", store_size=False)).decode(),
        lz4.block.LZ4BlockError,
    ),
    "truncated msgpack": (make_msg(msgpack.packb({"a": [1, 2, 3]})[:-1]), ValueError),
    "reserved msgpack byte": (make_msg(b"\xc1"), msgpack.FormatError),
    "extra data": (make_msg(msgpack.packb(1) + b"\x01"), msgpack.ExtraData),
    "huge array count": (make_msg(b"\xdd\xff\xff\xff\xff"), ValueError),
    "too deep": (make_msg(b"\x91" * 5000 + b"\xc0"), msgpack.StackError),
    "invalid utf-8": (make_msg(b"\xa2\xff\xfe"), UnicodeDecodeError),
    "unhashable key": (make_msg(b"\x81\x90\x01"), TypeError),
    "negative extension code": (make_msg(b"\xd4\x85\x00"), ValueError),
    "tuple extension of no array": (make_msg(b"\xd4\x02\x01"), ValueError),
    "empty tuple extension": (make_msg(b"\xc7\x00\x02"), ValueError),
    "tuple extension with bytes after its array": (make_msg(b"\xd5\x02\x90\x01"), ValueError),
    "tuple array longer than its extension": (make_msg(b"\x92\xd5\x02\x92\x01\x02"), ValueError),
    "tuple extension longer than the message": (make_msg(b"\xc9\x7f\xff\xff\xff\x02\x90"), ValueError),
    "tuples too deep": (make_msg(nested_tuple_exts(5000)), msgpack.StackError),
    "bad array dtype": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "nope", "shape": [1], "buffer": b"x"})),
        TypeError,
    ),
    "buffer and shape disagree": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "int32", "shape": [3], "buffer": b"xxxx"})),
        ValueError,
    ),
    "object dtype buffer": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "O", "shape": [1], "buffer": b"x" * 8})),
        ValueError,
    ),
    "item list of a numeric dtype": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "int64", "shape": [1], "buffer": [1]})),
        ValueError,
    ),
    "item list of a structured dtype": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "[('o', 'O')]", "shape": [1], "buffer": [1]})),
        ValueError,
    ),
    "object shape and items disagree": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "object", "shape": [2, 2], "buffer": [1, 2, 3]})),
        ValueError,
    ),
    "object shape overflows": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "object", "shape": [2**62, 2**62, 0], "buffer": []})),
        ValueError,
    ),
    "object shape not sizes": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "object", "shape": [-1], "buffer": []})),
        ValueError,
    ),
    "object shape too many dims": (
        make_msg(msgpack.packb({"is_ndarray": True, "dtype": "object", "shape": [1] * 33, "buffer": [0]})),
        ValueError,
    ),
}


@pytest.mark.parametrize("packed,error", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_input_raises_ordinary_exceptions(packed, error):
    """Malformed base64, LZ4 or MessagePack raise the exception a Python reader would."""
    with pytest.raises(error):
        codec.unpack_response(packed)


def test_unpacked_size_is_capped(monkeypatch):
    """A message that would unpack beyond MAX_UNPACKED_SIZE is refused before it is unpacked."""
    assert codec.MAX_UNPACKED_SIZE == 256 * 2**20
    bomb = make_msg(msgpack.packb(b"\x00" * 10_000_000))  # tiny text, 10 MB unpacked
    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 1_000_000)
    with pytest.raises(ValueError, match="MAX_UNPACKED_SIZE"):
        codec.unpack_response(bomb)
    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 20_000_000)
    assert len(codec.unpack_response(bomb)) == 10_000_000


def unpack_or_data_error(packed):
    """unpack_response's result, or None when it raised a data error; a RuntimeError fails the test."""
    try:
        return codec.unpack_response(packed)
    except RuntimeError:
        # The relay's caller retries RuntimeError as a lost connection: a bad message would be re-requested.
        raise
    except Exception:
        return None


@settings(max_examples=400, deadline=None)
@given(st.binary(max_size=300))
def test_random_input_only_raises(data):
    """Random bytes, as base64 text or raw, never crash unpack_response: they decode or raise a data error."""
    for form in (data, base64.b64encode(data), make_msg(data)):
        unpack_or_data_error(form)


SAMPLE = codec.pack_request(
    {"obs": np.arange(6, dtype=np.float32), 1: [b"x", "y", {"z": None}], "t": msgpack.Timestamp(1, 2), "f": 1.5}
)
SAMPLE_RAW = lz4.block.decompress(base64.b64decode(SAMPLE))


@settings(max_examples=400, deadline=None)
@given(st.integers(0, len(SAMPLE_RAW)), st.integers(0, len(SAMPLE_RAW) - 1), st.integers(0, 255))
def test_truncated_and_flipped_messages_only_raise(cut, where, byte):
    """Truncated messages and messages with one changed byte decode or raise a data error, never crash."""
    flipped = bytearray(SAMPLE_RAW)
    flipped[where] = byte
    for raw in (SAMPLE_RAW[:cut], bytes(flipped)):
        unpack_or_data_error(make_msg(raw))
    unpack_or_data_error(SAMPLE[: cut - cut % 4])


# ---- limits of one message ------------------------------------------------------------------


def objects_in(value):
    """Objects a reader builds from a converted payload: every value and every map key, containers included."""
    if isinstance(value, msgpack.ExtType) and value.code == 2:  # a tuple: its elements count as a list's do
        return objects_in(list(msgpack.unpackb(value.data, strict_map_key=False, ext_hook=msgpack.ExtType)))
    if isinstance(value, (list, tuple)) and not isinstance(value, msgpack.ExtType):  # an ExtType is one leaf
        return 1 + sum(objects_in(v) for v in value)
    if isinstance(value, dict):
        return 1 + sum(objects_in(k) + objects_in(v) for k, v in value.items())
    return 1


def test_object_bomb_is_refused_before_it_is_built():
    """A small message announcing tens of millions of empty lists is refused with ValueError, not built."""
    n = 2**25  # 32 Mi empty lists: 32 MiB of MessagePack, 130 KB of packed text, ~2 GB as Python lists
    bomb = make_msg(b"\xdd" + n.to_bytes(4, "big") + b"\x90" * n)
    assert len(bomb) < 200_000
    with pytest.raises(ValueError, match="MAX_UNPACKED_OBJECTS"):
        codec.unpack_response(bomb)


OBJECT_PAYLOADS = {
    "flat": list(range(50)),
    "nested": {"a": [1, (2, 3), {"b": None}], 7: b"x", "s": "t"},
    "arrays": {"obs": np.zeros((2, 3), np.float32), "r": [np.float32(1), np.arange(3)]},
    "ordered dict": collections.OrderedDict(x=[1, 2], y={"z": 3}),
    "ext key": {msgpack.ExtType(3, b"q"): [msgpack.Timestamp(1, 0)]},
    "tuples": {(1, ("k", 2)): ((), (np.float32(1), [3, (4,)]))},
}


@pytest.mark.parametrize("payload", OBJECT_PAYLOADS.values(), ids=OBJECT_PAYLOADS.keys())
def test_object_cap_is_the_same_for_sender_and_receiver(payload, monkeypatch):
    """A payload of exactly MAX_UNPACKED_OBJECTS objects travels; one fewer allowed refuses it on both sides."""
    count = objects_in(ref_encode(payload))
    packed = codec.pack_request(payload)
    monkeypatch.setattr(codec, "MAX_UNPACKED_OBJECTS", count)
    assert codec.pack_request(payload) == packed
    codec.unpack_response(packed)
    codec.unpack_response(ref_pack(payload))
    monkeypatch.setattr(codec, "MAX_UNPACKED_OBJECTS", count - 1)
    for refused in (
        lambda: codec.pack_request(payload),
        lambda: codec.unpack_response(packed),
        lambda: codec.unpack_response(ref_pack(payload)),
    ):
        with pytest.raises(ValueError, match="MAX_UNPACKED_OBJECTS"):
            refused()


def test_sender_refuses_what_receivers_refuse(monkeypatch):
    """pack_request refuses a payload whose MessagePack bytes exceed MAX_UNPACKED_SIZE, naming the setting."""
    payload = b"x" * 2000  # 2003 bytes of MessagePack
    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 2003)
    packed = codec.pack_request(payload)
    assert codec.unpack_response(packed) == payload
    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 2002)
    with pytest.raises(ValueError, match="MAX_UNPACKED_SIZE"):
        codec.pack_request(payload)
    with pytest.raises(ValueError, match="MAX_UNPACKED_SIZE"):
        codec.unpack_response(packed)


@pytest.mark.parametrize("name", ["MAX_UNPACKED_SIZE", "MAX_UNPACKED_OBJECTS"])
@pytest.mark.parametrize(
    "value,error",
    [(None, None), (0, ValueError), (-1, ValueError), (1.5e9, TypeError), ("100", TypeError), (2**70, None)],
)
def test_size_settings_follow_the_package_rule(name, value, error, monkeypatch):
    """A size setting is None (no limit) or a non-negative integer; anything else is a clear error, never RuntimeError."""
    payload = {"x": list(range(10)), "y": b"z" * 100}
    packed = codec.pack_request(payload)
    monkeypatch.setattr(codec, name, value)
    for step in (lambda: codec.pack_request(payload), lambda: codec.unpack_response(packed)):
        if error is None:
            step()
        else:
            with pytest.raises(error, match=name):
                step()


# A true flag of any type makes an array dict, as Python's truth test says; a false one leaves the mapping.
FLAGS = {
    "text": ("yes", True),
    "list": ([1], True),
    "number": (2, True),
    "empty text": ("", False),
    "empty list": ([], False),
    "zero": (0, False),
    "none": (None, False),
}


@pytest.mark.parametrize("flag,is_array", FLAGS.values(), ids=FLAGS.keys())
def test_array_dict_flag_is_tested_for_truth(flag, is_array):
    """A flag of any type is tested for truth, in received messages and in the helpers alike."""
    mapping = {"is_ndarray": flag, "dtype": "<u2", "shape": [2], "buffer": b"\x01\x00\x02\x00"}
    want = np.array([1, 2], np.uint16) if is_array else mapping
    assert_same(codec.unpack_response(make_msg(msgpack.packb(mapping))), want)
    assert_same(codec._decode_ndarray(mapping), want)
    assert_same(codec.convert_nested_to_ndarrays([mapping]), [want])


class Liar(np.ndarray):
    """An array whose tobytes does not give bytes."""

    def tobytes(self, order="C"):
        return [0] * 2**20


def test_array_bytes_come_from_numpy_not_from_a_subclass():
    """An array subclass's own tobytes is never used: the message carries the array's real bytes."""
    arr = np.arange(2**16, dtype=np.float32).reshape(256, 256)[:, ::2].view(Liar)  # not contiguous
    want = np.asarray(arr).copy()
    assert_same(codec.unpack_response(codec.pack_request({"a": arr}))["a"], want)
    assert codec._encode_ndarray(arr)["buffer"] == want.tobytes()
    assert codec._default(arr) == msgpack.ExtType(0, want.tobytes())


# Each snippet runs in a fresh interpreter: on a fault it crashed the process (or read memory it does not own).
CRASHES = {
    "ExtType subclass without code and data as a map key": """
        import msgpack, pytest
        class Hollow(msgpack.ExtType):
            def __new__(cls, *items):
                return tuple.__new__(cls, items)
        for hollow in (Hollow(), Hollow(1)):
            with pytest.raises(TypeError, match="ExtType"):
                codec.pack_request({hollow: 1})
    """,
    "bytearray cleared by another thread while it is copied": """
        import threading
        current, done = [None], threading.Event()
        def clear():
            while not done.is_set():
                data = current[0]
                if data is not None:
                    try:
                        data.clear()
                    except BufferError:
                        pass  # held for the copy: exactly what must happen
        thread = threading.Thread(target=clear)
        thread.start()
        try:
            for _ in range(12):
                data = bytearray([1]) * (48 << 20)
                current[0] = data
                packed = codec.pack_request(data)
                assert codec.unpack_response(packed) in (bytes([1]) * (48 << 20), b"")  # whole, or cleared before
        finally:
            done.set()
            thread.join()
    """,
    "deep space dict": """
        import pytest
        data = {"type": "Discrete", "n": 2}
        for _ in range(200_000):
            data = {"type": "Dict", "spaces": {"a": data}}
        with pytest.raises(RecursionError):
            codec._space_from_dict(data)
    """,
    "deep mapping of spaces": """
        import pytest
        data = {}
        for _ in range(200_000):
            data = {"a": data}
        with pytest.raises(RecursionError):
            codec._space_to_dict(data)
    """,
    "text whose len() lies": """
        class Long(str):
            def __len__(self):
                return 1 << 20
        frames = codec.slice_data(Long("QUJD"), "r", "t")
        assert frames == ["t|0|1|r|QUJD"], frames
    """,
}


@pytest.mark.parametrize("code", CRASHES.values(), ids=CRASHES.keys())
def test_hostile_objects_raise_instead_of_crashing(code):
    """Objects built to mislead the codec get a clear error (or the right result), and the process lives on."""
    proc = run_child(
        "from kestrix._internal import codec\n" + textwrap.dedent(code) + "\nprint('ok')", timeout=120_000 * MS
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"


# ---------------------------------------------------------------------------------------------
# Slice text

SEP, S = codec.SLICE_SEPARATOR, codec.SLICE_SIZE


def split(frame):
    """What the relay reader does: four cuts from the left."""
    tag, index, total, ref, chunk = frame.split(SEP, 4)
    return tag, int(index), int(total), ref, chunk


@pytest.mark.parametrize("length,count", [(0, 0), (1, 1), (S, 1), (S + 1, 2), (3 * S - 1, 3)])
def test_slices_cover_the_text(length, count):
    """The text is cut into ceil(len / S) numbered slices whose chunks join back to it."""
    text = ("ABCD+/=" * (length // 7 + 1))[:length]
    frames = codec.slice_data(text, "ref-1", "tag")
    assert len(frames) == count
    fields = [split(f) for f in frames]
    assert [f[1] for f in fields] == list(range(count))
    assert {(f[0], f[2], f[3]) for f in fields} <= {("tag", count, "ref-1")}
    assert "".join(f[4] for f in fields) == text
    assert all(len(f[4]) == S for f in fields[:-1])


@pytest.mark.parametrize(
    "ref,tag,want",
    [
        (None, None, ("msg", "None")),
        (7, 0, ("0", "7")),
        ("r", "t", ("t", "r")),
        ("r\u00e9", "\u00e4", ("\u00e4", "r\u00e9")),
    ],
)
def test_slice_tag_and_ref_texts(ref, tag, want):
    """A tag of None gives the default tag; tag and ref are written in their text forms."""
    tag_text, _, _, ref_text, _ = split(codec.slice_data("QUJD", ref, tag)[0])
    assert (tag_text, ref_text) == want


@pytest.mark.parametrize("ref,tag", [("a|b", "t"), ("r", "x|y")])
def test_separator_in_tag_or_ref_is_refused(ref, tag):
    """A tag or ref holding the separator raises ValueError instead of making unreadable slices."""
    with pytest.raises(ValueError, match="separator"):
        codec.slice_data("QUJD", ref, tag)


def test_slice_data_needs_a_length():
    """A first argument without a length raises TypeError."""
    with pytest.raises(TypeError):
        codec.slice_data(5, "r", "t")


def test_slices_of_a_packed_message_reassemble():
    """A large packed message sliced and rejoined unpacks to the payload."""
    payload = {"frames": RNG.integers(0, 256, (16, 84, 84, 4), dtype=np.uint8)}
    frames = codec.slice_data(codec.pack_request(payload), 3, None)
    assert len(frames) > 1
    assert_same(codec.unpack_response("".join(split(f)[4] for f in frames)), payload)


def _random_bytes(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def _half_noise(n):
    """n bytes that compress to about half: 8 random bytes, then 8 zeros, over and over."""
    rows = np.random.default_rng(n).integers(0, 256, (n // 16, 16), dtype=np.uint8)
    rows[:, 8:] = 0
    return rows.tobytes()


# Payloads whose packed text is one slice or several, compressed or sent as literals (incompressible); 391,670
# random bytes pack to exactly one slice of text, one more byte to two.
PACK_SLICES = {
    "small": ({"x": 1, "obs": [0.5, -1.0]}, 1),
    "one slice compressible": ({"obs": np.zeros((84, 84, 4, 8), np.uint8)}, 1),
    "one slice literals": ({"obs": _random_bytes(28224 * 8)}, 1),
    "one full slice": (_random_bytes(391_670), 1),
    "one slice over": (_random_bytes(391_671), 2),
    "several slices compressible": ({"obs": _half_noise(4 * S)}, None),
    "several slices literals": ({"obs": _random_bytes(S), "more": _random_bytes(70_255, 1)}, 2),
}


@pytest.mark.parametrize("payload,count", PACK_SLICES.values(), ids=PACK_SLICES.keys())
@pytest.mark.parametrize("ref,tag", [("worker-1", "msg"), (7, None), ("r\u00e9", "\u00e4")])
def test_pack_slices_writes_the_frames_of_pack_and_slice(payload, count, ref, tag):
    """pack_slices gives, frame for frame, what slice_data(pack_request(...)) gives, as exact str."""
    want = codec.slice_data(codec.pack_request(payload), ref, tag)
    got = codec.pack_slices(payload, ref, tag)
    assert got == want
    assert all(type(frame) is str for frame in got)
    assert len(got) == count if count else len(got) > 2


def test_pack_slices_refuses_what_pack_and_slice_refuse(monkeypatch):
    """Payload errors come first, as from pack_request; then a separator in the tag or ref."""
    with pytest.raises(TypeError):
        codec.pack_slices({"k": object()}, "a|b", "t")
    with pytest.raises(ValueError, match="separator"):
        codec.pack_slices({"x": 1}, "r", "x|y")
    monkeypatch.setattr(codec, "MAX_UNPACKED_SIZE", 10)
    with pytest.raises(ValueError, match="MAX_UNPACKED_SIZE"):
        codec.pack_slices({"x": "y" * 100}, "r", "t")


@pytest.mark.parametrize("payload,_", PACK_SLICES.values(), ids=PACK_SLICES.keys())
def test_pack_request_bytes_is_the_packed_text_as_bytes(payload, _):
    """pack_request_bytes gives exactly the ASCII bytes of pack_request's text."""
    packed = codec.pack_request_bytes(payload)
    assert type(packed) is bytes and packed == codec.pack_request(payload).encode("ascii")


# ---------------------------------------------------------------------------------------------
# Space dict

INF = np.inf
SPACES = {
    "box float32": spaces.Box(low=-1.5, high=2.0, shape=(3, 2), dtype=np.float32),
    "box infinite": spaces.Box(low=-INF, high=INF, shape=(4,), dtype=np.float64),
    "box mixed bounds": spaces.Box(
        low=np.array([-INF, 0.0], np.float32), high=np.array([1.0, INF], np.float32), dtype=np.float32
    ),
    "box int": spaces.Box(low=0, high=255, shape=(2, 2), dtype=np.uint8),
    "box bool": spaces.Box(low=0, high=1, shape=(3,), dtype=np.bool_),
    "box scalar": spaces.Box(low=-1.0, high=1.0, shape=(), dtype=np.float32),
    "discrete": spaces.Discrete(5),
    "discrete start": spaces.Discrete(4, start=-2),
    "discrete int32": spaces.Discrete(3, dtype=np.int32),
    "multi discrete": spaces.MultiDiscrete([3, 4, 5]),
    "multi discrete dtype start": spaces.MultiDiscrete(
        np.array([[2, 3], [4, 5]]), dtype=np.int32, start=[[1, 0], [0, -1]]
    ),
    "multi binary": spaces.MultiBinary(6),
    "multi binary shape": spaces.MultiBinary((2, 3)),
    "tuple": spaces.Tuple([spaces.Discrete(2), spaces.Box(-INF, INF, (2,), np.float32)]),
    "empty tuple": spaces.Tuple([]),
    "dict": spaces.Dict({"pos": spaces.Box(-INF, 0.0, (2,)), "n": spaces.Tuple([spaces.MultiBinary(3)])}),
    "empty dict": spaces.Dict({}),
}


@pytest.mark.parametrize("space", SPACES.values(), ids=SPACES.keys())
def test_space_round_trip(space):
    """Every space comes back equal (class, sizes, bounds, dtype, start) after packing."""
    sent = codec.space_to_dict(space)
    received = codec.space_from_dict(codec.unpack_response(codec.pack_request(sent)))
    assert type(received) is type(space)
    assert received == space
    if isinstance(space, spaces.Box):
        assert received.low.dtype == space.low.dtype
        np.testing.assert_array_equal(received.low, space.low)
        np.testing.assert_array_equal(received.high, space.high)


def test_space_dict_layout_and_bounds_as_arrays(monkeypatch):
    """A box's bounds (infinities in place, no marker) and a multi-discrete's nvec travel as arrays, so a box of many
    elements packs to a handful of objects; entries follow the documented order. As nested lists, a large image box
    cost a Python object per element on both sides and passed no receiver's object limit."""
    box = spaces.Box(low=np.array([-INF, 0.5], np.float32), high=np.array([INF, 1.0], np.float32), dtype=np.float32)
    d = codec.space_to_dict(box)
    assert list(d) == ["type", "low", "high", "shape", "dtype"]
    assert d["type"] == "Box" and d["dtype"] == "float32" and d["shape"] == (2,)
    assert d["low"].dtype == np.float32 and d["low"].tolist() == [-INF, 0.5] and d["high"].tolist() == [INF, 1.0]
    assert codec.space_to_dict(spaces.MultiDiscrete([3, 4]))["nvec"].tolist() == [3, 4]
    monkeypatch.setattr(codec, "MAX_UNPACKED_OBJECTS", 64)
    wide = spaces.Box(0, 255, (480, 640, 3), np.uint8)
    assert codec.space_from_dict(codec.unpack_response(codec.pack_request(codec.space_to_dict(wide)))) == wide


def test_space_dicts_with_bounds_as_lists_still_decode():
    """Bounds written as lists with marker texts (older writers) decode to the same box."""
    box = spaces.Box(low=np.array([-INF, 0.5], np.float32), high=np.array([INF, 1.0], np.float32), dtype=np.float32)
    older = {"type": "Box", "low": ["__-inf__", 0.5], "high": ["__inf__", 1.0], "shape": [2], "dtype": "float32"}
    assert codec.space_from_dict(codec.unpack_response(codec.pack_request(older))) == box


def test_plain_mapping_of_spaces_comes_back_as_dict_space():
    """A plain dict of spaces is tagged as a mapping and decodes to a Dict space with its keys."""
    d = codec.space_to_dict({"a": spaces.Discrete(3)})
    assert d["type"] == "dict"
    back = codec.space_from_dict(d)
    assert isinstance(back, spaces.Dict) and back["a"] == spaces.Discrete(3)


def test_subclass_comes_back_as_its_base_class():
    """A subclass of a space class travels under the base class name."""

    class MyBox(spaces.Box):
        pass

    back = codec.space_from_dict(codec.space_to_dict(MyBox(0.0, 1.0, (2,))))
    assert type(back) is spaces.Box


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda: codec.space_to_dict(spaces.Text(5)),
            NotImplementedError,
            "Unsupported space type: <class 'gymnasium.spaces.text.Text'>",
        ),
        (lambda: codec.space_from_dict({"type": "Nope"}), ValueError, "Unknown space type in space dict: Nope"),
    ],
    ids=["class without a dict form", "dict naming no class"],
)
def test_spaces_without_a_form_are_refused_naming_them(call, error, text):
    """A space class the dict has no form for, and a dict naming no space class, are refused naming it."""
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == text


def test_space_dicts_without_new_entries_still_decode():
    """Dicts written without start or dtype (older writers) decode with the defaults."""
    assert codec.space_from_dict({"type": "Discrete", "n": 4}) == spaces.Discrete(4)
    assert codec.space_from_dict({"type": "MultiDiscrete", "nvec": [2, 3]}) == spaces.MultiDiscrete([2, 3])
    assert codec.space_from_dict({"type": "Box", "low": [0.0], "high": [1.0], "dtype": "float32"}) == spaces.Box(
        0.0, 1.0, (1,), np.float32
    )


def test_nan_infinity_walkers():
    """NaN and infinities become markers at any depth and come back; keys and other values stay."""
    data = {"a": [math.nan, (np.float32(-INF), 2)], INF: "x", "s": "__inf__", "i": np.int64(3)}
    replaced = codec.replace_nans_infs(data)
    assert replaced == {"a": ["__nan__", ("__-inf__", 2)], INF: "x", "s": "__inf__", "i": 3}
    assert type(replaced["a"][1][0]) is str and type(codec.replace_nans_infs(np.float32(0.5))) is float
    restored = codec.restore_nans_infs(replaced)
    assert math.isnan(restored["a"][0]) and restored["a"][1] == (-INF, 2) and restored["s"] == INF


@pytest.mark.parametrize(
    "value,error,match",
    [
        (spaces.Text(5), NotImplementedError, "Text"),
        (spaces.Tuple([spaces.Text(3)]), NotImplementedError, "Text"),
        ("Box", NotImplementedError, "str"),
    ],
)
def test_unsupported_spaces_are_refused(value, error, match):
    """Space classes outside the six, and non-spaces, raise NotImplementedError naming the class."""
    with pytest.raises(error, match=match):
        codec.space_to_dict(value)


@pytest.mark.parametrize(
    "data,error",
    [
        ({}, KeyError),
        ({"type": "Graph"}, ValueError),
        ({"type": 3}, ValueError),
        ({"type": "Discrete"}, KeyError),
        ({"type": "Discrete", "n": "x"}, ValueError),
    ],
)
def test_bad_space_dicts_raise(data, error):
    """A missing type or entry raises KeyError; an unknown type raises ValueError."""
    with pytest.raises(error):
        codec.space_from_dict(data)


# ---------------------------------------------------------------------------------------------
# Timeouts and swallow_exc


def test_timeouts_is_a_dataclass_with_class_defaults():
    """Timeouts is a dataclass whose two defaults are readable on the class."""
    assert dataclasses.is_dataclass(codec.Timeouts)
    assert [f.name for f in dataclasses.fields(codec.Timeouts)] == ["handshake_timeout", "request_timeout"]
    assert codec.Timeouts.handshake_timeout > 0 and codec.Timeouts.request_timeout > 0
    assert codec.Timeouts(request_timeout=1.0).request_timeout == 1.0


class Recorder:
    def __init__(self):
        self.calls = []

    async def __call__(self, name, text):
        self.calls.append((name, text))


class MyError(ValueError):
    pass


async def returns(value):
    return value


async def raises(exc):
    raise exc


@pytest.mark.parametrize(
    "awaitable,result,calls",
    [
        (lambda: returns(5), 5, []),
        (lambda: raises(ValueError("bad")), None, [("ValueError", "bad")]),
        (lambda: raises(MyError("mine")), None, [("MyError", "mine")]),
    ],
)
def test_swallow_exc(awaitable, result, calls):
    """swallow_exc returns the result, or None after handing the failure to the callback."""
    rec = Recorder()
    assert asyncio.run(codec.swallow_exc(awaitable(), callback=rec)) == result
    assert rec.calls == calls
    assert asyncio.run(codec.swallow_exc(raises(KeyError("k")))) is None


def test_swallow_exc_non_awaitable_and_cancellation():
    """A non-awaitable fails with a swallowed TypeError; cancellation passes through."""
    rec = Recorder()
    assert asyncio.run(codec.swallow_exc(42, callback=rec)) is None
    assert rec.calls[0][0] == "TypeError"

    async def main():
        task = asyncio.ensure_future(codec.swallow_exc(asyncio.sleep(10), callback=rec))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert len(rec.calls) == 1
