"""The example module (tests/runtime/example/) a new module copies: it builds, binds and behaves as the kit says."""

import asyncio

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve

from kestrix import _example as example
from kestrix._internal import codec
from kestrix._internal import error_model as em


async def echo_round_trip(payload, *, answer=True):
    """One Echo.round_trip over a real loopback WebSocket whose server echoes each message (or closes at once)."""

    async def handler(ws):
        async for message in ws:
            if not answer:
                await ws.close()
                return
            await ws.send(message)

    async with serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        async with connect(f"ws://127.0.0.1:{port}", ping_interval=None) as conn:
            return await example.Echo(conn).round_trip(payload)


def test_round_trip_returns_the_payload_over_a_real_connection():
    """The coroutine method packs through its collaborators, awaits the connection and unpacks the reply."""
    payload = {"obs": [1.0, 2.0], "note": "hello"}
    assert asyncio.run(echo_round_trip(payload)) == payload


def test_a_failed_round_trip_leaves_as_the_wrapped_error_class():
    """A peer that closes without answering fails the call through the failure wrapper, naming its error class."""
    with pytest.raises(em.VorelException) as caught:
        asyncio.run(echo_round_trip({"x": 1}, answer=False))
    assert caught.value.title == em._EXCEPTION_MAP[em.RelayConnectionLostError][0]
    assert isinstance(caught.value.__context__, ConnectionError)
    assert "The echo round trip failed." in caught.value.full_message
    assert example.Echo.round_trip.__qualname__ == "Echo.round_trip"


def test_binding_table_exports_its_texts_and_collaborators():
    """The exported texts and the collaborators are module globals, the collaborators the codec's own."""
    assert (example.KIND_ECHO, example.KEY_PAYLOAD) == ("echo", "payload")
    assert example.pack_request is codec.pack_request and example.unpack_response is codec.unpack_response
