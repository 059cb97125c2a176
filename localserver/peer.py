"""The records the server and its pairing share: one client connection (``Peer``), the session slot a
runner relay serves across its reconnects (``RunnerLink``) with its one immediate exchange, and the server's
side of the pairing (``ServerSide``, what ``Pairing`` calls on the server), and the handlers the server serves
frames with. ``server``, ``serving`` and ``pairing`` import this module: the pairing sees the server only through
``ServerSide``, and nothing the server is made of imports server.py.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import logging
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any, Protocol

from . import constants as C
from .frames import Received, TextBytes, TextParts, control_frame, printable
from .history import DEFAULT_HISTORY_BYTES, DEFAULT_HISTORY_FRAMES, History
from .slices import Packed, RelayMessage, SliceAssembler

if TYPE_CHECKING:
    from .connection import Connection
    from .faults import Faults
    from .registry import Registry
    from .routing import RunnerCall
    from .sessions import Session

logger = logging.getLogger("localserver")


#: What the server does with a control frame of a kind it acts on.
ControlHandler = Callable[["Peer", Received], Awaitable[None]]
#: A relay handler serves what it can at once and returns None, or returns what is left to await.
RelayHandler = Callable[["Peer", RelayMessage], "Awaitable[None] | None"]


class Peer:
    """One client connection as the server sees it; its logs are read by tests on other threads."""

    def __init__(
        self,
        number: int,
        ws: Connection,
        role: str,
        client_tag: str,
        max_slices: int,
        history_frames: int = DEFAULT_HISTORY_FRAMES,
        history_bytes: int = DEFAULT_HISTORY_BYTES,
    ) -> None:
        self.number = number
        self.ws = ws
        self.role = role
        self.client_tag = client_tag
        self.path = ws.request.path if ws.request else ""
        #: Kind of the server's first reply (``accept``, ``redirect``, ``reject``), None before it or when withheld.
        self.first_reply: str | None = None
        #: The newest frames received, in order (control frames decoded, slices and malformed frames raw).
        self.received: History = History(history_frames, history_bytes)
        #: The newest frames sent, in order, as written to the socket.
        self.sent: History = History(history_frames, history_bytes)
        #: The newest relay messages completed on this connection.
        self.messages: History = History(history_frames, history_bytes)
        #: Promotion kinds this connection asked for, in order.
        self.promotions: list[str] = []
        #: Identity granted by the last promotion (``trainer_id``, ``simulator_id`` or ``runner_id``).
        self.identity: Any = None
        #: Whether this connection has asked ``join_trainer``, granted or not: a connection joins once, so that
        #: it cannot try id after id and learn which are live from the answers.
        self.trainer_join_asked = False
        #: Runner ids assigned to this worker relay.
        self.assigned: list[Any] = []
        #: Shared variables reported through ``var_update``.
        self.variables: dict[str, Any] = {}
        #: Position of the connection's key among the server's keys: sessions pair only within one account.
        self.account: int | None = None
        #: Runner relays: the session slot this connection serves (None when it serves none).
        self.link: RunnerLink | None = None
        #: Worker relays: the session its runners belong to, and the runner keys it assigned there.
        self.session: Session | None = None
        self.keys: set[str] = set()
        self.assembler = SliceAssembler(max_slices)
        self.closed = asyncio.Event()
        #: Held across the slices of one relay message: two messages' slices must never interleave.
        self.send_lock = asyncio.Lock()
        #: Frames are served one at a time, in order: those that arrive while one is being served wait here.
        self.backlog: collections.deque[str | bytes | TextBytes] = collections.deque()
        #: The task serving the current frame when serving it needs to wait (None while frames are served at once).
        self.serving: asyncio.Task[None] | None = None
        self.reading_paused = False
        #: False for a connection that was not admitted: its frames are logged, not acted on.
        self.dispatch = True

    def __repr__(self) -> str:
        return f"<Peer #{self.number} role={self.role!r} tag={self.client_tag!r}>"

    def left(self, closed_history_bytes: int) -> None:
        """Free what the connection held once it has left: partial messages, and history beyond a small tail."""
        self.assembler.clear()
        for log in (self.received, self.sent, self.messages):
            log.shrink(closed_history_bytes)

    def frames(self, kind: str | None = None) -> list[Received]:
        """Received frames of one kind (all when None); a snapshot, safe to read from any thread."""
        return [r for r in list(self.received) if kind is None or r.kind == kind]

    async def send_raw(self, frame: str | bytes | TextBytes | TextParts, shown: str | None = None) -> None:
        """Write one frame exactly as given (bad frames included); ``shown`` is logged in its place when given."""
        self.sent.append(frame)
        if logger.isEnabledFor(logging.DEBUG):  # printable() walks the whole frame: only when shown
            logger.debug("> #%d %s", self.number, shown or printable(frame))
        await self.ws.send(frame)

    def send_raw_now(self, frame: str | bytes | TextBytes | TextParts) -> None:
        """``send_raw`` without waiting for the socket's write buffer (the relay's hot path)."""
        self.sent.append(frame)
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug("> #%d %s", self.number, printable(frame))
        self.ws.send_now(frame)

    async def push(self, kind: str, data: Any = None) -> None:
        """Send a control frame ``{"type": kind, "data": data}`` without fault switches."""
        await self.send_raw(control_frame(kind, data))

    async def cut(self) -> None:
        """End the connection abruptly, without a close frame: the client sees an abnormal close."""
        logger.debug("x #%d cut", self.number)
        self.ws.abort()

    async def close(self, code: int = 1000, reason: str = "") -> None:
        """Close the connection normally."""
        await self.ws.close(code, reason)


@dataclasses.dataclass(slots=True)
class ImmediateExchange:
    """A worker request sent to its runner at once, whose reply goes straight back to the worker.

    Nothing awaits it: the runner's reply (relay_dispatch.py), its time limit or the runner's
    loss finishes it.
    """

    worker: Peer
    session: Session
    call: RunnerCall
    #: The runner request as sent (sent again, same ``rid``, if the runner reconnects).
    packed: str
    #: What the reply to the worker carries: the kind, the worker's ``rid``, and the ``ref``/``tag`` it is sent under.
    kind: Any
    rid: Any
    ref: object
    tag: object
    #: Loop time by which the runner must have answered (None: no limit).
    deadline: float | None


class RunnerLink:
    """One runner slot of a session across the runner's reconnects: its current connection and its one request."""

    def __init__(self) -> None:
        self.peer: Peer | None = None
        #: One request at a time per runner (the runner reads the next request only after replying): the link is
        #: busy while one is out, and requests that must wait for it queue in ``_turns``.
        self.busy = False
        self._turns: collections.deque[asyncio.Future[None]] = collections.deque()
        #: The future of the request that is out and awaited, and its ``rid``.
        self.waiting: tuple[asyncio.Future[Any], Any] | None = None
        #: The request that is out without anyone awaiting it.
        self.immediate: ImmediateExchange | None = None
        #: The timer that watches ``immediate``'s deadline, and the loop time it fires at. One timer serves the
        #: link's immediate requests one after another: a request answered in time leaves it armed; when it
        #: fires, it times out the request then out if that one's deadline has passed, else waits for that
        #: deadline. A step costs no timer of its own.
        self.timer: asyncio.TimerHandle | None = None
        self.timer_at = 0.0

    def take_now(self) -> bool:
        """Take the link if it is free and nobody waits for it."""
        if self.busy or self._turns:
            return False
        self.busy = True
        return True

    async def take(self) -> None:
        """Take the link, after the requests before this one."""
        if self.take_now():
            return
        turn: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._turns.append(turn)
        try:
            await turn
        except asyncio.CancelledError:
            if turn in self._turns:
                self._turns.remove(turn)
            elif not turn.cancelled():
                self.give()  # handed the link just as the wait was cancelled: pass it on
            raise

    def give(self) -> None:
        """Free the link, or hand it to the next request waiting for it."""
        while self._turns:
            turn = self._turns.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self.busy = False

    def fail(self, error: Exception) -> None:
        if self.waiting is not None and not self.waiting[0].done():
            self.waiting[0].set_exception(error)


class ServerSide(Protocol):
    """What the pairing uses of the server: its connections, registry and fault switches, and its senders."""

    peers: list[Peer]
    registry: Registry
    faults: Faults

    def changed(self) -> None: ...

    async def wait_until(self, probe: Callable[[], Any], timeout: float | None) -> Any: ...

    async def apply_faults(self, peer: Peer, kind: str) -> bool: ...

    async def send(self, peer: Peer, kind: str, data: Any = None) -> bool: ...

    async def heartbeat(self, peer: Peer, count: Any, total: Any = None) -> bool: ...

    async def service_log(self, peer: Peer, service: Any, level: Any, note: Any, details: Any = None) -> bool: ...

    async def relay_notice(self, peer: Peer, **entries: Any) -> None: ...

    async def send_relay(
        self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF, tag: object = C.DEFAULT_TAG
    ) -> None: ...

    def send_relay_now(
        self, peer: Peer, packed: Packed, *, ref: object = C.DEFAULT_REF, tag: object = C.DEFAULT_TAG
    ) -> bool: ...

    def echo(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None: ...
