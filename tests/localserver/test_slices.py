"""Tests of slice frames: cutting packed text and reassembling it without I/O."""

import pytest

from localserver.frames import TextBytes
from localserver.slices import RelayMessage, SliceAssembler, SliceError, slice_frames, slice_message


@pytest.mark.parametrize(
    ("length", "size", "chunks"),
    [(10, 10, [10]), (11, 10, [10, 1]), (25, 10, [10, 10, 5]), (0, 10, [0])],
)
def test_slice_message_cuts_in_index_order(length, size, chunks):
    """Every slice but the last holds exactly size characters; all carry tag, index, total and ref."""
    packed = ("ABCDEFGHIJ" * 3)[:length]
    frames = slice_message(packed, ref=7, tag="t", size=size)
    fields = [f.split("|") for f in frames]
    assert [len(f[4]) for f in fields] == chunks
    assert [(f[0], f[1], f[2], f[3]) for f in fields] == [
        ("t", str(i), str(len(chunks)), "7") for i in range(len(chunks))
    ]
    assert "".join(f[4] for f in fields) == packed


@pytest.mark.parametrize(("length", "size"), [(10, 10), (25, 10), (0, 10)])
def test_slice_frames_carry_the_texts_of_slice_message(length, size):
    """Frames cut from the packed bytes (a head and a view of the chunk) read as the texts cut from the packed str."""
    packed = ("ABCDEFGHIJ" * 3)[:length]
    frames = slice_frames(packed.encode(), ref=7, tag="t", size=size)
    assert [str(f) for f in frames] == slice_message(packed, ref=7, tag="t", size=size)
    assert all(isinstance(f[1], memoryview) for f in frames)


def test_assembler_joins_any_order_and_interleaved_messages():
    """Two messages whose slices interleave both complete; repeated slices replace earlier ones."""
    a = slice_message("A" * 25, ref="a", tag="t", size=10)
    b = slice_message("B" * 15, ref="b", tag="t", size=10)
    assembler = SliceAssembler()
    results = [assembler.receive(f) for f in [a[2], b[1], a[0], "t|0|3|a|XXXXXXXXXX", b[0], a[0], a[1]]]
    assert results[:4] == [None, None, None, None]
    assert results[4] == RelayMessage("B" * 15, "t", "b")
    assert results[5] is None
    assert results[6] == RelayMessage("A" * 25, "t", "a")
    assert assembler.pending == 0


@pytest.mark.parametrize(
    ("frame", "expected"),
    [
        ("t|0|1|r|", RelayMessage("", "t", "r")),
        ("t|5|1|r|QUJD", RelayMessage("QUJD", "t", "r")),
        ("QUJDRA==", RelayMessage("QUJDRA==", whole=True)),
        (b"t|0|1|r|QUJD", RelayMessage(b"QUJD", "t", "r")),
        (b"QUJD", RelayMessage(b"QUJD", whole=True)),
    ],
)
def test_assembler_single_frames(frame, expected):
    """Total 1 completes at once whatever the index; a frame without five fields is a whole message."""
    assert SliceAssembler().receive(frame) == expected


@pytest.mark.parametrize(
    "frame",
    ["t|x|2|r|AB", "t|0|y|r|AB", "t|2|2|r|AB", "t|-1|2|r|AB", "t|0|0|r|AB", "t|0|5000|r|AB"],
)
def test_assembler_refuses_bad_numbers(frame):
    """Non-integer numbers, an index outside the slots and a total beyond the cap raise SliceError."""
    with pytest.raises(SliceError):
        SliceAssembler(max_slices=4096).receive(frame)


@pytest.mark.parametrize(
    ("frames", "expected"),
    [
        ([TextBytes(b"t|0|1|r|QUJD")], RelayMessage(b"QUJD", "t", "r")),
        ([TextBytes(b"QUJD")], RelayMessage(b"QUJD", whole=True)),
        ([TextBytes(b"t|1|2|r|CD"), TextBytes(b"t|0|2|r|AB")], RelayMessage(b"ABCD", "t", "r")),
        ([TextBytes(b"t|1|2|r|CD"), "t|0|2|r|AB"], RelayMessage("ABCD", "t", "r")),
    ],
    ids=["one-slice", "whole", "slices", "with-a-short-text-slice"],
)
def test_assembler_reads_long_texts_kept_as_bytes(frames, expected):
    """Texts that came as their bytes complete as texts do: as a view of the one frame, or their chunks joined."""
    assembler = SliceAssembler()
    *pending, last = [assembler.receive(f) for f in frames]
    assert pending == [None] * (len(frames) - 1) and last == expected
    assert not isinstance(last.packed, bytes)  # text, never taken for binary when echoed


def test_assembler_refuses_mixed_text_and_binary():
    """A message whose pieces mix text and binary frames cannot be joined."""
    assembler = SliceAssembler()
    assert assembler.receive("t|0|2|r|AB") is None
    with pytest.raises(SliceError):
        assembler.receive(b"t|1|2|r|CD")
    assert assembler.receive(TextBytes(b"t|0|2|r|AB")) is None
    with pytest.raises(SliceError):
        assembler.receive(b"t|1|2|r|CD")
