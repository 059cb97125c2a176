"""One connection served: its first reply, then its frames one at a time and in order, each logged and
sent to its control handler or, once its slices are whole, to the relay handler.

The hazards: a frame that waits (a runner busy, a promotion being answered) letting the next overtake it
(later frames queue behind it), a client that sends faster than it is served growing the queue without end
(past ``MAX_BACKLOG`` the socket is no longer read), and one unreadable frame ending the connection for the
frames after it (it is logged and dropped). A connection's record stays after it leaves, trimmed, and the
oldest records go past ``max_closed_peers``.
"""

from __future__ import annotations

import asyncio
import functools
import itertools
import logging
from collections.abc import Awaitable
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from .admission import single_header
from .connection import Connection, headers_of
from .faults import Faults
from .frames import Received, TextBytes, classify, printable
from .log_masks import UNSHOWN_KINDS
from .pairing import Pairing
from .peer import ControlHandler, Peer, RelayHandler
from .registry import Registry
from .slices import SliceError

logger = logging.getLogger("localserver")

#: Messages of one connection that may wait behind the one being served before its socket is no longer read,
#: and the count below which reading resumes.
MAX_BACKLOG = 16
RESUME_BACKLOG = 4


class ServingHost(Protocol):
    """What serving a connection uses of the server: its connection records (``peers``, replaced when the oldest
    closed ones go), what frames are served with, its limits and logs' sizes, and ``account_of`` (admission.py),
    ``send`` (sending.py) and ``changed`` (server.py)."""

    peers: list[Peer]
    pairing: Pairing
    faults: Faults
    registry: Registry
    handlers: dict[str, ControlHandler]
    relay_handler: RelayHandler
    max_slices: int
    history_frames: int
    history_bytes: int
    closed_history_bytes: int
    max_closed_peers: int
    linger_timeout: float

    @property
    def url(self) -> str: ...

    def changed(self) -> None: ...

    def account_of(self, key: str | None) -> int | None: ...

    async def send(self, peer: Peer, kind: str, data: Any = None) -> bool: ...


class ConnectionServing:
    """Serves each admitted connection from its first reply to its close."""

    def __init__(self, host: ServingHost) -> None:
        self.host = host
        #: Connection numbers, from 1 in the order connections were admitted.
        self.numbers = itertools.count(1)
        #: The task serving each admitted connection (the server's stop waits for them).
        self.tasks: set[asyncio.Task[None]] = set()

    # -- one connection ----------------------------------------------------------

    def opened(self, ws: Connection) -> None:
        """A connection whose opening handshake was accepted: its peer, served by a task of its own."""
        task = asyncio.get_running_loop().create_task(self._handle(ws))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def _handle(self, ws: Connection) -> None:
        headers = headers_of(ws)
        peer = Peer(
            next(self.numbers),
            ws,
            single_header(headers, C.ROLE_HEADER) or "",
            single_header(headers, C.CLIENT_TAG_HEADER) or "",
            self.host.max_slices,
            self.host.history_frames,
            self.host.history_bytes,
        )
        peer.account = self.host.account_of(single_header(headers, C.KEY_HEADER))
        self.host.peers.append(peer)
        self.host.changed()
        logger.info("= #%d open: role %s, client %s", peer.number, printable(peer.role), printable(peer.client_tag))
        try:
            peer.dispatch = await self._first_reply(peer)
            ws.receive_with(functools.partial(self._arrived, peer))  # no Python frame of its own per message
            if peer.dispatch:
                await ws.wait_closed()
            else:
                try:
                    async with asyncio.timeout(self.host.linger_timeout):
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
            self.host.pairing.left(peer)
            peer.left(self.host.closed_history_bytes)
            peer.closed.set()
            self._forget_closed()
            self.host.changed()
            logger.info("= #%d closed (%s)", peer.number, ws.close_code)

    def _forget_closed(self) -> None:
        """Drop the oldest connections that have left beyond ``max_closed_peers``."""
        closed = [p for p in self.host.peers if p.closed.is_set()]
        excess = len(closed) - self.host.max_closed_peers
        if excess > 0:
            gone = {id(p) for p in closed[:excess]}
            # A new list rather than deletion in place: other threads may be iterating the old one.
            self.host.peers = [p for p in self.host.peers if id(p) not in gone]

    async def _first_reply(self, peer: Peer) -> bool:
        """Send ``redirect``, ``reject`` or ``accept``; True when the connection was admitted."""
        f = self.host.faults
        faulty = f.applies_to(peer.role)
        if faulty and f.take("redirect"):
            kind, data = C.KIND_REDIRECT, {"url": f.redirect_url or self.host.url}
        elif faulty and f.take("reject"):
            kind, data = C.KIND_REJECT, ({} if f.reject_detail is None else {"detail": f.reject_detail})
        else:
            kind, data = C.KIND_ACCEPT, {"url": self.host.url}
            if peer.role == C.ROLE_TRAINER:
                data[C.GRANT_MAX_WORKERS] = self.host.registry.grants.max_workers
                data[C.GRANT_MAX_ENV_RUNNERS] = self.host.registry.grants.max_env_runners
        # Recorded before the send: a test thread may look as soon as its client has the frame.
        peer.first_reply = kind
        if not await self.host.send(peer, kind, data):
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
        self.host.changed()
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
            self.host.changed()
            return self.host.relay_handler(peer, message)
        if (handler := self.host.handlers.get(received.kind)) is not None:  # type: ignore[arg-type]
            return handler(peer, received)
        return None
