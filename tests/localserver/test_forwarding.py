"""A one-runner request and its reply are forwarded on their packed bytes: what arrives is what reading, splitting or
joining and packing again made of them, and whatever the server must refuse or read otherwise is left to the full
read, which refuses it with its own text."""

import asyncio
import base64

import lz4.block
import msgpack
import numpy as np
import pytest
from session_kit import FakeRunner, FakeSimulator, ask_session, exchange, open_trainer, open_worker, run_scenario
from support import MS

from kestrix._internal import codec
from localserver import constants as C
from localserver import routing
from localserver.frames import TextParts
from localserver.packing import (
    DEFAULT_MAX_UNPACKED,
    PackError,
    decode,
    forward_reply,
    forward_request,
    pack,
)

RNG = np.random.default_rng(7)
FRAMES = RNG.integers(0, 256, (84, 84, 4), dtype=np.uint8)  # does not compress: sent on as views of the runner's text
PLAIN = np.zeros((84, 84, 4), dtype=np.uint8)  # compresses: packed anew
CARTPOLE = RNG.standard_normal(4).astype(np.float32)


def same(a, b):
    """Equal values of the same types, maps in the same order, arrays of the same dtype and shape."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and (a == b or a != a and b != b)


def text_of(joined):
    return b"".join(joined) if isinstance(joined, tuple) else joined


def runner_reply(share, **extra):
    return {
        "3": share,
        "type": "step",
        "runner_id": "runner-1",
        "seq": 4,
        "rid": "t-1/2",
        **extra,
    }


STEP = {"obs": CARTPOLE, "reward": 1.0, "terminated": False, "truncated": np.bool_(True), "info": {"k": (1, "x")}}

#: Runner replies as the package's runner packs them (and one as the Python libraries do), short and long.
REPLIES = [
    pytest.param(codec.pack_request(runner_reply(STEP)), id="short"),
    pytest.param(
        pack(codec.convert_ndarrays_to_nested(runner_reply({**STEP, "truncated": True}))), id="short, msgpack"
    ),
    pytest.param(codec.pack_request_bytes(runner_reply({**STEP, "obs": FRAMES})), id="long, spliced"),
    pytest.param(codec.pack_request_bytes(runner_reply({**STEP, "obs": PLAIN})), id="long, packed anew"),
    pytest.param(codec.pack_request_bytes({**runner_reply({**STEP, "obs": FRAMES}), "é": "ü"}), id="long, not ASCII"),
    pytest.param(codec.pack_request({"3": STEP, "seq": 1}), id="no runner id, no rid"),
]


@pytest.mark.parametrize("packed", REPLIES)
@pytest.mark.parametrize("rid", ["w-5", None])
def test_a_forwarded_reply_is_the_joined_reply(packed, rid):
    got, joined = forward_reply(packed, DEFAULT_MAX_UNPACKED, "step", rid)
    reply = decode(packed)
    assert same(got, reply.get("rid"))
    assert same(decode(text_of(joined)), routing.join("step", rid, [reply]))
    if isinstance(joined, tuple):  # the observation's text is sent on as a view of the runner's
        assert any(isinstance(piece, memoryview) and piece.obj is packed for piece in joined)
    assert isinstance(joined, str) == (len(text_of(joined)) < 16 * 1024)


def duplicate_keys():
    raw = b"".join([b"\x82", msgpack.packb("rid"), msgpack.packb("a"), msgpack.packb("rid"), msgpack.packb("b")])
    return base64.b64encode(lz4.block.compress(raw)).decode()


def raw_text(raw):
    return base64.b64encode(lz4.block.compress(raw)).decode()


UNREADABLE_ARRAY = {"is_ndarray": True, "dtype": "[('a', '<i4')]", "shape": [1], "buffer": b"\0" * 4}

#: Replies the forward leaves to the full read: those it refuses, and those it reads as something else than a map
#: of distinct text keys.
DECLINED_REPLIES = [
    pytest.param(codec.pack_request([1, 2]), id="not a map"),
    pytest.param(codec.pack_request(CARTPOLE), id="an array, not a map"),
    pytest.param(duplicate_keys(), id="a key twice"),
    pytest.param(codec.pack_request({1: "x", "rid": "t-1/2"}), id="a key that is no text"),
    pytest.param(pack({"3": UNREADABLE_ARRAY, "rid": "t-1/2"}), id="an array of a dtype the codec cannot read"),
    pytest.param(pack({"3": {**UNREADABLE_ARRAY, "extra": 1}}), id="an array dict of another layout"),
    pytest.param(raw_text(b"\x81\xa1a\xa2\xff\xfe"), id="text that is not UTF-8"),
    pytest.param(raw_text(b"\x81\xa1a\xd5\x01f\x00"), id="a NumPy scalar of a size the codec does not write"),
    pytest.param(raw_text(b"\x81\xa1a\x81\x91\x01\x02"), id="a list as a key"),
    pytest.param(raw_text(b"\x81\xa1a\xc1"), id="a byte that is no MessagePack"),
    pytest.param(raw_text(b"\x81\xa1a\x01\x02"), id="bytes after the map"),
    pytest.param(raw_text(b"\x82\xa1a\x01"), id="a map cut short"),
    pytest.param("not base64!", id="not base64"),
    pytest.param(codec.pack_request({"rid": [1]}), id="a rid that is no scalar"),
]


@pytest.mark.parametrize("packed", DECLINED_REPLIES)
def test_a_reply_the_forward_cannot_vouch_for_is_left_to_the_full_read(packed):
    assert forward_reply(packed, DEFAULT_MAX_UNPACKED, "step", "w-5") is None


def test_a_reply_over_the_servers_cap_is_left_to_the_full_read():
    packed = codec.pack_request(runner_reply({**STEP, "obs": PLAIN}))
    assert forward_reply(packed, 1024, "step", "w-5") is None
    with pytest.raises(PackError, match="over the cap of 1024"):
        decode(packed, 1024)


ASSIGNED = {"r-1", "7", "0"}
BINDINGS = {"r-1": 2, "7": 1, "0": 0}

#: Worker requests for one runner, each with the runner slot it goes to and the environments it steps.
REQUESTS = [
    pytest.param({"type": "step", "action": {"r-1": np.int64(1)}, "worker_id": "w", "rid": "a-1"}, 2, 1, id="process"),
    pytest.param({"type": "step", "action": {7: 0.5}, "rid": 9}, 1, 1, id="integer runner id and rid"),
    pytest.param(
        {"type": "reset", "seed": {"r-1": 3}, "options": {"r-1": {"x": [1, (2, 3)]}}, "rid": "a-2"}, 2, 1, id="maps"
    ),
    pytest.param(
        {"type": "step", "action": {"a": 1, "b": 0, "c": 1}, "runner_index": 0, "rid": "x"}, 0, 3, id="thread"
    ),
    pytest.param({"type": "step", "action": {"e": CARTPOLE}, "runner_index": "7"}, 1, 1, id="thread, no rid"),
    pytest.param({"type": "step", "action": CARTPOLE, "runner_index": 0, "rid": "x"}, 0, 1, id="an array of actions"),
    pytest.param(
        {"type": "step", "action": {"a": 1}, "runner_index": 0, "rid": "x", "request_timeout": 2.5}, 0, 1, id="a limit"
    ),
    pytest.param(
        {"type": "step", "action": {"a": 1}, "runner_index": 0, "rid": "x", "request_timeout": None}, 0, 1, id="none"
    ),
]


@pytest.mark.parametrize("request_, slot, steps", REQUESTS)
def test_a_forwarded_request_is_the_split_request(request_, slot, steps):
    packed = codec.pack_request(request_)
    forwarded = forward_request(packed, DEFAULT_MAX_UNPACKED, ASSIGNED, BINDINGS, "worker-4")
    kind, rid, got_slot, got_steps, text, runner_rid, request_timeout = forwarded
    (call,) = routing.split(decode(packed), BINDINGS.__getitem__, relay_ref="worker-4")
    assert (kind, rid, got_slot, got_steps) == (request_["type"], request_.get("rid"), slot, steps)
    assert same(decode(text), call.request) and runner_rid == call.request.get("rid")
    # The worker's limit of one send is the server's to read (``...``: none given), never the runner's.
    assert request_timeout == call.request_timeout == request_.get("request_timeout", ...)
    assert "request_timeout" not in call.request


#: Requests the forward leaves to the full read (refused, split over runners, or merged by the split).
DECLINED_REQUESTS = [
    pytest.param({"type": "step", "action": {"r-9": 1}, "rid": "a"}, id="a runner not assigned"),
    pytest.param({"type": "step", "action": {"r-1": 1, "7": 1}, "rid": "a"}, id="two runners"),
    pytest.param({"type": "reset", "seed": {"r-1": 1}, "options": {"7": {}}, "rid": "a"}, id="two runners, two maps"),
    pytest.param({"type": "step", "action": 3, "rid": "a"}, id="not a map keyed by runner id"),
    pytest.param({"type": "step", "action": {}, "rid": "a"}, id="no runner"),
    pytest.param({"type": "step", "action": {"r-1": 1}, "actions": {"r-1": 1}}, id="two keys that rename alike"),
    pytest.param({"type": "step", "action": {"r-1": 1}, "relay_ref": {"r-1": 1}}, id="a key the server writes"),
    pytest.param({"type": "step", "action": {"r-1": 1}, "rid": True}, id="a rid that is no text or number"),
    pytest.param({"type": "step", "action": {"r-1": 1}, "runner_index": 1.5}, id="a runner index that is no id"),
    pytest.param({"type": "step", "action": {"r-1": 1}, "runner_index": 5}, id="a runner index not assigned"),
    pytest.param({"type": "step", "action": {1.5: 1}}, id="a runner key that is no id"),
    pytest.param([1], id="not a map"),
]


@pytest.mark.parametrize("request_", DECLINED_REQUESTS)
def test_a_request_the_forward_cannot_serve_is_left_to_the_full_read(request_):
    packed = codec.pack_request(request_)
    assert forward_request(packed, DEFAULT_MAX_UNPACKED, ASSIGNED, BINDINGS, "worker-4") is None


@pytest.fixture
def server(local_server):
    local_server.settings.reply_timeout = 600.0
    return local_server


def late_replies(self, request):
    """A runner that first answers with a reply to an earlier request (another rid), then with its answer."""
    reply = FakeRunner.reply(self, request)
    return [{"late": True, **reply, "rid": "stale/0"}, reply] if "rid" in request else [reply]


@pytest.mark.parametrize("obs", [CARTPOLE, FRAMES], ids=["short", "long"])
@pytest.mark.parametrize(
    "runner_ids, request_of",
    [
        pytest.param(["0"], lambda rid: {"type": "step", "action": {"a": 1, "b": 0}, "runner_index": 0, "rid": rid}),
        pytest.param(["r-1"], lambda rid: {"type": "step", "action": {"r-1": 1}, "worker_id": "w", "rid": rid}),
    ],
    ids=["thread worker", "process worker"],
)
def test_forwarded_steps_reach_their_worker_whole_stale_replies_dropped_and_counted(
    server, monkeypatch, obs, runner_ids, request_of
):
    """Through the server: each reply arrives renamed and whole (its observation equal), a reply under another rid is
    dropped rather than taken for the answer, and the steps are counted per trainer."""
    monkeypatch.setattr(FakeRunner, "packer", staticmethod(codec.pack_request))
    answered = FakeRunner.reply
    monkeypatch.setattr(FakeRunner, "reply", lambda self, request: {"obs": obs, **answered(self, request)})
    monkeypatch.setattr(FakeRunner, "replies", late_replies)

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, runner_ids, answer["session_id"])
            async with asyncio.timeout(30_000 * MS):
                replies = [await exchange(worker, request_of(f"q-{i}")) for i in range(3)]
            runner = await sim.runner(0)
            steps = dict(server.pairing.steps)
            for ws in (worker, trainer):
                await ws.close()
            return replies, runner, steps, trainer_id

    replies, runner, steps, trainer_id = run_scenario(scenario())
    request = request_of("q-0")
    shares = request["action"]
    for i, reply in enumerate(replies):
        expected = {
            "obs": obs,
            **{key: {"runner": 0, "arg": value} for key, value in shares.items()},
            "type": "step",
            "runner_id": runner.runner_ids[-1],
            "rid": f"q-{i}",
        }
        assert same(codec.convert_nested_to_ndarrays(reply), expected)
    sent = runner.requests[0]
    assert sent["rid"] == "q-0/0" and sent["relay_ref"].startswith(C.WORKER_RELAY_REF_PREFIX)
    assert "worker_id" not in sent and "runner_index" not in sent and list(sent)[0] == "type"
    assert list(steps.values()) == [3 * len(shares)]
    worker_peer = next(p for p in server.peers if p.session is not None and p.link is None)
    if obs is FRAMES:  # sent on as the runner's own text, renamed at its edges
        assert all(isinstance(frame, TextParts) for frame in list(worker_peer.sent)[-3:])
