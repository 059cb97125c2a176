"""The local coordination server: dial handshake, promotion, control pushes and relay echo over websockets."""

from __future__ import annotations

import asyncio
import concurrent.futures
import hmac
import ipaddress
import itertools
import logging
import threading
from collections.abc import Awaitable, Callable, Collection, Mapping
from http import HTTPStatus
from typing import Any

from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode
from websockets.http11 import Request, Response

from . import constants as C
from .connection import DEFAULT_MAX_EARLY_BYTES, Connection, headers_of
from .faults import RELAY, Faults
from .frames import Received, TextBytes, TextParts, classify, control_frame, printable
from .history import (
    DEFAULT_CLOSED_HISTORY_BYTES,
    DEFAULT_HISTORY_BYTES,
    DEFAULT_HISTORY_FRAMES,
    DEFAULT_MAX_CLOSED_PEERS,
)
from .packing import SEND_AS_TEXT_BELOW, PackError, unpack
from .pairing import Pairing
from .peer import Peer
from .registry import Grants, Registry
from .sessions import SessionSettings
from .slices import (
    DEFAULT_MAX_SLICES,
    DEFAULT_SLICE_SIZE,
    Packed,
    RelayMessage,
    SliceError,
    slice_frames,
    slice_message,
)

logger = logging.getLogger("localserver")


class KeyHeaderMask(logging.Filter):
    """Masks the account key header's value in websockets' records, which log every request header at DEBUG.

    websockets logs a header as ``("< %s: %s", name, value)``: the argument after one that names the key
    header is replaced. Records are kept, never dropped, so a user who lowers the level still sees the rest.
    """

    def filter(self, record: logging.LogRecord) -> bool:
        args = record.args
        if isinstance(args, tuple) and any(isinstance(a, str) and a.lower() == _KEY_HEADER_LOWER for a in args):
            record.args = tuple(
                C.KEY_MASK if i and isinstance(args[i - 1], str) and args[i - 1].lower() == _KEY_HEADER_LOWER else a
                for i, a in enumerate(args)
            )
        return True


_KEY_HEADER_LOWER = C.KEY_HEADER.lower()

# websockets logs request headers at DEBUG, and the key travels in one of them: its own logger for this
# server starts at INFO whatever the root level is, and masks the key when someone lowers it.
_ws_logger = logging.getLogger("localserver.websockets")
_ws_logger.setLevel(logging.INFO)
_ws_logger.addFilter(KeyHeaderMask())

#: Control kinds whose frames are logged by kind only: ``open_session`` carries the trainer configuration,
#: ``join_trainer`` (both ways) and ``end_sessions`` the trainer's secret.
UNSHOWN_KINDS = frozenset({C.KIND_OPEN_SESSION, C.KIND_JOIN_TRAINER, C.KIND_END_SESSIONS})

#: Messages of one connection that may wait behind the one being served before its socket is no longer read,
#: and the count below which reading resumes.
MAX_BACKLOG = 16
RESUME_BACKLOG = 4

ControlHandler = Callable[["Peer", Received], Awaitable[None]]
#: A relay handler serves what it can at once and returns None, or returns what is left to await.
RelayHandler = Callable[["Peer", RelayMessage], "Awaitable[None] | None"]


