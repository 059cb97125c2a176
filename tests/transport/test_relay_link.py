"""Relay connections against the local server's echo: slice frames out, reassembly in."""

import asyncio

import numpy as np
import pytest

from kestrix._internal import codec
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
