"""The connection's own frame reading: frames cut anywhere by TCP, several in one read, pings, and the hand-over
to the WebSocket protocol for everything it does not read itself. A raw socket client writes the bytes."""

import os
import socket
import struct
import time
from urllib.parse import urlsplit

import pytest
from raw_kit import BINARY, CLOSE, CONT, MASK, PING, PONG, TEXT, RawClient, masked
from support import MS

from localserver.frame_reading import HANDSHAKE_BUFFER_SIZE, READ_BUFFER_SIZE


@pytest.fixture
def client(local_server):
    c = RawClient(local_server.url)
    yield c
    c.close()


def cuts(data, *at):
    """``data`` cut at these offsets."""
    edges = [0, *at, len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


BIG = os.urandom(70_000).hex()  # a 64-bit length field
MID = "QUJD" * 300  # a 16-bit length field
#: Longer than the server's read buffer: read into a buffer of its own.
LONG = "QUJD" * 60_000
#: Within the server's read buffer but long: served from a copy of its own (one 84x84x4 observation's size).
WIDE = "QUJD" * 9_500


@pytest.mark.parametrize(
    ("messages", "pieces"),
    [
        (["QUJD", "RUZH"], lambda b: [b]),  # two frames in one read
        (["QUJD"], lambda b: cuts(b, 1)),  # inside the two header bytes
        ([MID], lambda b: cuts(b, 3)),  # inside the 16-bit length
        ([BIG], lambda b: cuts(b, 5, 12)),  # inside the 64-bit length, then the mask
        ([BIG, "QUJD"], lambda b: cuts(b, *range(20_000, len(b), 20_000))),  # a long payload in pieces
        ([MID, MID], lambda b: cuts(b, len(b) // 2 - 3)),  # the second frame's header in the first read
        ([LONG, "QUJD", LONG], lambda b: [b]),  # long frames and a short one in one write
        ([LONG], lambda b: cuts(b, 14)),  # the header and mask alone, then the payload
        ([MID, LONG], lambda b: cuts(b, len(MID) + 20)),  # a long frame's header behind another frame
        ([LONG, LONG], lambda b: cuts(b, *range(9_999, len(b), 10_007))),  # long payloads in many small reads
        (["é" * 50_000, "QUJD"], lambda b: [b]),  # a long text that is not ASCII
        (["t|0|1|r|" + LONG], lambda b: [b]),  # a long slice frame: echoed from a view of the frame
        (["t|0|2|r|" + LONG, "t|1|2|r|" + MID], lambda b: [b]),  # a long slice and a short one joined
        (["t|1|2|r|" + LONG, "t|0|2|r|" + LONG], lambda b: [b]),  # two long slices joined
        ([WIDE, WIDE, "QUJD", WIDE], lambda b: [b]),  # wide frames in one write: the second straddles the buffer
        ([WIDE, MID], lambda b: cuts(b, *range(7_000, len(b), 7_001))),  # a wide payload in pieces
        (["é" * 12_000, WIDE], lambda b: [b]),  # a wide text that is not ASCII
        (["t|0|2|r|" + WIDE, "t|1|2|r|" + LONG], lambda b: [b]),  # a wide slice joined to a long one
    ],
    ids=[
        "two-in-one-read",
        "cut-header",
        "cut-16-bit-length",
        "cut-64-bit-length-and-mask",
        "payload-in-pieces",
        "second-header-straddles",
        "long-frames-in-one-read",
        "long-header-alone",
        "long-header-straddles",
        "long-payloads-in-pieces",
        "long-non-ascii",
        "long-slice",
        "long-and-short-slices",
        "two-long-slices",
        "wide-frames-in-one-write",
        "wide-payload-in-pieces",
        "wide-non-ascii",
        "wide-and-long-slices",
    ],
)
def test_frames_cut_anywhere_are_read_whole(client, messages, pieces):
    """However the bytes of text frames are cut into reads, each message is echoed whole and in order."""
    client.write(*pieces(b"".join(masked(TEXT, m) for m in messages)))
    assert [client.frame() for _ in echoes(messages)] == [(TEXT, m.encode()) for m in echoes(messages)]


def echoes(messages):
    """What the echo sends back for these messages: a sliced message once complete, as one slice frame."""
    out, pending = [], {}
    for m in messages:
        fields = m.split("|", 4)
        if len(fields) < 5:
            out.append(m)
            continue
        tag, index, total, ref, chunk = fields
        pending[int(index)] = chunk
        if len(pending) == int(total):
            out.append(f"{tag}|0|1|{ref}|" + "".join(pending[i] for i in sorted(pending)))
            pending = {}
    return out


def test_ping_is_answered_between_messages_and_binary_frames_stay_binary(client):
    client.write(masked(TEXT, "QUJD") + masked(PING, b"are you there") + masked(BINARY, b"RUZH"))
    assert [client.frame() for _ in range(3)] == [(TEXT, b"QUJD"), (PONG, b"are you there"), (BINARY, b"RUZH")]


def test_ping_between_long_slices_is_answered_and_long_binary_frames_stay_binary(client):
    """A ping between two long slices of one message is answered at once; a long binary frame echoes as binary."""
    data = os.urandom(100_000).replace(b"|", b"")  # not a slice frame
    client.write(masked(TEXT, "t|0|2|r|" + LONG), masked(PING, b"p") + masked(TEXT, "t|1|2|r|" + LONG)[:30_000])
    assert client.frame() == (PONG, b"p")  # answered while the second slice is still arriving
    client.write(masked(TEXT, "t|1|2|r|" + LONG)[30_000:] + masked(BINARY, data) + masked(BINARY, data[:30_000]))
    got = [client.frame() for _ in range(3)]
    assert got == [(TEXT, f"t|0|1|r|{LONG}{LONG}".encode()), (BINARY, data), (BINARY, data[:30_000])]


@pytest.mark.parametrize("size", [100_000, 30_000], ids=["long", "wide"])
def test_long_json_text_is_a_control_frame(local_server, client, size):
    """A long text that starts with ``{`` is read as a control frame, as a short one is."""
    padding = "A" * size
    client.write(masked(TEXT, f'{{"type": "probe", "data": "{padding}"}}') + masked(TEXT, "QUJD"))
    assert client.frame() == (TEXT, b"QUJD")
    (probe,) = local_server.peers[0].frames("probe")
    assert probe.data == padding and isinstance(probe.raw, str)


def test_fragmented_message_goes_to_the_protocol_and_later_frames_still_serve(client):
    """A fragment hands reading to the WebSocket protocol; it reassembles the message and serves what follows."""
    client.write(masked(TEXT, "QU", fin=False), masked(CONT, "JD") + masked(PING, b"p"), masked(TEXT, "RUZH"))
    frames = [client.frame() for _ in range(3)]
    # The protocol answers a ping as it parses it, before the messages of the same read are served.
    assert frames.pop(frames.index((PONG, b"p"))) and frames == [(TEXT, b"QUJD"), (TEXT, b"RUZH")]


@pytest.mark.parametrize(
    ("frame", "code"),
    [
        (masked(TEXT, b"\xff\xfe"), 1007),  # invalid UTF-8
        (masked(TEXT, b"QUJD" * 30_000 + b"\xc3"), 1007),  # a long text whose last character is cut
        (masked(TEXT, "QUJD", rsv=0x40), 1002),  # a reserved bit without an extension
        (masked(PING, b"x" * 126), 1002),  # a control frame over 125 bytes
        (struct.pack("!BBQ", 0x81, 0x80 | 127, 2**24 + 1) + MASK, 1009),  # over max_size, refused by its header
        (masked(CLOSE, struct.pack("!H", 1000)), 1000),  # the client closes: the server answers in kind
    ],
    ids=["invalid-utf8", "long-invalid-utf8", "reserved-bit", "long-control-frame", "oversize", "close"],
)
def test_frames_the_protocol_refuses_or_ends_on_close_the_connection(client, frame, code):
    """After a served message, a frame the protocol must refuse (or a close) closes with the protocol's code."""
    client.write(masked(TEXT, "QUJD") + frame + masked(TEXT, "RUZH"))
    assert client.frame() == (TEXT, b"QUJD")
    opcode, payload = client.frame()
    assert (opcode, struct.unpack("!H", payload[:2])[0]) == (CLOSE, code)


def test_frame_sent_with_the_handshake_is_served(local_server):
    """A client that writes its first frame right behind the upgrade request (one read) is served by the protocol."""
    client = RawClient(local_server.url, first_bytes=masked(TEXT, "QUJD"))
    try:
        client.write(masked(TEXT, "RUZH"))
        assert [client.frame(), client.frame()] == [(TEXT, b"QUJD"), (TEXT, b"RUZH")]
    finally:
        client.close()


def test_only_an_accepted_connection_reads_into_the_large_buffer(local_server):
    """A connection still in its handshake (anybody can open one) holds the handshake's small read buffer; an
    accepted one reads its frames into the large one, where a frame of an observation's size arrives whole."""

    async def buffer_sizes():
        return sorted(len(c._input) for c in list(local_server._connections))

    url = urlsplit(local_server.url)
    waiting = socket.create_connection((url.hostname, url.port), timeout=10_000 * MS)
    client = None
    try:
        waiting.sendall(b"GET /ws HTTP/1.1\r\n")  # a request that never ends
        client = RawClient(local_server.url)
        deadline = time.monotonic() + 10_000 * MS
        while len(sizes := local_server.call(buffer_sizes(), timeout=10_000 * MS)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sizes == [HANDSHAKE_BUFFER_SIZE, READ_BUFFER_SIZE]
        client.write(masked(TEXT, WIDE))
        assert client.frame() == (TEXT, WIDE.encode())
    finally:
        waiting.close()
        if client is not None:
            client.close()


def test_long_frame_cut_short_by_the_client_leaves_the_server_serving(local_server):
    """A client gone in the middle of a long frame's payload is closed as abnormal; the next client is served."""
    gone = RawClient(local_server.url)
    gone.write(masked(TEXT, LONG)[:100_000])
    gone.close()
    client = RawClient(local_server.url)
    try:
        client.write(masked(TEXT, LONG))
        assert client.frame() == (TEXT, LONG.encode())
        assert local_server.call(local_server.peers[0].ws.wait_closed(), timeout=10_000 * MS) is None
        assert local_server.peers[0].ws.close_code == 1006
    finally:
        client.close()
