"""Relay connections against the local server's echo: slice frames out, reassembly in."""

import asyncio

import numpy as np
import pytest

from kestrix._internal import codec, relay_link
from kestrix._internal.relay_link import WS_SLICE_SEP_BIN, WS_SLICE_SEP_TEXT, VorelRelay
from localserver.background import ServerThread
from localserver.pytest_plugin import TEST_API_KEY
from localserver.server import LocalServer

SEP = WS_SLICE_SEP_TEXT


@pytest.fixture
def small_slice_server():
    """A local server that re-slices its echoes into 4 KiB pieces, so replies come in many frames."""
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY], slice_size=4096)) as server:
        yield server


async def relay(server):
    conn = VorelRelay(TEST_API_KEY)
    await conn.dial(server.url, role="runner_relay")
    peer = await asyncio.wrap_future(server.submit(server.wait_peer(role="runner_relay")))
    return conn, peer


def push(server, coro):
    return asyncio.wrap_future(server.submit(coro))


def test_separators_match_codec():
    """The relay reads the separator that the codec writes."""
    assert SEP == codec.SLICE_SEPARATOR and WS_SLICE_SEP_BIN == SEP.encode()


@pytest.mark.parametrize(
    "payload",
    [
        {},
        {"type": "step", "obs": np.arange(8, dtype=np.float32), "ref": 7},
        {"blob": np.random.default_rng(0).integers(0, 255, size=3 * 2**20, dtype=np.uint8), "tag": "big"},
    ],
    ids=["empty", "step", "3MiB-many-slices"],
)
def test_round_trip_through_echo(small_slice_server, payload):
    """A message comes back equal, with `ref` as text; large ones travel as many slices both ways."""

    async def main():
        conn, peer = await relay(small_slice_server)
        try:
            await conn.send_relay(dict(payload))
            return await conn.receive_relay(), peer
        finally:
            await conn.close()

    back, peer = asyncio.run(main())
    assert back["ref"] == str(payload.get("ref", "0"))
    for key, value in payload.items():
        if key != "ref":
            np.testing.assert_array_equal(back[key], value)
    if "blob" in payload:
        assert len(peer.received) > 1 and len(peer.sent) > 100  # many slices each way


def test_frames_of_every_form(local_server):
    """Out-of-order slices, repeats, bare notices, whole messages, binary slices and skipped frames."""
    packed = codec.pack_request({"x": 1})
    half = len(packed) // 2
    frames = [
        "{not json",  # skipped
        '{"notice_code": 1}',  # not our notice: skipped
        f"t{SEP}zero{SEP}2{SEP}r{SEP}junk",  # index not a number: skipped
        f"t{SEP}1{SEP}2{SEP}r{SEP}{packed[half:]}",
        f"t{SEP}1{SEP}2{SEP}r{SEP}{packed[half:]}",  # a repeat replaces the piece
        f"t{SEP}0{SEP}2{SEP}r{SEP}{packed[:half]}",
        f"bare{SEP}0{SEP}1{SEP}r9{SEP}",
        packed,  # a whole packed message, no ref added
        f"t{SEP}5{SEP}1{SEP}r2{SEP}{packed}".encode(),  # binary, total 1 with a nonzero index
    ]

    async def main():
        conn, peer = await relay(local_server)
        try:
            for frame in frames:
                await push(local_server, peer.send_raw(frame))
            return [await conn.receive_relay() for _ in range(4)]
        finally:
            await conn.close()

    assert asyncio.run(main()) == [
        {"x": 1, "ref": "r"},
        {"ref": "r9", "tag": "bare"},
        {"x": 1},
        {"x": 1, "ref": "r2"},
    ]


def test_relay_notice_is_answered_and_returned(local_server):
    """A relay notice is answered with the notice answer and handed to the caller unchanged."""

    async def main():
        conn, peer = await relay(local_server)
        try:
            await push(local_server, local_server.relay_notice(peer))
            notice = await conn.receive_relay()
            await asyncio.sleep(0.1)
            return notice, [r.frame for r in peer.received if r.kind == "notice_ack"]
        finally:
            await conn.close()

    notice, answers = asyncio.run(main())
    assert notice["notice_code"] == 4400 and "ref" not in notice
    assert answers == [{"type": "notice_ack", "data": {"received": True}}]


@pytest.mark.parametrize(
    "frame, error",
    [
        (f"t{SEP}3{SEP}2{SEP}r{SEP}abc", IndexError),
        (f"t{SEP}0{SEP}0{SEP}r{SEP}abc", IndexError),
        (f"t{SEP}0{SEP}999999999999{SEP}r{SEP}abc", ValueError),  # beyond the slice cap
        ("[1, 2]", ValueError),
        ("!!!not-base64!!!", Exception),
    ],
)
def test_bad_frames_fail_the_call(local_server, frame, error):
    """Out-of-range indexes, oversize totals and undecodable messages fail the call with an ordinary error."""

    async def main():
        conn, peer = await relay(local_server)
        try:
            await push(local_server, peer.send_raw(frame))
            with pytest.raises(error):
                await conn.receive_relay()
            return conn.opened
        finally:
            await conn.close()

    assert asyncio.run(main())  # the connection survives


