"""Hostile and heavy input: the server drops what it cannot read, keeps serving, and holds bounded memory."""

import asyncio
import logging
import tracemalloc

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from localserver import LocalServer, ServerThread
from localserver import constants as C
from localserver.packing import pack, unpack
from localserver.pytest_plugin import TEST_API_KEY
from localserver.server import printable
from localserver.slices import slice_message
from localserver.testing import dial, recv_json, recv_relay

KIB = 1024
# websockets logs request headers at DEBUG, the key among them.
QUIET_CLIENT = logging.getLogger("localserver.testing.client")


def run(coro):
    return asyncio.run(coro)


def test_history_is_bounded_while_open_and_freed_on_leaving():
    """Each connection's logs keep only their newest frames; leaving frees partial messages and most history."""
    server = LocalServer(
        [TEST_API_KEY], slice_size=16 * KIB, history_frames=8, history_bytes=64 * KIB, closed_history_bytes=8 * KIB
    )
    chunk = "QUJD" * (4 * KIB)  # 16 KiB of packed text per message

    async def scenario(server):
        async with dial(server.url, C.ROLE_RUNNER_RELAY, key=TEST_API_KEY, max_size=None) as ws:
            await recv_json(ws)
            for ref in range(40):
                await ws.send(f"msg|0|1|{ref}|{chunk}")
                await recv_relay(ws)
            await ws.send("msg|0|3|open|" + chunk)  # a message that never completes
            await ws.send('{"type": "status", "phase": "last"}')
            await asyncio.wrap_future(server.submit(server.wait_frame("status")))
            peer = server.peers[0]
            logs = [(len(log), log.bytes) for log in (peer.received, peer.sent, peer.messages)]
        await asyncio.wrap_future(server.submit(peer.closed.wait()))
        return peer, logs

    with ServerThread(server):
        peer, logs = run(scenario(server))
    for count, size in logs:
        assert count <= 8 and size <= 64 * KIB
    assert peer.assembler.pending == 0
    assert all(log.bytes <= 8 * KIB for log in (peer.received, peer.sent, peer.messages))
    assert peer.received[-1].frame == {"type": "status", "phase": "last"}  # small frames stay readable


def test_connections_that_left_are_forgotten_beyond_the_limit():
    """Only the newest connections that have left stay listed; numbering goes on."""
    server = LocalServer([TEST_API_KEY], max_closed_peers=2)

    async def scenario():
        for _ in range(5):
            async with dial(server.url, key=TEST_API_KEY) as ws:
                await recv_json(ws)
        while len(server.peers) > 2 or not all(p.closed.is_set() for p in server.peers):
            await asyncio.sleep(0.01)

    with ServerThread(server):
        run(scenario())
    assert [p.number for p in server.peers] == [4, 5]


@pytest.mark.parametrize(
    "frame",
    [
        b"\xff\xfe|0|1|r|QUJD",
        b"msg|0|1|\xe9|QUJD",
        '{"type": "status", "data": ' + "[" * 100_000 + "]" * 100_000 + "}",
        "{" + '"a":{' * 100_000 + "}" * 100_001,
    ],
    ids=["binary-non-ascii-tag", "binary-non-ascii-ref", "json-deep-list", "json-deep-object"],
)
def test_unreadable_frame_is_dropped_and_the_connection_serves(local_server, caplog, frame):
    """A frame the server cannot read is dropped with a warning; the next frame on the same connection is served."""
    caplog.set_level(logging.WARNING, logger="localserver")

    async def scenario():
        async with dial(local_server.url, C.ROLE_RUNNER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await ws.send(frame)
            await ws.send("msg|0|1|8|QUJD")
            return await asyncio.wait_for(ws.recv(), 10)

    assert run(scenario()) == "msg|0|1|8|QUJD"
    assert any("dropped" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)
    assert "Traceback" not in caplog.text


@pytest.mark.parametrize(
    ("headers", "status"),
    [
        ([(C.KEY_HEADER, TEST_API_KEY), (C.KEY_HEADER, TEST_API_KEY), (C.ROLE_HEADER, C.ROLE_TRAINER)], 401),
        ([(C.KEY_HEADER, TEST_API_KEY), (C.KEY_HEADER, "other"), (C.ROLE_HEADER, C.ROLE_TRAINER)], 401),
        ([(C.KEY_HEADER, TEST_API_KEY), (C.ROLE_HEADER, C.ROLE_TRAINER), (C.ROLE_HEADER, C.ROLE_SIMULATOR)], 403),
    ],
    ids=["two-keys", "known-and-unknown-key", "two-roles"],
)
def test_repeated_identity_header_is_refused(local_server, headers, status):
    """A repeated key or role header counts as missing: 401 or 403, never a server error."""

    async def scenario():
        async with connect(local_server.url, additional_headers=headers, logger=QUIET_CLIENT, open_timeout=10):
            pass

    with pytest.raises(InvalidStatus) as caught:
        run(scenario())
    assert caught.value.response.status_code == status


@pytest.mark.parametrize("frame", ["\x01A" * 2**22, b"\x01A" * 2**22], ids=["text", "bytes"])
def test_printable_looks_at_the_head_only(frame):
    """Rendering a huge frame for the log costs memory in the size of the limit, not of the frame."""
    tracemalloc.start()
    try:
        shown = printable(frame, limit=100)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert shown == "A" * 50 + f"...(+{len(frame) - 100})"
    assert peak < 64 * KIB


def test_relay_echo_keeps_the_request_id(local_server):
    """The echo returns the message as it came, its request id included."""
    request = {"type": "step", "action": {"0": 1}, "rid": "c0ffee-12", "runner_index": 0}
    local_server.slice_size = 8

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            for frame in slice_message(pack(request), ref="0", tag="msg", size=16):
                await ws.send(frame)
            return await recv_relay(ws)

    assert unpack(run(scenario()).packed) == request
