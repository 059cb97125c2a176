"""A connection's bounded logs: every entry type the server logs is sized as ``entry_size`` sizes it, and the log
keeps what a plain recount would keep."""

import random

import pytest

from localserver.frames import Received, TextBytes, TextParts, classify
from localserver.history import History, entry_size
from localserver.slices import RelayMessage

ASCII = TextBytes(b"QUJD" * 100)


class Text(str):
    """A str subclass: sized by the general way, as before."""


@pytest.mark.parametrize(
    "entry, size",
    [
        ("t|0|1|r|QUJD", 12),
        (b"\x00\x01\x02", 3),
        (bytearray(7), 7),
        (ASCII, 400),
        (memoryview(ASCII)[8:], 392),
        (Text("abcde"), 5),
        (TextParts((b"t|0|1|r|", memoryview(ASCII))), 408),
        (classify('{"type": "status"}'), 18),
        (classify("t|0|1|r|QUJD"), 12),
        (classify(ASCII), 400),
        (Received(Received.SLICE, None, Text("xyz")), 3),
        (RelayMessage("QUJD", "t", "r"), 4),
        (RelayMessage(b"QUJD", whole=True), 4),
        (RelayMessage(memoryview(ASCII)[4:], "t", "r"), 396),
        (RelayMessage(ASCII, whole=True), 400),
        (12345, 0),
        (None, 0),
    ],
)
def test_entry_sizes(entry, size):
    """Each entry counts its frame's or message's bytes, the same whether logged or asked of entry_size."""
    log = History()
    log.append(entry)
    assert entry_size(entry) == size
    assert log.bytes == size and log[-1] is entry


def kept(sizes, max_entries, max_bytes, newest=1):
    """What a log of these sizes keeps, recounted from scratch: the newest that fit, and the ``newest`` last always."""
    keep = list(sizes)
    while len(keep) > newest and (len(keep) > max_entries or sum(keep) > max_bytes):
        keep.pop(0)
    return keep


@pytest.mark.parametrize("max_entries, max_bytes", [(1, 0), (4, 10**9), (256, 1000), (8, 300), (3, 50)])
def test_log_keeps_what_a_recount_keeps(max_entries, max_bytes):
    """Over many appends, with entries over either limit and entries larger than the byte limit alone, the log
    holds exactly the newest entries a recount keeps, and its byte count is theirs."""
    rng = random.Random(max_entries * 7919 + max_bytes)
    log = History(max_entries, max_bytes)
    sizes = []
    for _ in range(2000):
        size = rng.choice([0, 1, 5, 40, 120, 290, 400, 2000])
        sizes.append(size)
        log.append("x" * size if rng.random() < 0.5 else RelayMessage(b"x" * size, "t", "r"))
        expected = kept(sizes, max_entries, max_bytes)
        sizes = sizes[len(sizes) - len(expected) :]
        assert [entry_size(e) for e in log] == expected
        assert log.bytes == sum(expected)
    log.shrink(100)
    expected = kept(sizes, max_entries, min(max_bytes, 100), newest=0)
    assert [entry_size(e) for e in log] == expected
    assert log.bytes == sum(expected) <= 100
