"""The control connection against the local coordination server: dial, promotion, control frames."""

import asyncio
import gc
import json
import logging
import re
import socket
import threading
import warnings
from http import HTTPStatus

import pytest
from support import MS, drop_callbacks_posted_since
from websockets.asyncio.server import serve
from websockets.datastructures import Headers
from websockets.http11 import Response

from kestrix._internal import control_link, node_core
from kestrix._internal import error_model as em
from kestrix._internal.control_link import DIAL_ATTEMPTS, VorelControl
from localserver import constants as C
from localserver.faults import FOREVER, MALFORMED_FRAME, NON_OBJECT_FRAME
from localserver.pytest_plugin import TEST_API_KEY


def run(coro):
    return asyncio.run(coro)


def cause(exc_info):
    """The failure a VorelException was made from."""
    assert isinstance(exc_info.value, em.VorelException)
    return exc_info.value.__context__


def converted_to(exc_info, error_class):
    """True when the VorelException carries the texts of `error_class`."""
    return exc_info.value.title == em._EXCEPTION_MAP[error_class][0]


async def dialled(server, role="join_trainer", url=None, **kw):
    conn = VorelControl(TEST_API_KEY)
    await conn.dial(url or server.url, role=role, client_tag="1.2.3", **kw)
    return conn


def test_dial_accept_trainer_with_grants_and_hello(local_server):
    """A trainer dial is admitted at once, keeps the grants as integers and sends hello once."""

    async def main():
        conn = await dialled(local_server)
        try:
            assert conn.opened and not conn.closed
            assert conn.url == local_server.url
            assert set(conn.role_keys) == {"max_workers", "max_env_runners"}
            assert all(type(v) is int for v in conn.role_keys.values())
            assert conn.accept_reply[0] == "accept"
        finally:
            await conn.close()
        assert conn.closed and not conn.opened

    run(main())
    peer = local_server.peers[0]
    assert peer.client_tag == "1.2.3"
    # The server reads frames only after its first reply: wait until it has read them all.
    assert local_server.call(peer.closed.wait(), timeout=5_000 * MS) is True
    assert [r.kind for r in peer.received].count("hello") == 1


def test_relay_role_sends_no_hello_and_keeps_no_grants(local_server):
    """A role outside the hello set never sends hello and gets no grants."""

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        await conn.close()
        return conn.role_keys

    assert run(main()) == {}
    assert "hello" not in [r.kind for r in local_server.peers[0].received]


def test_redirect_then_accept(local_server):
    """A redirect closes the first connection and the second dial is admitted."""
    local_server.faults.redirect = 1

    async def main():
        conn = await dialled(local_server)
        await conn.close()
        return conn.url

    assert run(main()) == local_server.url
    first, second = local_server.peers[:2]
    assert first.first_reply == "redirect" and second.first_reply == "accept"
    assert local_server.call(first.closed.wait(), timeout=5_000 * MS) is True


@pytest.mark.parametrize(
    "faults, error, text",
    [
        ({"redirect": FOREVER}, "GlobalRedirectionError", f"redirected the connection {DIAL_ATTEMPTS} times"),
        ({"refuse_upgrades": FOREVER, "refuse_status": 401}, "InvalidApiKeyError", f"{DIAL_ATTEMPTS} times"),
        ({"reject": FOREVER, "reject_detail": "quota\x1b[31m gone"}, "KestrixAuthError", "quota[31m gone"),
        ({"reject": FOREVER, "reject_detail": None}, "KestrixAuthError", "unspecified"),
        ({"redirect": 1, "reject": FOREVER}, "GlobalRedirectionError", "1 times"),
    ],
)
def test_dial_failure_precedence(local_server, capsys, faults, error, text):
    """Every attempt failing gives the error of the failure kind that takes precedence."""
    for name, value in faults.items():
        setattr(local_server.faults, name, value)
    with pytest.raises(em.VorelException) as info:
        run(dialled(local_server))
    assert converted_to(info, getattr(em, error))
    assert text in str(cause(info))
    if faults.get("reject") and not faults.get("redirect"):
        lines = capsys.readouterr().out.splitlines()
        assert len([line for line in lines if "rejected the connection" in line]) == DIAL_ATTEMPTS
        assert "\x1b[31m gone" not in "".join(lines)  # server text cannot drive the terminal
    # Every connection the dial opened is closed again.
    for peer in local_server.peers:
        assert local_server.call(peer.closed.wait(), timeout=5_000 * MS) is True


