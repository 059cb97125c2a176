"""Tests of the local server's handshake, promotion, control pushes and relay echo, through a real websockets client."""

import asyncio
import json
import logging

import pytest
from support import MS
from websockets.exceptions import ConnectionClosed, InvalidStatus

from localserver import LocalServer, ServerThread
from localserver import constants as C
from localserver.pytest_plugin import TEST_API_KEY
from localserver.slices import slice_message
from localserver.testing import dial, echo_after, recv_json, recv_relay, send_json


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    ("role", "grants"),
    [
        (C.ROLE_TRAINER, {C.GRANT_MAX_WORKERS: 4, C.GRANT_MAX_ENV_RUNNERS: 4}),
        (C.ROLE_SIMULATOR, {}),
        (C.ROLE_RUNNER_RELAY, {}),
        (C.ROLE_WORKER_RELAY, {}),
        ("some_other_role", {}),
    ],
)
def test_accept_carries_url_and_trainer_grants(local_server, role, grants):
    """The first reply is accept with the server's url, plus the two session grants for the trainer role only."""

    async def scenario():
        async with dial(local_server.url, role, key=TEST_API_KEY) as ws:
            return await recv_json(ws)

    assert run(scenario()) == {"type": "accept", "data": {"url": local_server.url, **grants}}
    peer = local_server.peers[0]
    assert (peer.role, peer.client_tag, peer.first_reply) == (role, C.DEFAULT_CLIENT_TAG, "accept")


@pytest.mark.parametrize(
    ("key", "role", "status"),
    [
        ("wrong-key", C.ROLE_TRAINER, 401),
        (None, C.ROLE_TRAINER, 401),
        ("", C.ROLE_TRAINER, 401),
        (TEST_API_KEY, None, 403),
        (TEST_API_KEY, "", 403),
    ],
)
def test_opening_handshake_refused(local_server, key, role, status):
    """An unknown or missing key is refused with 401, whose text names the local remedy (the key the server was
    started with, not a new one from a dashboard); a known key without a role with 403."""

    async def scenario():
        async with dial(local_server.url, role, key=key):
            pass

    with pytest.raises(InvalidStatus) as caught:
        run(scenario())
    assert caught.value.response.status_code == status
    body = caught.value.response.body.decode()
    assert (C.DEFAULT_KEY_ENV in body and "started with" in body) is (status == 401) and "dashboard" not in body
    assert local_server.refusals == [(status, role)]
    assert local_server.peers == []


def test_hello_is_optional_before_or_after_the_first_reply(local_server):
    """hello sent before the reply, after it, or not at all changes nothing: each dial is accepted and promoted."""

    async def scenario():
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            await send_json(ws, "hello")
            assert (await recv_json(ws))["type"] == "accept"
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            assert (await recv_json(ws))["type"] == "accept"
            await send_json(ws, "hello")
            await send_json(ws, "join_trainer", trainer_id=None)
            assert (await recv_json(ws))["type"] == "join_trainer"
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, "join_trainer", trainer_id=None)
            assert (await recv_json(ws))["type"] == "join_trainer"

    run(scenario())
    assert [len(p.frames("hello")) for p in local_server.peers] == [1, 1, 0]


@pytest.mark.parametrize(
    ("role", "kind", "payload", "wanted"),
    [
        (
            C.ROLE_TRAINER,
            "join_trainer",
            {"trainer_id": None},
            {"trainer_id", "worker_limit", "env_runner_limit", C.TRAINER_SECRET_KEY},
        ),
        (
            C.ROLE_SIMULATOR,
            "join_simulator",
            {"simulator_id": None, "runner_limit": 3},
            {"simulator_id", "runner_limit"},
        ),
        (
            C.ROLE_RUNNER_RELAY,
            "open_runner",
            {"simulator_id": "simulator-1", "session_ref": "session-1", "index": 0},
            {"link_id", "runner_id"},
        ),
        (C.ROLE_WORKER_RELAY, "assign_runner", {"worker_id": None, "runner_id": 2}, {C.ASSIGN_GRANT_KEY}),
    ],
)
def test_promotion_reply_has_same_kind_and_wanted_keys(local_server, role, kind, payload, wanted):
    """Each promotion kind is answered with a frame of the same kind whose data holds the client's wanted keys."""

    async def scenario():
        async with dial(local_server.url, role, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, kind, **payload)
            return await recv_json(ws)

    reply = run(scenario())
    assert reply["type"] == kind
    assert set(reply["data"]) == wanted
    assert all(value is not None for value in reply["data"].values())
    assert local_server.peers[0].promotions == [kind]


