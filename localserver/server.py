"""The local coordination server: dial handshake, promotion, control pushes and relay echo over websockets.

``LocalServer`` is the record of the server's state, declared here, and the parts it is composed of, one concern
a file, each typed by a ``Protocol`` of what it uses of the server:

- admission.py (``Admission``): the opening handshake (key, role, fault switches that refuse it);
- serving.py (``ConnectionServing``): one connection served, from its first reply to its close, a frame at a time;
- control_kinds.py (``ControlKinds``): the promotions and ``var_update``;
- sending.py (``Sending``): control pushes, relay messages as slices, relay notices, the echo, the fault switches;
- pairing.py (``Pairing``): sessions and the routed relay;
- log_masks.py: the key and trainer secrets kept out of the logs.

This file holds its life cycle and what other threads and tests use: a stop is bounded whatever the
clients do, and a thread never blocks the server's own loop (``call()`` refuses to).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import threading
from collections.abc import Awaitable, Callable, Collection, Mapping
from typing import Any

from websockets.frames import CloseCode

from . import constants as C
from .admission import Admission, is_loopback
from .connection import DEFAULT_MAX_EARLY_BYTES, DEFAULT_MAX_SIZE, Connection
from .control_kinds import ControlKinds
from .faults import Faults
from .frames import Received, printable
from .history import (
    DEFAULT_CLOSED_HISTORY_BYTES,
    DEFAULT_HISTORY_BYTES,
    DEFAULT_HISTORY_FRAMES,
    DEFAULT_MAX_CLOSED_PEERS,
)
from .log_masks import websockets_logger
from .packing import PackError, unpack
from .pairing import Pairing
from .peer import ControlHandler, Peer, RelayHandler
from .registry import Grants, Registry
from .sending import Sending
from .serving import ConnectionServing
from .sessions import SessionSettings
from .slices import DEFAULT_MAX_SLICES, DEFAULT_SLICE_SIZE, RelayMessage

# ``printable`` is read from here by callers that print what the server received.
__all__ = ["ControlHandler", "LocalServer", "RelayHandler", "printable"]

logger = logging.getLogger("localserver")


class LocalServer:
    """A small coordination server on loopback for tests and the demo.

    Runs on the event loop that awaits ``start()``. Tests on other threads reach it through
    ``call()``/``submit()``; its switches (``faults``) and logs (``peers``) may be set and read anywhere.
    """

    # Bound in ``_compose`` to the part that serves each: what the pairing (``ServerSide``) and tests call.
    account_of: Callable[[str | None], int | None]
    send: Callable[..., Awaitable[bool]]
    apply_faults: Callable[[Peer, str], Awaitable[bool]]
    echo: Callable[[Peer, RelayMessage], Awaitable[None] | None]
    heartbeat: Callable[..., Awaitable[bool]]
    service_log: Callable[..., Awaitable[bool]]
    variables: Callable[[Peer, Mapping[str, Any]], Awaitable[bool]]
    relay_notice: Callable[..., Awaitable[None]]
    send_relay: Callable[..., Awaitable[None]]
    send_relay_now: Callable[..., bool]

    def __init__(
        self,
        api_keys: Collection[str],
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        path: str = "/ws",
        grants: Grants | None = None,
        faults: Faults | None = None,
        slice_size: int = DEFAULT_SLICE_SIZE,
        max_slices: int = DEFAULT_MAX_SLICES,
        max_size: int = DEFAULT_MAX_SIZE,
        max_early_bytes: int = DEFAULT_MAX_EARLY_BYTES,
        linger_timeout: float = 10.0,
        history_frames: int = DEFAULT_HISTORY_FRAMES,
        history_bytes: int = DEFAULT_HISTORY_BYTES,
        closed_history_bytes: int = DEFAULT_CLOSED_HISTORY_BYTES,
        max_closed_peers: int = DEFAULT_MAX_CLOSED_PEERS,
        settings: SessionSettings | None = None,
        stop_timeout: float = 4.0,
    ) -> None:
        """
        api_keys: account keys admitted at the opening handshake; any other key is refused with 401.
        slice_size: characters of packed text per slice frame the server sends.
        max_slices: largest ``total`` of a relay message the server reassembles.
        max_size: largest incoming frame in bytes.
        max_early_bytes: bytes a client may send before the server's first reply; beyond them it is closed (1008).
        linger_timeout: seconds a redirected or rejected connection stays open for the client to leave.
        history_frames, history_bytes: newest frames (and relay messages) each connection's logs keep.
        closed_history_bytes: bytes each log keeps once its connection has left.
        max_closed_peers: connections that have left still listed in ``peers``; older ones are dropped.
        settings: time limits of sessions and routing, and whether unpaired relays echo (``SessionSettings``).
        stop_timeout: seconds ``stop()`` gives clients to finish their closing handshakes and the frames being served
            to end (half each) before it drops and cancels them.
        """
        if not is_loopback(host):
            # Plain ws:// would carry every client's key in clear off this machine.
            raise ValueError(f"the local server listens on loopback only, not on {host!r}")
        keys = [k for k in api_keys if k]
        if not keys:
            raise ValueError("the local server needs at least one non-empty API key")
        self.host, self.port, self.path = host, port, path
        self.registry = Registry(grants)
        self.faults = faults or Faults()
        self.settings = settings or SessionSettings()
        self.pairing = Pairing(self, self.settings)
        self.slice_size, self.max_slices = slice_size, max_slices
        self.max_size, self.linger_timeout = max_size, linger_timeout
        self.max_early_bytes = max_early_bytes
        self.stop_timeout = stop_timeout
        self.history_frames, self.history_bytes = history_frames, history_bytes
        self.closed_history_bytes, self.max_closed_peers = closed_history_bytes, max_closed_peers
        #: Open connections and the newest ``max_closed_peers`` that have left, in the order they came.
        self.peers: list[Peer] = []
        #: Opening handshakes refused, as (HTTP status, role header) pairs.
        self.refusals: list[tuple[int, str | None]] = []
        #: Control kinds the server acts on (frames of other kinds are only logged), and what a completed relay
        #: message does: routed between paired workers and runners, else echoed.
        self.handlers: dict[str, ControlHandler] = {}
        self.relay_handler: RelayHandler = self.pairing.relay
        self._compose([k.encode() for k in keys])
        self._server: asyncio.Server | None = None
        #: Every connection whose socket is open, handshake or not (closed when the server stops).
        self._connections: set[Connection] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread: int | None = None
        self._tick = asyncio.Event()
        #: wait_until calls waiting on ``_tick``.
        self._watchers = 0

    def _compose(self, keys: list[bytes]) -> None:
        """The server's parts made, each given the server as its host, and the server's entries bound to them."""
        self._admission = Admission(keys, self)
        self.account_of = self._admission.account_of
        sending = Sending(self)
        self.send, self.apply_faults, self.echo = sending.send, sending.apply_faults, sending.echo
        self.heartbeat, self.service_log, self.variables = sending.heartbeat, sending.service_log, sending.variables
        self.relay_notice, self.send_relay, self.send_relay_now = (
            sending.relay_notice,
            sending.send_relay,
            sending.send_relay_now,
        )
        self._serving = ConnectionServing(self)
        kinds = ControlKinds(self)
        self.handlers.update(
            {
                C.KIND_JOIN_TRAINER: kinds.on_join_trainer,
                C.KIND_JOIN_SIMULATOR: kinds.on_join_simulator,
                C.KIND_OPEN_RUNNER: kinds.on_open_runner,
                C.KIND_ASSIGN_RUNNER: kinds.on_assign_runner,
                C.KIND_VAR_UPDATE: kinds.on_var_update,
                C.KIND_OPEN_SESSION: self.pairing.on_open_session,
                C.KIND_END_SESSIONS: self.pairing.on_end_sessions,
                C.KIND_INVITE_REPLY: self.pairing.on_invite_reply,
            }
        )

    # -- life cycle -----------------------------------------------------------

    @property
    def url(self) -> str:
        """The address clients dial and the ``url`` of ``accept``: ``ws://127.0.0.1:<port>/ws``."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}{self.path}"

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._loop_thread = threading.get_ident()
        self._tick = asyncio.Event()
        self._server = await self._loop.create_server(self._connection, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        self.pairing.start()
        logger.info("= listening on %s", self.url)

    async def stop(self) -> None:
        """Stop serving, within about ``stop_timeout`` seconds whatever the clients do.

        Open connections are told the server is going away; those whose client does not finish the closing
        handshake in time (a client thread starved on a loaded machine, a process being killed) are dropped, and
        frames still being served are cancelled: a stop that waited for them (their close timeout, a runner's
        reply timeout) would outlast whoever waits for the server to stop.
        """
        await self.pairing.close()
        if self._server is None:
            return
        self._server.close()
        connections = list(self._connections)
        closing = [asyncio.ensure_future(c.close(CloseCode.GOING_AWAY)) for c in connections]
        if closing:
            await asyncio.wait(closing, timeout=self.stop_timeout / 2)
        for connection in connections:
            connection.abort()
        await asyncio.gather(*closing, return_exceptions=True)
        for peer in self.peers:
            if peer.serving is not None:
                peer.serving.cancel()
        if self._serving.tasks:
            handlers = list(self._serving.tasks)
            _, late = await asyncio.wait(handlers, timeout=self.stop_timeout / 2)
            for handler in late:
                handler.cancel()
            await asyncio.gather(*handlers, return_exceptions=True)
        # After the connections: from Python 3.12 on, wait_closed waits for every connection to have ended.
        await self._server.wait_closed()
        self._server = None
        logger.info("= stopped")

    def _connection(self) -> Connection:
        connection = Connection(
            self._admission.check_request,
            self._serving.opened,
            max_size=self.max_size,
            logger=websockets_logger,
            max_early_bytes=self.max_early_bytes,
        )
        self._connections.add(connection)
        connection.lost.add_done_callback(lambda _: self._connections.discard(connection))
        return connection

    async def __aenter__(self) -> LocalServer:
        await self.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    # -- reaching the server from other threads --------------------------------

    def submit(self, coro: Awaitable[Any]) -> concurrent.futures.Future[Any]:
        """Run a coroutine on the server's loop from another thread; ``asyncio.wrap_future`` awaits it."""
        if self._loop is None:
            raise RuntimeError("the local server is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop)  # type: ignore[arg-type]

    def call(self, coro: Awaitable[Any], timeout: float | None = 30.0) -> Any:
        """Run a coroutine on the server's loop and wait for its result, from a thread other than the loop's."""
        if self._loop_thread == threading.get_ident():
            raise RuntimeError("call() would block the server's own loop; await the coroutine instead")
        return self.submit(coro).result(timeout)

    # -- what tests wait for ----------------------------------------------------

    def changed(self) -> None:
        # Called on every frame: a new event only when someone waits on the current one.
        if self._watchers:
            tick, self._tick = self._tick, asyncio.Event()
            tick.set()

    async def wait_until(self, probe: Callable[[], Any], timeout: float | None) -> Any:
        if (found := probe()) is not None:
            return found
        self._watchers += 1
        try:
            async with asyncio.timeout(timeout):
                while (found := probe()) is None:
                    await self._tick.wait()
                return found
        finally:
            self._watchers -= 1

    async def wait_peer(
        self, *, role: str | None = None, promoted: str | None = None, index: int = 0, timeout: float | None = 10.0
    ) -> Peer:
        """The ``index``-th connection with this dial role and/or promotion kind, once it exists."""

        def probe() -> Peer | None:
            found = [
                p
                for p in self.peers
                if (role is None or p.role == role) and (promoted is None or promoted in p.promotions)
            ]
            return found[index] if len(found) > index else None

        return await self.wait_until(probe, timeout)

    async def wait_frame(
        self, kind: str, *, role: str | None = None, index: int = 0, timeout: float | None = 10.0
    ) -> Received:
        """The ``index``-th received frame of this kind over all connections (of one dial role if given)."""

        def probe() -> Received | None:
            found = [r for p in self.peers if role is None or p.role == role for r in p.frames(kind)]
            return found[index] if len(found) > index else None

        return await self.wait_until(probe, timeout)

    # -- what tests check ----------------------------------------------------------

    def received_containing(self, text: str) -> list[str]:
        """Where ``text`` occurs in what the server received and still keeps: raw frames and unpacked relay messages.

        Each hit reads ``#<connection> <kind>``; an empty list means no kept frame carries the text (a test
        asserts that the API key never travels in a frame body).
        """
        hits = []
        for peer in list(self.peers):
            for r in list(peer.received):
                raw = r.raw
                if (text in raw) if isinstance(raw, str) else (text.encode() in raw):
                    hits.append(f"#{peer.number} {r.kind}")
            for m in list(peer.messages):
                try:
                    value = unpack(m.packed)
                except PackError:
                    continue
                if text in repr(value):
                    hits.append(f"#{peer.number} relay message")
        return hits