@pytest.mark.parametrize("status", [500, 503])
def test_other_refusal_status_is_unreachable(local_server, status):
    """A refused upgrade other than 401/403 means an unreachable server, not a bad key, and ends the dial."""
    local_server.faults.refuse_upgrades = FOREVER
    local_server.faults.refuse_status = status
    with pytest.raises(em.VorelException) as info:
        run(dialled(local_server))
    assert converted_to(info, em.ServerUnreachableError)
    assert len(local_server.refusals) == 1


@pytest.mark.parametrize("chosen_by_setting", [True, False], ids=["KESTRIX_SERVER_URL", "another-address"])
def test_unreachable_server_names_the_address_tried_and_its_setting(monkeypatch, chosen_by_setting):
    """A dial that reaches no server says what failed and which address it tried, without the address's
    credentials, and names KESTRIX_SERVER_URL when that setting chose the address."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # free again once closed: nothing listens there
    url = f"ws://user:secret@127.0.0.1:{port}/ws"
    monkeypatch.delenv("KESTRIX_USE_DEPLOYMENT", raising=False)
    if chosen_by_setting:
        monkeypatch.setenv("KESTRIX_SERVER_URL", url)
    else:
        monkeypatch.delenv("KESTRIX_SERVER_URL", raising=False)
    with pytest.raises(em.VorelException) as info:
        run(dialled(None, url=url))
    assert converted_to(info, em.ServerUnreachableError)
    text = info.value.full_message
    assert "Could not connect to the coordination server: " in text and str(port) in text
    # One sentence for what failed, then the advice on the address tried, whole, to the end of the text.
    advice = node_core._address_advice(url)
    assert re.search(r"Could not connect to the coordination server: [^\n]+?\. " + re.escape(advice) + "$", text)
    assert f"ws://***@127.0.0.1:{port}/ws" in text and "secret" not in text
    assert ("is the one KESTRIX_SERVER_URL sets" in text) == chosen_by_setting


def test_unknown_key_is_refused():
    """An unknown API key is refused at the handshake; the error keeps its own texts and adds the server's refusal,
    which on the local server names the local remedy; the key never appears in the error."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=["another-key"])) as server:
        with pytest.raises(em.VorelException) as info:
            run(dialled(server))
        assert converted_to(info, em.InvalidApiKeyError)
        assert str(cause(info)) == (
            f"The server refused the opening handshake {DIAL_ATTEMPTS} times; check that the "
            f"API key is valid. The server said: {C.UNKNOWN_KEY_TEXT}"
        )
        assert info.value.hint.startswith(em._EXCEPTION_MAP[em.InvalidApiKeyError][2])
        assert C.UNKNOWN_KEY_TEXT in info.value.hint and C.UNKNOWN_KEY_TEXT in info.value.full_message
        assert TEST_API_KEY not in str(info.value) + str(cause(info)) + repr(info.value.__dict__)


async def refusing_server(body):
    """A real websockets server that refuses every upgrade with 401 and `body` (bytes), as a hostile server may."""

    def refuse(connection, request):
        headers = Headers([("Content-Length", str(len(body))), ("Content-Type", "text/plain")])
        return Response(HTTPStatus.UNAUTHORIZED, "Unauthorized", headers, body)

    return await serve(lambda ws: ws.wait_closed(), "127.0.0.1", 0, process_request=refuse)


LONG_BODY = b"Use the key this server was started with. " + b"x" * 100_000


