"""The Communicator over real relay connections to the local server: healing, retries and seq."""

import asyncio

import pytest

from kestrix._internal import codec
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


def test_cut_connection_heals_with_seq_continuity(local_server):
    """A connection the server cuts is replaced by the next send, and seq numbers go on across it."""

    async def main():
        comm = communicator(local_server)
        try:
            await comm.send({"n": 0})
            first = await comm.receive(timeout=5)
            local_server.faults.cut = {"relay": 1}
            await comm.send({"n": 1})  # the server cuts the connection instead of echoing
            while not comm.closed:
                await asyncio.sleep(0.01)
            await comm.send({"n": 2})  # opens a replacement first
            second = await comm.receive(timeout=5)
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
