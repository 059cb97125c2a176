"""The local server's long-frame buffers: unmasked in place (with the ASCII answer of the same pass), and made
without a fill for the kernel to write into. Checked against plain Python in the same test."""

import random
import socket

import pytest
from support import MS

from kestrix._internal.codec import unfilled_bytearray, unmask_in_place
from localserver.frames import TextBytes

MASK = b"\x9a\x3c\x5e\x71"
#: Around the word (8), vector round (32) and ASCII round (64) boundaries, and a relayed frame's size.
LENGTHS = [*range(71), 4099, 300_001]


def reference(data, mask=MASK):
    return bytes(b ^ mask[i & 3] for i, b in enumerate(data))


def ascii_text(length, seed=0):
    rng = random.Random(seed)
    return bytes(rng.randrange(0x80) for _ in range(length))


@pytest.mark.parametrize("ascii_check", [True, False])
@pytest.mark.parametrize("length", LENGTHS)
def test_unmask_matches_python(length, ascii_check):
    """Unmasking an ASCII payload gives Python's XOR, and the ASCII answer only when asked."""
    plain = ascii_text(length, seed=length)
    buffer = bytearray(reference(plain))
    assert unmask_in_place(buffer, MASK, ascii_check=ascii_check) is ascii_check
    assert buffer == plain


@pytest.mark.parametrize("where", ["start", "middle", "tail"])
@pytest.mark.parametrize("length", [1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 70, 300_001])
def test_unmask_finds_a_non_ascii_byte(length, where):
    """One byte over 0x7f anywhere (in the vector rounds, the words or the last bytes) makes the answer False."""
    plain = bytearray(ascii_text(length, seed=length))
    at = {"start": 0, "middle": length // 2, "tail": length - 1}[where]
    plain[at] = 0x80 | plain[at]
    buffer = bytearray(reference(plain))
    assert unmask_in_place(buffer, MASK, ascii_check=True) is False
    assert buffer == plain


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda data: TextBytes(data), id="TextBytes"),
        pytest.param(lambda data: memoryview(bytearray(b"x" + data))[1:], id="unaligned view"),
    ],
)
def test_unmask_in_buffers_of_any_kind(make):
    """A bytearray subclass and a view at an odd offset are unmasked where they lie, the mask counted from their start."""
    plain = ascii_text(1000)
    buffer = make(reference(plain))
    assert unmask_in_place(buffer, memoryview(MASK), ascii_check=True) is True
    assert bytes(buffer) == plain


@pytest.mark.parametrize(
    "buffer, mask, error, text",
    [
        (b"abcdefgh", MASK, TypeError, "writable"),
        (memoryview(bytearray(8)).toreadonly(), MASK, TypeError, "read-only"),
        (memoryview(bytearray(16))[::2], MASK, TypeError, "contiguous"),
        ("abcdefgh", MASK, TypeError, "writable"),
        (bytearray(8), MASK[:3], ValueError, "4 bytes, not 3"),
        (bytearray(8), MASK + b"\x00", ValueError, "4 bytes, not 5"),
        (bytearray(8), "abcd", TypeError, "bytes-like"),
    ],
)
def test_unmask_refuses_bad_arguments(buffer, mask, error, text):
    """A buffer that cannot be written in place, or a mask that is not 4 bytes, is refused and nothing is changed."""
    before = bytes(buffer) if not isinstance(buffer, str) else buffer
    with pytest.raises(error, match=text):
        unmask_in_place(buffer, mask, ascii_check=True)
    assert (buffer if isinstance(buffer, str) else bytes(buffer)) == before


@pytest.mark.parametrize("kind", [bytearray, TextBytes])
@pytest.mark.parametrize("size", [0, 1, 300_001])
def test_unfilled_bytearray_takes_a_socket_read(kind, size):
    """A buffer of the asked type and length, which reads from a socket fill whole, piece by piece."""
    buffer = unfilled_bytearray(size, kind)
    assert type(buffer) is kind
    assert len(buffer) == size
    data = ascii_text(size)
    view = memoryview(buffer)
    a, b = socket.socketpair()
    with a, b:
        a.settimeout(10_000 * MS)
        b.settimeout(10_000 * MS)
        filled = 0
        for start in range(0, size, 65536):
            b.sendall(data[start : start + 65536])
            while filled < min(start + 65536, size):
                filled += a.recv_into(view[filled:])
    view.release()
    assert buffer == data


def test_unfilled_bytearray_default_kind():
    """Without a kind it makes a plain bytearray, which grows and shrinks as any other."""
    buffer = unfilled_bytearray(5)
    assert type(buffer) is bytearray and len(buffer) == 5
    buffer[:] = b"abc"
    buffer += b"de"
    assert buffer == b"abcde"


@pytest.mark.parametrize(
    "size, kind, error",
    [
        (-1, bytearray, ValueError),
        (4, bytes, TypeError),
        (4, 3, TypeError),
        (4, type("NotBytes", (), {}), TypeError),
    ],
)
def test_unfilled_bytearray_refuses_bad_arguments(size, kind, error):
    """A negative size, or a kind that is not bytearray or a subclass of it, is refused."""
    with pytest.raises(error):
        unfilled_bytearray(size, kind)