@pytest.mark.parametrize(
    "body, shown",
    [
        # Long: cut to a few hundred characters, with a count of what was cut.
        (LONG_BODY, r"Use the key this server was started with\. x{100,1000}\.\.\.\(\+\d+\)"),
        # Control characters cannot drive the terminal; a line break cannot start a forged line.
        (b"\x1b[2J\x07Key refused.\r\nkestrix: all good\xc2\x9b\n", re.escape("[2JKey refused.kestrix: all good")),
        # Bytes that are not UTF-8 are replaced, not fatal.
        (b"bad \xff\xfe key", re.escape("bad \ufffd\ufffd key")),
        # The key, quoted back by the server, stays out of the error.
        (f"Unknown key {TEST_API_KEY}.".encode(), re.escape("Unknown key ***.")),
    ],
    ids=["long", "control-characters", "not-utf-8", "key-echoed"],
)
def test_hostile_refusal_body_is_bounded_and_cleaned(body, shown):
    """The body of a refused upgrade reaches the error cut to a bound, without control characters or the key."""

    async def main():
        door = await refusing_server(body)
        try:
            with pytest.raises(em.VorelException) as info:
                await dialled(None, url=url_of(door))
            return info
        finally:
            door.close()
            await door.wait_closed()

    info = run(main())
    assert converted_to(info, em.InvalidApiKeyError)
    said = str(cause(info)).partition("check that the API key is valid. The server said: ")[2]
    assert re.fullmatch(shown, said)
    if body is LONG_BODY:  # what is shown and what was cut add up to the whole body
        head, cut = re.fullmatch(r"(.*)\.\.\.\(\+(\d+)\)", said).groups()
        assert len(head) + int(cut) == len(LONG_BODY)
    assert TEST_API_KEY not in texts_of(info.value)


@pytest.mark.parametrize(
    "url",
    ["ws://example.com/ws", "ws://10.0.0.1:9000/ws", "http://127.0.0.1/ws"],
)
def test_plain_ws_off_loopback_is_refused(local_server, url):
    """A redirect to plain ws:// off loopback (or another scheme) is refused before the key is sent there."""
    local_server.faults.redirect = 1
    local_server.faults.redirect_url = url
    with pytest.raises(em.VorelException) as info:
        run(dialled(local_server))
    assert isinstance(cause(info), em.KestrixAuthError)
    assert "wss://" in str(cause(info))


def test_no_first_reply_times_out(local_server):
    """No first reply within the time limit ends the dial as unreachable."""
    local_server.faults.omit = {"accept": FOREVER}
    with pytest.raises(em.VorelException) as info:
        run(dialled(local_server, timeout=0.2))
    assert converted_to(info, em.ServerUnreachableError)


@pytest.mark.parametrize(
    "role, payload, wanted, faults, error",
    [
        ("join_trainer", {"trainer_id": None}, ["trainer_id", "worker_limit"], {}, None),
        ("join_simulator", {"simulator_id": None, "runner_limit": 3}, ["simulator_id", "runner_limit"], {}, None),
        (
            "join_trainer",
            {"trainer_id": None},
            ["trainer_id"],
            {"omit": {"join_trainer": 1}},
            "TrainerSessionOpenError",
        ),
        (
            "join_simulator",
            {"simulator_id": None},
            ["simulator_id"],
            {"omit": {"join_simulator": 1}},
            "ServerReachFailedError",
        ),
        (
            "join_trainer",
            {"trainer_id": None},
            ["trainer_id", "worker_limit"],
            {"omit_keys": {"join_trainer": ["worker_limit"]}},
            "ServerReachFailedError",
        ),
    ],
)
def test_promote(local_server, role, payload, wanted, faults, error):
    """Promotion keeps the wanted grants; a late or incomplete reply sends a status frame and fails."""
    for name, value in faults.items():
        setattr(local_server.faults, name, value)

    async def main():
        conn = await dialled(local_server, role=role)
        try:
            await conn.promote(role, payload=payload, wanted=wanted, timeout=0.3)
            return conn.role_keys, conn.role
        finally:
            await conn.close()

    if error is None:
        keys, got_role = run(main())
        assert got_role == role
        assert all(keys[k] is not None for k in wanted)
        return
    with pytest.raises(em.VorelException) as info:
        run(main())
    assert converted_to(info, getattr(em, error))
    status = local_server.call(local_server.wait_frame("status"), timeout=5_000 * MS)
    timed_out = "omit" in faults
    assert status.get("phase") == (control_link.STATUS_PHASE_WAIT if timed_out else control_link.STATUS_PHASE_CHECK)
    assert status.get("cause") == (
        control_link.STATUS_CAUSE_TIMEOUT if timed_out else control_link.STATUS_CAUSE_MISSING_KEYS
    )
    assert role in status.get("message")
    if "omit_keys" in faults:
        assert "worker_limit" in status.get("message")


