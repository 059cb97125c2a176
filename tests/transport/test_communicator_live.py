"""The Communicator over real relay connections to the local server: healing, retries and seq."""

import asyncio

import pytest
from support import MS

from kestrix._internal import codec, transport
from kestrix._internal.relay_link import VorelRelay
from kestrix._internal.transport import Communicator, ConnectionPolicy
from localserver.pytest_plugin import TEST_API_KEY

FAST = ConnectionPolicy(max_attempts=3, base_delay=0.01, max_delay=0.02, jitter=0)


def communicator(server):
    async def connect():
        relay = VorelRelay(TEST_API_KEY)
        await relay.dial(server.url, role="runner_relay")
        return relay

    return Communicator(label="test", connect=connect, policy=FAST, loop=asyncio.get_running_loop())


async def exchange_once(server):
    """One request {"n": 1} through a new Communicator, closed afterwards; its reply."""
    comm = communicator(server)
    try:
        return await comm.send_and_receive({"n": 1})
    finally:
        await comm.close()


def test_cut_connection_heals_with_seq_continuity(local_server):
    """A connection the server cuts is replaced by the next send, and seq numbers go on across it."""

    async def main():
        comm = communicator(local_server)
        try:
            await comm.send({"n": 0})
            first = await comm.receive(timeout=5_000 * MS)
            local_server.faults.cut = {"relay": 1}
            await comm.send({"n": 1})  # the server cuts the connection instead of echoing
            while not comm.closed:
                await asyncio.sleep(0.01)
            await comm.send({"n": 2})  # opens a replacement first
            second = await comm.receive(timeout=5_000 * MS)
            return first, second
        finally:
            await comm.close()

    first, second = asyncio.run(main())
    assert (first["n"], first["seq"]) == (0, 0)
    assert (second["n"], second["seq"]) == (2, 2)
    sent = [codec.unpack_response(m.packed) for p in local_server.peers for m in p.messages]
    assert [m["seq"] for m in sent] == [0, 1, 2]
    assert len(local_server.peers) == 2


def test_reply_timeout_retries_on_a_fresh_connection(local_server, monkeypatch):
    """A reply that does not come in time is asked for again on a new connection, and replies never shift."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 0.5)

    async def main():
        comm = communicator(local_server)
        local_server.faults.omit = {"relay": 1}
        try:
            one = await comm.send_and_receive({"n": 1})
            two = await comm.send_and_receive({"n": 2})
        finally:
            await comm.close()
        return one, two

    one, two = asyncio.run(main())
    assert (one["n"], two["n"]) == (1, 2)
    assert len(local_server.peers) == 2  # the retry went out on a replacement connection


def test_gives_up_after_its_attempts(local_server):
    """When every attempt fails, the caller gets a RuntimeError naming the attempt count."""

    async def main():
        comm = communicator(local_server)
        await comm.open()
        local_server.faults.cut = {"relay": 99}
        try:
            with pytest.raises(RuntimeError, match="attempt 3"):
                await comm.send_and_receive({"n": 1})
        finally:
            await comm.close()

    asyncio.run(main())


@pytest.mark.parametrize("times, healed", [(1, True), (99, False)], ids=["once", "every-time"])
def test_a_close_frame_in_place_of_a_reply_is_healed_like_a_drop(local_server, times, healed):
    """A server that closes the connection (normally) instead of replying: the request goes again, under its id, on
    a new connection; a server that does so every time ends the exchange with a RuntimeError naming the close, not
    with nothing."""
    local_server.faults.close = {"relay": times}

    if healed:
        reply = asyncio.run(exchange_once(local_server))
        first, again = sent_messages(local_server)
        assert reply["n"] == 1 and first["rid"] == again["rid"] == reply["rid"]
    else:
        with pytest.raises(RuntimeError, match="attempt 3: the server closed the connection while its reply was"):
            asyncio.run(exchange_once(local_server))


def sent_messages(server):
    """Every relay message the server received, unpacked, in order of arrival."""
    return [codec.unpack_response(m.packed) for p in server.peers for m in p.messages]


def test_resent_request_keeps_its_request_id(local_server, monkeypatch):
    """A request sent again after a time-out carries the id of its first copy, and its reply carries it back."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 0.5)
    local_server.faults.omit = {"relay": 1}

    reply = asyncio.run(exchange_once(local_server))
    first, again = sent_messages(local_server)
    assert first["rid"] == again["rid"] == reply["rid"]
    assert reply["rid"].endswith("-0")


@pytest.mark.parametrize("stray_rid, taken", [("someone-else-0", False), (None, True)])
def test_reply_to_another_request_is_never_returned(local_server, stray_rid, taken):
    """A reply that names another request is dropped; one without an id is taken, as from older peers."""
    stray = {"stray": True} if stray_rid is None else {"stray": True, "rid": stray_rid}
    local_server.faults.inject = {"relay": codec.slice_data(codec.pack_request(stray), "0", "msg")}

    reply = asyncio.run(exchange_once(local_server))
    assert ("stray" in reply) is taken
    assert len(local_server.peers) == 1  # dropping a stray reply is no failure: nothing was sent again


@pytest.mark.parametrize("flag", ["yes", True])
def test_reply_that_fails_to_decode_is_not_sent_again(local_server, flag):
    """A reply that cannot be decoded is the caller's error at once, naming the reply as unreadable: the request
    reaches the server once."""
    # An array map whose buffer is too short for its shape (and, with "yes", a flag that is not a bool).
    bad_array = {"is_ndarray": flag, "dtype": "<f8", "shape": [3], "buffer": b"\0" * 8}

    async def main():
        comm = communicator(local_server)
        try:
            with pytest.raises((RuntimeError, ValueError)) as info:
                await comm.send_and_receive({"a": bad_array})
            return info.value, comm.closed
        finally:
            await comm.close()

    error, closed = asyncio.run(main())
    assert isinstance(error, ValueError) and str(error).startswith(f"{transport.UNREADABLE_REPLY}: ")
    assert "operation failed after attempt" not in str(error)
    assert not closed  # the connection is fine and stays
    assert [len(p.messages) for p in local_server.peers] == [1]


def test_connection_the_adapter_refuses_is_closed(local_server):
    """A connection that connect() returns but that cannot be taken into use is closed on every attempt."""

    async def main():
        async def connect():
            relay = VorelRelay(TEST_API_KEY)
            await relay.dial(local_server.url, role="runner_relay")
            return relay.ws  # the bare WebSocket: not a Transport, so every attempt is refused

        comm = Communicator(label="test", connect=connect, policy=FAST)
        with pytest.raises(TypeError):
            await comm.open()

    asyncio.run(main())
    assert len(local_server.peers) == FAST.max_attempts
    for peer in local_server.peers:
        assert local_server.call(peer.closed.wait(), timeout=5_000 * MS) is True


@pytest.mark.parametrize("timeout", [-1, float("nan"), "1"])
def test_bad_time_limit_is_refused_before_anything_is_sent(local_server, timeout):
    """A time limit that is no number of seconds (None means no limit) fails at once, without a connection."""

    async def main():
        comm = communicator(local_server)
        with pytest.raises((TypeError, ValueError)):
            await comm.receive(timeout=timeout)
        return comm.sock

    assert asyncio.run(main()) is None
    assert local_server.peers == []
