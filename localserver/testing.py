"""A bare websockets client for exercising the local server without the kestrix client."""

from __future__ import annotations

import asyncio
import json
import logging
from collections.abc import Callable
from typing import Any

from websockets.asyncio.client import ClientConnection, connect

from . import constants as C
from .log_masks import KeyHeaderMask
from .packing import pack, unpack
from .slices import DEFAULT_SLICE_SIZE, RelayMessage, SliceAssembler, slice_message

# websockets logs request headers at DEBUG, the key among them: this client's logger stays at INFO.
_client_logger = logging.getLogger("localserver.testing.client")
_client_logger.setLevel(logging.INFO)
_client_logger.addFilter(KeyHeaderMask())


def dial(
    url: str,
    role: str | None = C.ROLE_TRAINER,
    *,
    key: str | None,
    client_tag: str | None = C.DEFAULT_CLIENT_TAG,
    **options: Any,
) -> connect:
    """Open a connection with the three identity headers (a None value leaves its header out)."""
    headers = [
        (name, value)
        for name, value in ((C.KEY_HEADER, key), (C.ROLE_HEADER, role), (C.CLIENT_TAG_HEADER, client_tag))
        if value is not None
    ]
    options.setdefault("logger", _client_logger)
    return connect(url, additional_headers=headers, open_timeout=10, **options)


async def send_json(ws: ClientConnection, kind: str, **entries: Any) -> None:
    await ws.send(json.dumps({"type": kind, **entries}))


async def recv_json(ws: ClientConnection, timeout: float = 10.0) -> dict[str, Any]:
    async with asyncio.timeout(timeout):
        return json.loads(await ws.recv())


async def recv_relay(ws: ClientConnection, timeout: float = 10.0) -> RelayMessage:
    """Reassemble the next relay message arriving on ``ws``."""
    assembler = SliceAssembler()
    async with asyncio.timeout(timeout):
        while True:
            message = assembler.receive(await ws.recv())
            if message is not None:
                return message


async def send_packed(
    ws: ClientConnection,
    value: Any,
    *,
    ref: str = C.DEFAULT_REF,
    tag: str = C.DEFAULT_TAG,
    size: int = DEFAULT_SLICE_SIZE,
    packer: Callable[[Any], str] = pack,
) -> None:
    """Send one value as a packed relay message in slice frames, as a kestrix relay does (``packer`` makes its text)."""
    for frame in slice_message(packer(value), ref, tag, size):
        await ws.send(frame)


async def recv_packed(ws: ClientConnection, timeout: float = 10.0) -> Any:
    """The next relay message arriving on ``ws``, unpacked; a relay notice (JSON object) comes back as its dict."""
    assembler = SliceAssembler()
    async with asyncio.timeout(timeout):
        while True:
            frame = await ws.recv()
            if isinstance(frame, str) and frame.startswith("{"):
                value = json.loads(frame)
                if isinstance(value, dict) and value.get(C.NOTICE_CODE_KEY) == C.NOTICE_CODE:
                    return value
                continue  # other control frames are not relay messages
            message = assembler.receive(frame)
            if message is not None:
                return unpack(message.packed)


#: A whole relay message of one slice: echoed back on a runner relay that belongs to no session.
ECHO_PROBE = "msg|0|1|8|QUJD"


async def echo_after(url: str, frame: str | bytes, *, key: str | None) -> str | bytes:
    """Sends ``frame`` and then ``ECHO_PROBE`` on a new runner relay connection; the first frame that comes back
    (``ECHO_PROBE`` itself when ``frame`` got no echo and the connection kept serving)."""
    async with dial(url, C.ROLE_RUNNER_RELAY, key=key) as ws:
        await recv_json(ws)
        await ws.send(frame)
        await ws.send(ECHO_PROBE)
        return await asyncio.wait_for(ws.recv(), 10)