def test_end_of_stream_returns_none(local_server):
    """A normal close before a message completes returns None and drops the partial slices."""

    async def main():
        conn, peer = await relay(local_server)
        try:
            await push(local_server, peer.send_raw(f"t{SEP}0{SEP}2{SEP}r{SEP}abc"))
            await push(local_server, peer.close())
            return await conn.receive_relay()
        finally:
            await conn.close()

    assert asyncio.run(main()) is None


# ---------------------------------------------------------------------------------------------
# Hostile frames


def deep_json(depth):
    """A JSON object nested `depth` levels deep: valid JSON that no decoder can hold."""
    return '{"a":' * depth + "1" + "}" * depth


def test_undecodable_control_text_is_skipped_with_a_warning(local_server, caplog):
    """JSON nested 100,000 deep on a relay connection is skipped with a warning line; the next message arrives."""

    async def main():
        conn, peer = await relay(local_server)
        try:
            await push(local_server, peer.send_raw(deep_json(100_000)))
            await push(local_server, local_server.send_relay(peer, codec.pack_request({"x": 1})))
            return await conn.receive_relay(), conn.opened
        finally:
            await conn.close()

    assert asyncio.run(main()) == ({"x": 1, "ref": "0"}, True)
    warnings = [r.getMessage() for r in caplog.records if r.name == relay_link.__name__]
    assert len(warnings) == 1 and "does not decode (RecursionError)" in warnings[0]


def first_slices(count, chunk="A" * 1000, tag="t"):
    """First slices of `count` messages of two slices each, refs r0, r1, ..."""
    return [f"{tag}{SEP}0{SEP}2{SEP}r{i}{SEP}{chunk}" for i in range(count)]


def test_unfinished_messages_are_capped_oldest_dropped_first(monkeypatch):
    """Past MAX_PARTIAL_BYTES the oldest unfinished messages are dropped, each with a note; the rest complete."""
    monkeypatch.setattr(relay_link, "MAX_PARTIAL_BYTES", 3_000)
    packed = codec.pack_request({"x": 1})
    half = len(packed) // 2
    frames = [
        *first_slices(4),  # ~1.3 KB each: the third and the fourth push past 3 KB
        f"t{SEP}1{SEP}2{SEP}r0{SEP}B",  # r0 was dropped: this starts a new, unfinished r0
        f"m{SEP}0{SEP}2{SEP}r9{SEP}{packed[:half]}",
        f"m{SEP}1{SEP}2{SEP}r9{SEP}{packed[half:]}",
    ]
    events, notes = relay_link._read_frames(frames)
    assert [kind for kind, _ in events] == ["skip"] * 6 + ["message"]
    assert events[-1][1] == {"x": 1, "ref": "r9"}
    dropped = [note.split("'")[1] for note in notes]
    assert dropped[:2] == ["r0", "r1"]  # oldest first
    assert all("MAX_PARTIAL_BYTES" in note for note in notes)


def test_one_message_over_the_cap_is_dropped_not_held(monkeypatch):
    """A message that alone outgrows the cap is dropped; with the cap at None nothing is dropped."""
    frames = first_slices(1, chunk="A" * 10_000)
    monkeypatch.setattr(relay_link, "MAX_PARTIAL_BYTES", 1_000)
    assert relay_link._read_frames(frames)[1] != []
    monkeypatch.setattr(relay_link, "MAX_PARTIAL_BYTES", None)
    assert relay_link._read_frames(frames) == ([("skip", None)], [])


def test_many_first_slices_stay_under_the_cap_on_a_live_connection(local_server, monkeypatch, caplog):
    """First slices of many messages do not pile up: the oldest are dropped with a warning, the reply still arrives."""
    monkeypatch.setattr(relay_link, "MAX_PARTIAL_BYTES", 256 * 1024)

    async def main():
        conn, peer = await relay(local_server)
        try:
            for frame in first_slices(200, chunk="A" * 4096):  # ~850 KB of slices that never complete
                await push(local_server, peer.send_raw(frame))
            await push(local_server, local_server.send_relay(peer, codec.pack_request({"x": 2})))
            return await conn.receive_relay()
        finally:
            await conn.close()

    assert asyncio.run(main()) == {"x": 2, "ref": "0"}
    dropped = [r for r in caplog.records if r.name == relay_link.__name__ and "dropped" in r.getMessage()]
    assert 130 < len(dropped) < 200  # ~60 of the 200 fit under the cap at any time


def test_frame_reader_fed_directly():
    """The reader turns each frame into one event: skips, a notice (unanswered: no I/O), messages."""
    packed = codec.pack_request({"x": 1})
    frames = [
        deep_json(5_000),
        '{"notice_code": 1}',
        '{"notice_code": 4400, "why": "test"}',
        f"t{SEP}x{SEP}2{SEP}r{SEP}junk",
        f"bare{SEP}0{SEP}1{SEP}r9{SEP}",
        packed,
        f"t{SEP}0{SEP}1{SEP}r2{SEP}{packed}".encode(),
    ]
    events, notes = relay_link._read_frames(frames)
    assert events == [
        ("skip", None),
        ("skip", None),
        ("notice", {"notice_code": 4400, "why": "test"}),
        ("skip", None),
        ("message", {"ref": "r9", "tag": "bare"}),
        ("message", {"x": 1}),
        ("message", {"x": 1, "ref": "r2"}),
    ]
    assert len(notes) == 1 and "RecursionError" in notes[0]