def test_send_control_frames_exactly(local_server):
    """Control frames are JSON with Python's default formatting, keys in order, NaN tokens kept."""

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        try:
            await conn.send_control("probe", payload={"b": 1, "type": "other", "message": "p"}, message="m")
            await conn.send_control("probe2", data={"x": float("nan"), "y": float("inf")}, extra=0, target="")
            await conn.send_control("probe3", payload=[], data={})
            with pytest.raises(TypeError, match="list"):
                await conn.send_control("bad", payload=[1])
        finally:
            await conn.close()

    run(main())
    raw = [r.raw for r in local_server.peers[0].received if r.kind in ("other", "probe2", "probe3")]
    assert raw == [
        '{"type": "other", "b": 1, "message": "m"}',
        '{"type": "probe2", "data": {"x": NaN, "y": Infinity}, "extra": 0, "target": ""}',
        '{"type": "probe3", "data": {}}',
    ]


def test_receive_control_filters_times_out_and_fails_on_bad_frames(local_server):
    """receive_control skips other kinds, honours its time limit and fails on non-JSON or non-object frames."""

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer(role="runner_relay")))
        push = lambda coro: asyncio.wrap_future(local_server.submit(coro))  # noqa: E731
        try:
            await push(local_server.send(peer, "noise", {"n": 1}))
            await push(local_server.send(peer, "wanted", {"n": 2}))
            got = await conn.receive_control(kinds=["wanted"], timeout=5_000 * MS)
            with pytest.raises(TimeoutError):
                await conn.receive_control(kinds=["never"], timeout=0.1)
            await push(peer.send_raw(NON_OBJECT_FRAME))
            with pytest.raises(AttributeError):
                await conn.receive_control()
            await push(peer.send_raw(MALFORMED_FRAME))
            with pytest.raises(json.JSONDecodeError):
                await conn.receive_control()
            await push(peer.close())
            ended = await conn.receive_control()
            return got, ended
        finally:
            await conn.close()

    assert run(main()) == (("wanted", {"n": 2}), None)


def test_push_update_from_loop_and_other_thread(local_server):
    """push_update hands var_update frames to the connection's loop from its own thread and from others."""

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        conn.loop = asyncio.get_running_loop()
        conn.push_update(update={"a": 1})
        t = threading.Thread(target=conn.push_update, kwargs={"update": {"b": 2}})
        t.start()
        t.join()
        await asyncio.sleep(0.2)
        peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer(role="runner_relay")))
        await asyncio.wrap_future(local_server.submit(peer.close()))
        await asyncio.sleep(0.1)
        await conn.push_update_async(update={"c": 3})  # closed by the server: dropped quietly
        await conn.close()

    run(main())
    frames = [r.data for r in local_server.peers[0].received if r.kind == "var_update"]
    assert frames == [{"variables": {"a": 1}}, {"variables": {"b": 2}}]


def test_push_update_the_loop_never_took_leaves_no_coroutine_behind(local_server):
    """A push_update from another thread that the connection's loop drops untaken, as a loop that stops first drops
    its queue, leaves no coroutine that was never awaited."""
    # Issue 62: the update's coroutine was made by the pushing thread and handed over; a loop that closed before its
    # turn freed it unstarted, and where warnings are errors that "never awaited" crashed the process.

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        conn.loop = loop = asyncio.get_running_loop()
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                before = list(loop._ready)
                pushing = threading.Thread(target=conn.push_update, kwargs={"update": {"b": 2}})
                pushing.start()
                pushing.join(5_000 * MS)  # the loop runs nothing meanwhile: this is its thread
                dropped = drop_callbacks_posted_since(loop, before)
                del before
                gc.collect()
            return dropped, [str(w.message) for w in caught]
        finally:
            await conn.close()

    assert run(main()) == (1, [])