def test_first_join_grants_ids_and_limits_rejoin_keeps_them(local_server):
    """A first join gets a new id and positive limits; a rejoin under a held id with its secret keeps it; runners get
    fresh ids."""

    async def promote(role, kind, **payload):
        async with dial(local_server.url, role, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, kind, **payload)
            return (await recv_json(ws))["data"]

    async def scenario():
        first = await promote(C.ROLE_TRAINER, "join_trainer", trainer_id=None)
        again = await promote(
            C.ROLE_TRAINER, "join_trainer", trainer_id=first["trainer_id"], trainer_secret=first[C.TRAINER_SECRET_KEY]
        )
        sim = await promote(C.ROLE_SIMULATOR, "join_simulator", simulator_id=None, runner_limit=None)
        sim3 = await promote(C.ROLE_SIMULATOR, "join_simulator", simulator_id="simulator-x", runner_limit=3)
        runner = {"simulator_id": sim["simulator_id"], "session_ref": "s", "index": 1}
        r1 = await promote(C.ROLE_RUNNER_RELAY, "open_runner", **runner)
        r2 = await promote(C.ROLE_RUNNER_RELAY, "open_runner", **runner)
        return first, again, sim, sim3, r1, r2

    first, again, sim, sim3, r1, r2 = run(scenario())
    assert first["trainer_id"].startswith(C.TRAINER_ID_PREFIX + "-") and first["worker_limit"] > 0
    assert again["trainer_id"] == first["trainer_id"]
    assert sim["simulator_id"].startswith(C.SIMULATOR_ID_PREFIX + "-") and sim["runner_limit"] > 0
    assert sim3 == {"simulator_id": "simulator-x", "runner_limit": 3}
    assert r1["runner_id"] != r2["runner_id"] and r1["link_id"] != r2["link_id"]


def test_assign_runner_repeats_on_one_connection(local_server):
    """A worker relay assigns several runners, one round trip each, and may repeat one; each is answered."""

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            replies = []
            for runner_id in (0, 2, 2, 4):
                await send_json(ws, "assign_runner", worker_id="w", runner_id=runner_id)
                replies.append(await recv_json(ws))
            return replies

    replies = run(scenario())
    assert [r["data"][C.ASSIGN_GRANT_KEY] for r in replies] == [0, 2, 2, 4]
    assert local_server.peers[0].assigned == [0, 2, 4]


def test_frames_from_the_client_are_logged_per_connection(local_server):
    """status, var_update (with NaN), unknown kinds and malformed text are recorded and the connection lives on."""

    async def scenario():
        async with dial(local_server.url, C.ROLE_SIMULATOR, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, "status", phase="A1", cause="A2", message="join_simulator timed out after 5 s")
            await ws.send('{"type": "var_update", "data": {"variables": {"active_runners": 2, "x": NaN}}}')
            await ws.send("{broken")
            await send_json(ws, "report", category="c", event="e", text="t", details={"traceback": "..."})
            await send_json(ws, "join_simulator", simulator_id=None, runner_limit=1)
            assert (await recv_json(ws))["type"] == "join_simulator"

    run(scenario())
    status = local_server.call(local_server.wait_frame("status"))
    assert status.frame == {
        "type": "status",
        "phase": "A1",
        "cause": "A2",
        "message": "join_simulator timed out after 5 s",
    }
    peer = local_server.peers[0]
    assert [r.kind for r in peer.received] == ["status", "var_update", "<malformed>", "report", "join_simulator"]
    assert peer.variables["active_runners"] == 2


