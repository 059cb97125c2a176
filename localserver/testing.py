"""A bare websockets client for exercising the local server without the kestrix client."""

from __future__ import annotations

import asyncio
import json
import logging
from typing import Any

from websockets.asyncio.client import ClientConnection, connect

from . import constants as C
from .slices import RelayMessage, SliceAssembler

# websockets logs request headers at DEBUG, the key among them: this client's logger stays at INFO.
_client_logger = logging.getLogger("localserver.testing.client")
_client_logger.setLevel(logging.INFO)


def dial(
    url: str,
    role: str | None = C.ROLE_TRAINER,
    *,
    key: str | None,
    client_tag: str | None = C.DEFAULT_CLIENT_TAG,
    **options: Any,
) -> connect:
    """Open a connection with the three identity headers (a None value leaves its header out)."""
    headers = [(name, value) for name, value in (
        (C.KEY_HEADER, key), (C.ROLE_HEADER, role), (C.CLIENT_TAG_HEADER, client_tag)) if value is not None]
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