def single_header(headers: Headers, name: str) -> str | None:
    """The one value of a request header; None when it is absent or repeated (which value counts would be a guess)."""
    values = headers.get_all(name)
    return values[0] if len(values) == 1 else None


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class LocalServer:
    """A small coordination server on loopback for tests and the demo.

    Runs on the event loop that awaits ``start()``. Tests on other threads reach it through
    ``call()``/``submit()``; its switches (``faults``) and logs (``peers``) may be set and read anywhere.
    """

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
        max_size: int = 2**24,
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
        if not _is_loopback(host):
            # Plain ws:// would carry every client's key in clear off this machine.
            raise ValueError(f"the local server listens on loopback only, not on {host!r}")
        keys = [k for k in api_keys if k]
        if not keys:
            raise ValueError("the local server needs at least one non-empty API key")
        self._keys = [k.encode() for k in keys]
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
        self._numbers = itertools.count(1)
        #: Opening handshakes refused, as (HTTP status, role header) pairs.
        self.refusals: list[tuple[int, str | None]] = []
        #: Control kinds the server acts on; frames of other kinds are only logged.
        self.handlers: dict[str, ControlHandler] = {
            C.KIND_JOIN_TRAINER: self._on_join_trainer,
            C.KIND_JOIN_SIMULATOR: self._on_join_simulator,
            C.KIND_OPEN_RUNNER: self._on_open_runner,
            C.KIND_ASSIGN_RUNNER: self._on_assign_runner,
            C.KIND_VAR_UPDATE: self._on_var_update,
            C.KIND_OPEN_SESSION: self.pairing.on_open_session,
            C.KIND_END_SESSIONS: self.pairing.on_end_sessions,
            C.KIND_INVITE_REPLY: self.pairing.on_invite_reply,
        }
        #: What a completed relay message does: routed between paired workers and runners, else echoed.
        self.relay_handler: RelayHandler = self.pairing.relay
        self._server: asyncio.Server | None = None
        #: Every connection whose socket is open, handshake or not (closed when the server stops).
        self._connections: set[Connection] = set()
        self._handlers: set[asyncio.Task[None]] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread: int | None = None
        self._tick = asyncio.Event()
        #: wait_until calls waiting on ``_tick``.
        self._watchers = 0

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
        if self._handlers:
            handlers = list(self._handlers)
            _, late = await asyncio.wait(handlers, timeout=self.stop_timeout / 2)
            for handler in late:
                handler.cancel()
            await asyncio.gather(*handlers, return_exceptions=True)
        # After the connections: from Python 3.12 on, wait_closed waits for every connection to have ended.
        await self._server.wait_closed()
        self._server = None
        logger.info("= stopped")

    def _connection(self) -> Connection:
        connection = Connection(self._check_request, self._opened, max_size=self.max_size, logger=_ws_logger,
                                max_early_bytes=self.max_early_bytes)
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
                p for p in self.peers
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

    # -- pushes on demand ------------------------------------------------------

    async def send(self, peer: Peer, kind: str, data: Any = None) -> bool:
        """Send ``{"type": kind, "data": data}`` through the fault switches; False when a switch withheld it."""
        if not await self.apply_faults(peer, kind):
            return False
        if isinstance(data, Mapping) and self.faults.applies_to(peer.role):
            dropped = self.faults.omit_keys.get(kind, ())
            data = {k: v for k, v in data.items() if k not in dropped}
        await peer.send_raw(control_frame(kind, data), f"{kind} (not shown)" if kind in UNSHOWN_KINDS else None)
        return True

    async def heartbeat(self, peer: Peer, count: Any, total: Any = None) -> bool:
        data = {"count": count} if total is None else {"count": count, "total": total}
        return await self.send(peer, C.KIND_HEARTBEAT, data)

    async def service_log(self, peer: Peer, service: Any, level: Any, note: Any, details: Any = None) -> bool:
        data = {"service": service, "level": level, "note": note}
        if details is not None:
            data["details"] = details
        return await self.send(peer, C.KIND_SERVICE_LOG, data)

    async def variables(self, peer: Peer, values: Mapping[str, Any]) -> bool:
        return await self.send(peer, C.KIND_VARIABLES, dict(values))

    async def relay_notice(self, peer: Peer, **entries: Any) -> None:
        """Send a relay notice (a JSON object with the notice code); the client answers and returns it."""
        async with peer.send_lock:
            await peer.send_raw(control_frame(C.KIND_RELAY_NOTICE, None, **{C.NOTICE_CODE_KEY: C.NOTICE_CODE, **entries}))

    async def send_relay(self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF,
                         tag: object = C.DEFAULT_TAG) -> None:
        """Send one packed message as slice frames, in index order, never interleaved with another message."""
        async with peer.send_lock:
            for frame in self._slices(packed, ref, tag):
                await peer.send_raw(frame)

    def send_relay_now(self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF,
                       tag: object = C.DEFAULT_TAG) -> bool:
        """``send_relay`` without waiting; False, with nothing sent, while another message is being written to the peer.

        Written in one go, the slices cannot interleave with another message's.
        """
        if peer.send_lock.locked():
            return False
        for frame in self._slices(packed, ref, tag):
            peer.send_raw_now(frame)
        return True

    def _slices(self, packed: Packed, ref: object, tag: object) -> list[str] | list[TextParts]:
        """The slice frames of a packed message: each a head and a view of the message's ASCII bytes.

        The bytes of a long packed ``str`` are the one copy of the message the server makes to send it. A short
        one is cut as text, which costs less than views when copying costs next to nothing (and a ``str`` that
        is not ASCII, which no codec writes, is cut by characters as it always was).
        """
        if isinstance(packed, str):
            if len(packed) < _VIEWS_FROM or not packed.isascii():
                return slice_message(packed, ref, tag, self.slice_size)
            packed = packed.encode(C.RELAY_ENCODING)
        return slice_frames(packed, ref, tag, self.slice_size)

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

    # -- fault switches ----------------------------------------------------------

    async def apply_faults(self, peer: Peer, kind: str) -> bool:
        """Run the switches due before a reply of ``kind``; False when the reply must not be sent."""
        f = self.faults
        if not f.armed(kind) or not f.applies_to(peer.role):
            return True
        if f.take("cut", kind):
            await peer.cut()
            return False
        if f.take("close", kind):
            await peer.close()
            return False
        if f.take("omit", kind):
            logger.debug("! #%d %s withheld", peer.number, kind)
            return False
        if delay := f.delay.get(kind):
            await asyncio.sleep(delay)
        for frame in f.take_injected(kind):
            await peer.send_raw(frame)
        return True

    # -- the opening handshake ---------------------------------------------------

    def _account_of(self, key: str | None) -> int | None:
        """Position of the key among the server's keys; None for a missing or unknown key."""
        if not key:
            return None
        given = key.encode()
        # Compare against every key, in constant time per key, so timing tells nothing about a match.
        matches = [hmac.compare_digest(given, known) for known in self._keys]
        return matches.index(True) if True in matches else None

    def _refuse(self, connection: Connection, status: int, role: str | None, text: str) -> Response:
        self.refusals.append((status, role))
        self.changed()
        logger.info("x refused upgrade (%d, role %s)", status, printable(role))
        return connection.protocol.reject(HTTPStatus(status), text + "\n")

    def _check_request(self, connection: Connection, request: Request) -> Response | None:
        headers: Headers = request.headers
        role = single_header(headers, C.ROLE_HEADER)
        if self._account_of(single_header(headers, C.KEY_HEADER)) is None:
            return self._refuse(connection, C.STATUS_UNKNOWN_KEY, role, "Unknown API key.")
        if not role:
            return self._refuse(connection, C.STATUS_NO_ROLE, role, f"Missing {C.ROLE_HEADER} header.")
        if self.faults.applies_to(role) and self.faults.take("refuse_upgrades"):
            return self._refuse(connection, self.faults.refuse_status, role, "Refused by a fault switch.")
        return None

    # -- one connection ----------------------------------------------------------

    def _opened(self, ws: Connection) -> None:
        """A connection whose opening handshake was accepted: its peer, served by a task of its own."""
        task = asyncio.get_running_loop().create_task(self._handle(ws))
        self._handlers.add(task)
        task.add_done_callback(self._handlers.discard)

    async def _handle(self, ws: Connection) -> None:
        headers = headers_of(ws)
        peer = Peer(
            next(self._numbers),
            ws,
            single_header(headers, C.ROLE_HEADER) or "",
            single_header(headers, C.CLIENT_TAG_HEADER) or "",
            self.max_slices,
            self.history_frames,
            self.history_bytes,
        )
        peer.account = self._account_of(single_header(headers, C.KEY_HEADER))
        self.peers.append(peer)
        self.changed()
        logger.info("= #%d open: role %s, client %s", peer.number, printable(peer.role), printable(peer.client_tag))
        try:
            peer.dispatch = await self._first_reply(peer)
            ws.receive_with(lambda raw: self._arrived(peer, raw))
            if peer.dispatch:
                await ws.wait_closed()
            else:
                try:
                    async with asyncio.timeout(self.linger_timeout):
                        await ws.wait_closed()
                except TimeoutError:
                    await ws.close()
            # A frame still being served finishes first, as it did while the connection was open.
            while (serving := peer.serving) is not None:
                await asyncio.gather(serving, return_exceptions=True)
        except ConnectionClosed:
            pass
        finally:
            peer.backlog.clear()
            self.pairing.left(peer)
            peer.left(self.closed_history_bytes)
            peer.closed.set()
            self._forget_closed()
            self.changed()
            logger.info("= #%d closed (%s)", peer.number, ws.close_code)

    def _forget_closed(self) -> None:
        """Drop the oldest connections that have left beyond ``max_closed_peers``."""
        closed = [p for p in self.peers if p.closed.is_set()]
        excess = len(closed) - self.max_closed_peers
        if excess > 0:
            gone = {id(p) for p in closed[:excess]}
            # A new list rather than deletion in place: other threads may be iterating the old one.
            self.peers = [p for p in self.peers if id(p) not in gone]

    async def _first_reply(self, peer: Peer) -> bool:
        """Send ``redirect``, ``reject`` or ``accept``; True when the connection was admitted."""
        f = self.faults
        faulty = f.applies_to(peer.role)
        if faulty and f.take("redirect"):
            kind, data = C.KIND_REDIRECT, {"url": f.redirect_url or self.url}
        elif faulty and f.take("reject"):
            kind, data = C.KIND_REJECT, ({} if f.reject_detail is None else {"detail": f.reject_detail})
        else:
            kind, data = C.KIND_ACCEPT, {"url": self.url}
            if peer.role == C.ROLE_TRAINER:
                data[C.GRANT_MAX_WORKERS] = self.registry.grants.max_workers
                data[C.GRANT_MAX_ENV_RUNNERS] = self.registry.grants.max_env_runners
        # Recorded before the send: a test thread may look as soon as its client has the frame.
        peer.first_reply = kind
        if not await self.send(peer, kind, data):
            peer.first_reply = None
        return kind == C.KIND_ACCEPT

    def _arrived(self, peer: Peer, raw: str | bytes | TextBytes) -> None:
        """A frame read from the peer: served now, or behind the frames before it."""
        if not raw:
            return
        if peer.serving is not None or peer.backlog:
            peer.backlog.append(raw)
            if len(peer.backlog) >= MAX_BACKLOG and not peer.reading_paused:
                peer.reading_paused = True
                peer.ws.pause_reading()
            return
        self._serve(peer, raw)

    def _serve(self, peer: Peer, raw: str | bytes | TextBytes) -> None:
        """Serve one frame as far as it goes without waiting; what must wait continues on the peer's task."""
        try:
            rest = self._receive(peer, raw, peer.dispatch)
        except ConnectionClosed:
            peer.backlog.clear()
            return
        except Exception as error:  # one unreadable frame must not end the connection for the frames after it
            self._dropped(peer, error)
            return
        if rest is not None:
            peer.serving = asyncio.get_running_loop().create_task(self._finish(peer, rest))

    async def _finish(self, peer: Peer, rest: Awaitable[None]) -> None:
        try:
            await rest
        except ConnectionClosed:
            peer.backlog.clear()  # the connection is ending: nothing after this frame is served
        except Exception as error:
            self._dropped(peer, error)
        finally:
            peer.serving = None
        while peer.backlog and peer.serving is None:
            self._serve(peer, peer.backlog.popleft())
        if peer.reading_paused and len(peer.backlog) < RESUME_BACKLOG:
            peer.reading_paused = False
            peer.ws.resume_reading()

    @staticmethod
    def _dropped(peer: Peer, error: Exception) -> None:
        logger.warning(
            "! #%d dropped a frame it could not serve: %s", peer.number, printable(f"{type(error).__name__}: {error}")
        )

    def _receive(self, peer: Peer, raw: str | bytes | TextBytes, dispatch: bool) -> Awaitable[None] | None:
        """Log and sort one frame and serve it; returns what is left to await (None when it is done)."""
        received = classify(raw)
        peer.received.append(received)
        self.changed()
        if logger.isEnabledFor(logging.DEBUG):
            shown = f"{received.kind} (not shown)" if received.kind in UNSHOWN_KINDS else printable(raw)
            logger.debug("< #%d %s", peer.number, shown)
        if received.kind == Received.MALFORMED:
            logger.warning("! #%d dropped a malformed control frame (%d characters)", peer.number, len(raw))
            return None
        if not dispatch:
            return None
        if received.kind == Received.SLICE:
            try:
                message = peer.assembler.receive(raw)
            except SliceError as error:
                logger.warning("! #%d dropped a slice frame: %s", peer.number, printable(error))
                return None
            if message is None:
                return None
            peer.messages.append(message)
            self.changed()
            return self.relay_handler(peer, message)
        if (handler := self.handlers.get(received.kind)) is not None:  # type: ignore[arg-type]
            return handler(peer, received)
        return None

    # -- control kinds -------------------------------------------------------------

    async def _promoted(self, peer: Peer, kind: str, reply: dict[str, Any], identity: Any) -> None:
        peer.promotions.append(kind)
        peer.identity = identity
        self.changed()
        await self.send(peer, kind, reply)

    async def _on_join_trainer(self, peer: Peer, frame: Received) -> None:
        reply = self.pairing.join_trainer(peer, frame)
        if C.PROMOTION_DETAIL_KEY in reply:
            await self.send(peer, C.KIND_JOIN_TRAINER, reply)  # refused: the connection joins as no trainer
            return
        await self._promoted(peer, C.KIND_JOIN_TRAINER, reply, reply["trainer_id"])

    async def _on_join_simulator(self, peer: Peer, frame: Received) -> None:
        reply = self.registry.join_simulator(frame.get("simulator_id"), frame.get("runner_limit"))
        await self._promoted(peer, C.KIND_JOIN_SIMULATOR, reply, reply["simulator_id"])

    async def _on_open_runner(self, peer: Peer, frame: Received) -> None:
        if peer.role != C.ROLE_RUNNER_RELAY:
            # Only runner relays serve as runners: another connection that filled a slot would answer for it.
            logger.warning("! #%d open_runner refused: role %s is not a runner relay", peer.number, printable(peer.role))
            await self.send(peer, C.KIND_OPEN_RUNNER,
                            {C.PROMOTION_DETAIL_KEY: f"open_runner is served on {C.ROLE_RUNNER_RELAY} connections only"})
            return
        reply = self.registry.open_runner(
            frame.get(C.OPEN_RUNNER_SIMULATOR_ID_KEY), frame.get(C.OPEN_RUNNER_SESSION_REF_KEY), frame.get(C.OPEN_RUNNER_INDEX_KEY)
        )
        await self._promoted(peer, C.KIND_OPEN_RUNNER, reply, reply["runner_id"])
        await self.pairing.runner_opened(peer, frame)

    async def _on_assign_runner(self, peer: Peer, frame: Received) -> None:
        if peer.role != C.ROLE_WORKER_RELAY:
            # Only worker relays act as workers: a node or runner connection that assigned a runner could step it.
            logger.warning("! #%d assign_runner refused: role %s is not a worker relay", peer.number, printable(peer.role))
            await self.send(peer, C.KIND_ASSIGN_RUNNER,
                            {C.PROMOTION_DETAIL_KEY: f"assign_runner is served on {C.ROLE_WORKER_RELAY} connections only"})
            return
        # Idempotent: a worker re-assigns the same runner after every reconnect and sometimes twice in a row.
        runner_id = frame.get(C.ASSIGN_RUNNER_ID_KEY)
        if runner_id not in peer.assigned:
            peer.assigned.append(runner_id)
        self.pairing.bind_worker(peer, frame)
        await self._promoted(peer, C.KIND_ASSIGN_RUNNER, {C.ASSIGN_GRANT_KEY: runner_id}, frame.get(C.ASSIGN_WORKER_ID_KEY))

    async def _on_var_update(self, peer: Peer, frame: Received) -> None:
        data = frame.data
        update = data.get(C.VAR_UPDATE_KEY) if isinstance(data, Mapping) else None
        if isinstance(update, Mapping):
            peer.variables.update(update)
            self.changed()

    # -- relay ---------------------------------------------------------------------

    def echo(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        """Send a completed relay message back on its own connection, re-sliced at the server's size.

        Sent at once unless a fault switch or another message being written makes it wait (then the
        awaitable that sends it is returned).
        """
        f = self.faults
        if (f.armed(RELAY) and f.applies_to(peer.role)) or peer.send_lock.locked():
            return self._echo_later(peer, message)
        if message.whole:
            peer.send_raw_now(message.packed)
        else:
            self.send_relay_now(peer, _text(message.packed), ref=message.ref, tag=message.tag)
        return None

    async def _echo_later(self, peer: Peer, message: RelayMessage) -> None:
        if not await self.apply_faults(peer, RELAY):
            return
        if message.whole:
            await peer.send_raw(message.packed)
            return
        await self.send_relay(peer, _text(message.packed), ref=message.ref, tag=message.tag)


#: Characters of packed text from which a message is sent as views of its bytes rather than as texts.
_VIEWS_FROM = SEND_AS_TEXT_BELOW


def _text(packed: Packed) -> Packed:
    """A message's packed text to be sent in text frames: the chunks of binary slices must be ASCII."""
    if isinstance(packed, bytes) and not packed.isascii():
        packed.decode(C.RELAY_ENCODING)  # raises UnicodeDecodeError: the frame is dropped, as one that cannot be served
    return packed