@pytest.mark.parametrize(
    ("push", "args", "frame"),
    [
        ("heartbeat", (3, 10), {"type": "heartbeat", "data": {"count": 3, "total": 10}}),
        ("heartbeat", (3,), {"type": "heartbeat", "data": {"count": 3}}),
        (
            "service_log",
            ("sim", 2, "ready"),
            {"type": "service_log", "data": {"service": "sim", "level": 2, "note": "ready"}},
        ),
        (
            "service_log",
            ("sim", 40, "failed", "trace"),
            {"type": "service_log", "data": {"service": "sim", "level": 40, "note": "failed", "details": "trace"}},
        ),
        ("variables", ({"session_total": 2},), {"type": "variables", "data": {"session_total": 2}}),
    ],
)
def test_control_frames_pushed_on_demand(local_server, push, args, frame):
    """A test thread pushes heartbeat, service_log and variables frames to a promoted node."""

    async def scenario():
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, "join_trainer", trainer_id=None)
            await recv_json(ws)
            peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer(promoted="join_trainer")))
            await asyncio.wrap_future(local_server.submit(getattr(local_server, push)(peer, *args)))
            return await recv_json(ws)

    assert run(scenario()) == frame


def test_relay_echoes_a_multi_slice_message(local_server):
    """Slices arriving out of order and repeated are reassembled and echoed back as one message with ref and tag."""
    local_server.slice_size = 7  # the echo re-slices at another size than the sender's
    packed = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo" * 3
    frames = slice_message(packed, ref=12, tag="msg", size=10)
    assert len(frames) == 11

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            for frame in [frames[3], *frames[:3], frames[1], *frames[4:]]:
                await ws.send(frame)
            return await recv_relay(ws)

    echo = run(scenario())
    assert (echo.packed, echo.ref, echo.tag) == (packed, "12", "msg")
    assert len(local_server.peers[0].sent) == 1 + 15  # accept, then ceil(105 / 7) slices


@pytest.mark.parametrize("length", [9, 10, 11], ids=["one under the slice size", "the slice size", "one over"])
def test_relay_cuts_a_message_at_the_slice_size(local_server, length):
    """A message the server sends goes out in the frames slice_message cuts, a message as long as the slice size in
    one frame (the server writes one-frame messages on a path of their own), one character longer in two."""
    local_server.slice_size = 10
    packed = ("QUJDREVGR0hJSktMTU5PUFFS" * 2)[:length]
    frames = slice_message(packed, ref=5, tag="msg", size=4)

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            for frame in frames:
                await ws.send(frame)
            return await recv_relay(ws)

    echo = run(scenario())
    assert (echo.packed, echo.ref, echo.tag) == (packed, "5", "msg")
    assert local_server.peers[0].sent[1:] == slice_message(packed, ref="5", tag="msg", size=10)
    assert len(local_server.peers[0].sent) == 1 + (1 if length <= 10 else 2)


@pytest.mark.parametrize(
    ("frame", "echo"),
    [
        ("msg|0|1|7|", "msg|0|1|7|"),
        ("QUJD", "QUJD"),
        (b"msg|0|1|9|QUJD", "msg|0|1|9|QUJD"),
        (b"msg|0|2|9|QU", "msg|0|1|8|QUJD"),
        ("msg|x|2|7|QU", "msg|0|1|8|QUJD"),
    ],
    ids=["bare-notice", "whole-message", "binary-slice", "incomplete", "bad-index"],
)
def test_relay_echo_of_special_frames(local_server, frame, echo):
    """Bare notices, whole messages and binary slices echo back; incomplete or bad slices get no echo, later ones do."""

    assert run(echo_after(local_server.url, frame, key=TEST_API_KEY)) == echo


def test_relay_notice_is_a_json_object_with_the_code(local_server):
    """A relay notice carries the notice code at the top level of a JSON object."""

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer()))
            await asyncio.wrap_future(local_server.submit(local_server.relay_notice(peer, reason="runner lost")))
            notice = await recv_json(ws)
            await send_json(ws, C.KIND_NOTICE_ANSWER, data=C.NOTICE_ANSWER_DATA)
            return notice

    notice = run(scenario())
    assert notice[C.NOTICE_CODE_KEY] == C.NOTICE_CODE and notice["reason"] == "runner lost"
    assert local_server.call(local_server.wait_frame(C.KIND_NOTICE_ANSWER)).data == C.NOTICE_ANSWER_DATA


