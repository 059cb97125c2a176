"""Hostile and heavy input: the server drops what it cannot read, keeps serving, and holds bounded memory."""

import asyncio
import logging
import os
import select
import struct
import subprocess
import sys
import threading
import tracemalloc

import pytest
from raw_kit import CLOSE, TEXT, RawClient, masked
from support import MS, ROOT, child_process
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from localserver import LocalServer, ServerThread
from localserver import constants as C
from localserver.packing import pack, unpack
from localserver.pytest_plugin import TEST_API_KEY
from localserver.server import printable
from localserver.slices import slice_message
from localserver.testing import ECHO_PROBE, dial, echo_after, recv_json, recv_relay

KIB = 1024
MIB = 1024 * KIB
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

    assert run(echo_after(local_server.url, frame, key=TEST_API_KEY)) == ECHO_PROBE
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
        async with connect(local_server.url, additional_headers=headers, logger=QUIET_CLIENT, open_timeout=10_000 * MS):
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


def peak_memory(pid):
    """Bytes of the process's peak resident memory (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        line = next(line for line in f if line.startswith("VmHWM:"))
    return int(line.split()[1]) * KIB


@pytest.fixture(params=["uvloop", "asyncio"])
def server_process(request, tmp_path):
    """``python -m localserver`` in a child process on either event loop, and the address it listens on."""
    env = {**os.environ, "KESTRIX_API_KEY": TEST_API_KEY, "KESTRIX_UVLOOP": "1" if request.param == "uvloop" else "0"}
    with (
        open(tmp_path / "stderr", "w") as stderr,
        child_process(
            [sys.executable, "-m", "localserver", "--port", "0"],
            cwd=ROOT,
            env=env,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
        ) as proc,
    ):
        assert select.select([proc.stdout], [], [], 30_000 * MS)[0], "the server printed no address"
        yield proc, proc.stdout.readline().split()[-1]


async def echoed(url, text):
    """What the server echoes of one relay message on a new worker connection."""
    async with dial(url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
        await recv_json(ws)
        await ws.send(text)
        return await asyncio.wait_for(ws.recv(), 10_000 * MS)


def stream(sock, frame, limit):
    """Writes ``frame`` over and over until ``limit`` bytes went out or the peer stops taking them; bytes sent."""
    sock.settimeout(1_000 * MS)
    sent = 0
    try:
        while sent < limit:
            sock.sendall(frame)
            sent += len(frame)
    except TimeoutError:
        pass  # the server no longer reads this connection
    return sent


@pytest.mark.parametrize("waits_for_accept", [True, False], ids=["after-accept", "behind-the-request"])
def test_client_that_reads_nothing_holds_bounded_server_memory(server_process, waits_for_accept):
    """200 MB of relay messages whose echoes are never read: the server stops reading, stays small, serves others."""
    proc, url = server_process
    frame = masked(TEXT, "t|0|1|r|" + "QUJD" * (MIB // 4))
    # Behind the request: the client reads the upgrade response and nothing more, not even the accept.
    hog = RawClient(url, b"" if waits_for_accept else frame, accepted=waits_for_accept)
    try:
        before = peak_memory(proc.pid)
        stream(hog.sock, frame, 200 * MIB)
        grown = peak_memory(proc.pid) - before
        assert asyncio.run(echoed(url, "t|0|1|r|QUJD")) == "t|0|1|r|QUJD"
    finally:
        hog.close()
    # Without flow control the echoes pile up in the server: 200 MB and more.
    assert grown < 64 * MIB, f"the server grew by {grown / MIB:.0f} MiB"
    # Once the client has gone, the server goes on serving.
    assert asyncio.run(echoed(url, "t|0|1|r|RUZH")) == "t|0|1|r|RUZH"


@pytest.mark.parametrize("loop", ["uvloop", "asyncio"])
def test_connection_paused_for_its_unread_answers_is_served_once_it_reads(monkeypatch, loop):
    """A client that writes 24 MB before reading any echo gets every echo, in order, once it reads: reading resumes."""
    monkeypatch.setenv("KESTRIX_UVLOOP", "1" if loop == "uvloop" else "0")
    messages = [f"t|0|1|{i}|" + "QUJD" * (64 * KIB) for i in range(96)]  # 256 KiB each: one slice
    frames = b"".join(masked(TEXT, m) for m in messages)
    with ServerThread(LocalServer([TEST_API_KEY])) as server:
        client = RawClient(server.url)
        writer = threading.Thread(target=client.sock.sendall, args=(frames,))
        try:
            writer.start()
            # The server stops reading once its echoes are not drained: the writer waits, more than the
            # socket buffers can hold still unsent, until this client reads.
            writer.join(1_000 * MS)
            assert writer.is_alive()
            echoes = [client.frame() for _ in messages]
            writer.join(10_000 * MS)
            assert not writer.is_alive()
        finally:
            client.close()
            writer.join(10_000 * MS)
    assert echoes == [(TEXT, m.encode()) for m in messages]


def test_frames_sent_before_the_first_reply_are_bounded():
    """A client streaming before the server's first reply is closed with 1008 past the bound; others are served."""
    server = LocalServer([TEST_API_KEY], max_early_bytes=256 * KIB, stop_timeout=200 * MS)
    server.faults.roles = [C.ROLE_WORKER_RELAY]
    server.faults.delay[C.KIND_ACCEPT] = 60_000 * MS  # the first reply is held back
    frame = masked(TEXT, "t|0|1|r|" + "QUJD" * (16 * KIB))

    async def trainer_accepted():
        async with dial(server.url, C.ROLE_TRAINER, key=TEST_API_KEY) as ws:
            return (await recv_json(ws))["type"]

    with ServerThread(server):
        client = RawClient(server.url, frame * 20, accepted=False)  # 1.3 MB behind the upgrade request
        try:
            opcode, payload = client.frame()
            served = asyncio.run(trainer_accepted())
        finally:
            client.close()
    assert (opcode, struct.unpack("!H", payload[:2])[0]) == (CLOSE, 1008)
    assert payload[2:].decode() == f"more than {256 * KIB} bytes sent before the server's first reply"
    assert served == C.KIND_ACCEPT