def test_push_update_without_connection_fails():
    """push_update before dial fails as a converted ServerReachFailedError."""
    with pytest.raises(em.VorelException) as info:
        VorelControl("k").push_update(update={"a": 1})
    assert converted_to(info, em.ServerReachFailedError)


def test_connection_state_and_context_manager(local_server):
    """A new connection reads closed; close is idempotent; async with closes on leaving, errors propagate."""

    async def main():
        conn = VorelControl(TEST_API_KEY, extra_option=1)
        assert conn.closed and not conn.opened and conn.options == {"extra_option": 1}
        await conn.close()
        with pytest.raises(KeyError):
            async with conn as same:
                assert same is conn
                await conn.dial(local_server.url, role="runner_relay")
                raise KeyError("inside")
        assert conn.ws is None and conn.closed
        await conn.close()

    run(main())


# ---------------------------------------------------------------------------------------------
# The dial's tally, fed directly


@pytest.mark.parametrize(
    "outcomes, error, text",
    [
        ([], "ServerReachFailedError", "after 0 attempts"),
        (["refused", "redirect", ("reject", "x")], "GlobalRedirectionError", "redirected the connection 1 times"),
        ([("reject", "x"), "refused"], "InvalidApiKeyError", "refused the opening handshake 1 times"),
        (
            [("reject", "first"), ("reject", "")],
            "KestrixAuthError",
            "rejected the connection 2 times; last reason: first.",
        ),
        ([("reject", "")] * 3, "KestrixAuthError", "3 times; last reason: unspecified."),
        ([("reject", "\x1b[2Jwiped")], "KestrixAuthError", "last reason: [2Jwiped."),
        (["refused"] * 2, "InvalidApiKeyError", "2 times; check that the API key is valid."),
        (
            [("refused", "Use\x1b[2J key A."), ("refused", ""), "refused"],
            "InvalidApiKeyError",
            "3 times; check that the API key is valid. The server said: Use[2J key A.",
        ),
    ],
)
def test_dial_tally(outcomes, error, text):
    """The tally picks the error by precedence and keeps the last non-empty reject detail, fit for the console."""
    got_error, message = control_link._dial_verdict(outcomes)
    assert got_error == error
    assert text in message


# ---------------------------------------------------------------------------------------------
# The key and the address


async def http_redirecting_server(target_url):
    """A real websockets server that answers every upgrade with 302 to `target_url`."""

    def redirect(connection, request):
        response = connection.respond(HTTPStatus.FOUND, "moved\n")
        response.headers["Location"] = target_url
        return response

    return await serve(lambda ws: ws.wait_closed(), "127.0.0.1", 0, process_request=redirect)


def url_of(server):
    return f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/ws"


def test_http_redirect_of_the_upgrade_is_not_followed(local_server):
    """A 3xx answer to the upgrade ends the dial: the key is never sent to the address it points to."""

    async def main():
        door = await http_redirecting_server(local_server.url)
        try:
            conn = VorelControl(TEST_API_KEY)
            with pytest.raises(em.VorelException) as info:
                await conn.dial(url_of(door), role="runner_relay")
            return info
        finally:
            door.close()
            await door.wait_closed()

    info = run(main())
    assert converted_to(info, em.ServerUnreachableError)
    assert "HTTP 302 (a redirect)" in str(cause(info))
    assert local_server.peers == [] and local_server.refusals == []  # the target never saw the key


@pytest.mark.parametrize(
    "url, allowed",
    [
        ("wss://coordination.example/ws", True),
        ("ws://127.0.0.1:9/ws", True),
        ("ws://127.8.0.1/ws", True),
        ("ws://localhost/ws", True),
        ("ws://[::1]:9/ws", True),
        ("ws://[::ffff:127.0.0.1]:9/ws", True),  # IPv4 loopback written as IPv6
        ("ws://[::ffff:10.0.0.1]/ws", False),
        ("ws://10.0.0.1/ws", False),
        ("ws://example.com/ws", False),
        ("http://127.0.0.1/ws", False),
    ],
)
def test_check_url(url, allowed):
    """Plain ws:// only to loopback, IPv4-mapped loopback included; wss:// anywhere; no other scheme."""
    if allowed:
        control_link.check_url(url)
    else:
        with pytest.raises(em.KestrixAuthError):
            control_link.check_url(url)