@pytest.mark.parametrize("websockets_debug", [False, True], ids=["websockets at INFO", "websockets set to DEBUG"])
def test_api_key_never_reaches_the_log(local_server, caplog, websockets_debug):
    """Neither accepted nor refused dials put the key in any log record, even at DEBUG, even when someone sets
    the websockets loggers (which log every request header) to DEBUG: the key header's value is masked."""
    caplog.set_level(logging.DEBUG)
    if websockets_debug:
        for name in ("localserver.websockets", "localserver.testing.client"):
            caplog.set_level(logging.DEBUG, logger=name)

    async def scenario():
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, "join_trainer", trainer_id=None)
            await recv_json(ws)
        with pytest.raises(InvalidStatus):
            async with dial(local_server.url, key="secret-wrong-key"):
                pass

    run(scenario())
    assert caplog.records
    assert TEST_API_KEY not in caplog.text and "secret-wrong-key" not in caplog.text
    assert all(TEST_API_KEY not in json.dumps(r.args, default=str) for r in caplog.records if r.args)
    if websockets_debug:
        assert f"{C.KEY_HEADER}: {C.KEY_MASK}" in caplog.text  # the header's record is kept, its value masked


@pytest.mark.parametrize(("host", "keys"), [("0.0.0.0", ["k"]), ("192.0.2.1", ["k"]), ("127.0.0.1", []), ("::1", [""])])
def test_server_refuses_open_hosts_and_empty_keys(host, keys):
    """Plain ws:// is served on loopback only, and never without a key."""
    with pytest.raises(ValueError):
        LocalServer(keys, host=host)


def test_a_frame_sent_while_the_server_closes_the_connection_fails_with_connection_closed(local_server):
    """Sending on a connection whose closing handshake the server started raises the library's ConnectionClosed."""

    async def close_then_send(peer):
        closing = asyncio.ensure_future(peer.close())
        await asyncio.sleep(0)  # the close frame is out; the client's answer is not read yet
        try:
            peer.send_raw_now("late")
        except ConnectionClosed as error:
            return type(error).__name__
        finally:
            await closing
        return None

    async def scenario():
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer(role=C.ROLE_WORKER_RELAY)))
            return await asyncio.wrap_future(local_server.submit(close_then_send(peer)))

    assert run(scenario()) in {"ConnectionClosedOK", "ConnectionClosedError"}


@pytest.mark.parametrize(("switch", "uvloop_expected"), [(None, True), ("0", False)])
def test_server_thread_loop_is_uvloop_unless_switched_off(switch, uvloop_expected, monkeypatch):
    """The local server's own loop is uvloop's where uvloop is installed, unless KESTRIX_UVLOOP turns it off."""
    uvloop = pytest.importorskip("uvloop")
    if switch is None:
        monkeypatch.delenv("KESTRIX_UVLOOP", raising=False)
    else:
        monkeypatch.setenv("KESTRIX_UVLOOP", switch)

    async def running_loop():
        return asyncio.get_running_loop()

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        assert isinstance(server.call(running_loop()), uvloop.Loop) is uvloop_expected


def test_stop_is_bounded_when_a_client_never_answers_the_close():
    """A client that completed the opening handshake and then reads nothing does not hold up the server's stop: its
    socket is dropped after the server's stop_timeout, well within the thread's own bound."""
    import socket

    server = LocalServer(api_keys=[TEST_API_KEY], stop_timeout=0.5)
    thread = ServerThread(server, stop_timeout=5.0)
    thread.start()
    upgrade = (
        f"GET {server.path} HTTP/1.1\r\nHost: {server.host}:{server.port}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        f"{C.KEY_HEADER}: {TEST_API_KEY}\r\n{C.ROLE_HEADER}: {C.ROLE_WORKER_RELAY}\r\n\r\n"
    )
    with socket.create_connection((server.host, server.port), timeout=10_000 * MS) as client:
        client.sendall(upgrade.encode())
        assert client.recv(4096).startswith(b"HTTP/1.1 101")
        server.call(server.wait_peer(role=C.ROLE_WORKER_RELAY))
        # Unbounded, the stop waited for the client's close for the connection's close timeout (10 s), and the
        # thread's join (5 s) gave up with "the local server thread did not stop within 5.0 s".
        thread.stop()
        assert all(p.closed.is_set() for p in server.peers)