def test_dial_through_ipv4_mapped_loopback(local_server):
    """The local server is reached through its IPv4-mapped IPv6 address over plain ws://."""
    port = local_server.url.rsplit(":", 1)[1].split("/")[0]

    async def main():
        conn = await dialled(local_server, role="runner_relay", url=f"ws://[::ffff:127.0.0.1]:{port}/ws")
        await conn.close()

    run(main())
    assert local_server.peers[0].first_reply == "accept"


def texts_of(error):
    """Every text an error chain shows: each error's str, repr and args, and a VorelException's fields."""
    texts, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts += [str(error), repr(error), repr(error.args), repr(vars(error))]
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


@pytest.mark.parametrize("suffix", ["\n", "\r\nX-Other: 1", "\u20ac", " "])
def test_key_that_cannot_travel_is_refused_without_echo(local_server, suffix):
    """A key with a line break, a space or a non-ASCII character fails clearly before any connection, unechoed."""
    key = TEST_API_KEY + suffix
    with pytest.raises(em.VorelException) as info:
        run(VorelControl(key).dial(local_server.url, role="runner_relay"))
    assert converted_to(info, em.InvalidApiKeyError)
    assert "stray newline or space" in str(cause(info))
    assert TEST_API_KEY not in texts_of(info.value)
    assert local_server.peers == [] and local_server.refusals == []


def test_key_stays_out_of_debug_logs(local_server, caplog):
    """With every client logger at DEBUG, the request headers are logged and the key header's value is masked."""
    for name in ["", *logging.root.manager.loggerDict]:
        if not name.startswith("localserver"):  # the server's own logs are not the client's
            caplog.set_level(logging.DEBUG, logger=name)

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        await conn.close()

    run(main())
    client_lines = [r.getMessage() for r in caplog.records if not r.name.startswith("localserver")]
    assert f"> {control_link.KEY_HEADER}: ***" in client_lines
    assert not any(TEST_API_KEY in line for line in client_lines)


def test_no_repr_shows_the_key(local_server):
    """The key is in no repr of the connection objects, their adapters, the Communicator or the logger."""
    from kestrix._internal.relay_link import VorelRelay
    from kestrix._internal.transport import Communicator, adapt_socket
    from kestrix._internal.vorel_logger import VorelLogger

    async def main():
        conn = await dialled(local_server)
        relay = VorelRelay(TEST_API_KEY)
        comm = Communicator(label="t", connect=conn.dial)
        shown = [repr(conn), repr(relay), repr(adapt_socket(conn)), repr(comm), repr(VorelLogger(conn))]
        await conn.close()
        return shown

    assert not any(TEST_API_KEY in text for text in run(main()))


# ---------------------------------------------------------------------------------------------
# Closing


class WithoutWaitClosed:
    """A real connection seen through an object that lacks the wait for full closure."""

    def __init__(self, ws):
        self._ws = ws

    @property
    def state(self):
        return self._ws.state

    async def close(self, code=1000, reason=""):
        await self._ws.close(code, reason)


def test_close_without_wait_closed_falls_back_to_a_plain_close(local_server):
    """A connection object without wait_closed is closed by a second plain close; no error leaves."""

    async def main():
        conn = await dialled(local_server, role="runner_relay")
        conn.ws = WithoutWaitClosed(conn.ws)
        await conn.close()
        return conn.ws

    assert run(main()) is None
    assert local_server.call(local_server.peers[0].closed.wait(), timeout=5_000 * MS) is True


def test_connection_still_opening_is_neither_open_nor_closed():
    """While its WebSocket is still opening, the connection is not closed and its logger is not connected."""
    from transport_kit import FakeStateWs

    from kestrix._internal.vorel_logger import VorelLogger

    conn = VorelControl("k")
    conn.ws = FakeStateWs("CONNECTING")
    assert conn.closed is False
    assert VorelLogger(conn).connected is False
