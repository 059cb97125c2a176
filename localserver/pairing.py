"""Sessions, pairing and request routing on the server's loop: the asyncio side of sessions.py and routing.py.

Control side: ``open_session`` from a trainer → ``invite`` to the account's simulators → ``session`` to
the chosen one → its runners' ``open_runner`` fill the session's slots → ``session`` answer to the
trainer. Relay side: a worker request is split per runner (routing.py), each runner request goes to
its slot's current runner connection one at a time, and the runner replies are joined into the one
reply the worker waits for. Anything that cannot be delivered answers the worker with a relay notice
naming why, so its caller fails at once instead of at its time limit.

``Pairing`` is composed of parts, one concern a file; each is given the one record of the pairing's state
(``PairingState``, pairing_state.py) and, typed by a ``Protocol`` of its own, what it uses of the others, which
``Pairing`` binds here:

- trainer_joins.py (``TrainerJoins``): a trainer id granted only with its secret, and forgotten once it has gone;
- trainer_totals.py (``TrainerTotals``): what a trainer is told its sessions hold;
- placement.py (``SessionPlacement``): a session placed on a simulator, and runners on their way out waited for;
- session_end.py (``SessionEnding``): sessions ended, and their runners waited for until reported free;
- relay_slots.py (``RelaySlots``): runner relays filling slots, worker relays binding runner ids, and both leaving;
- relay_dispatch.py (``RelayDispatch``): what a relay message is (runner reply, worker request, farewell, echo);
- routed.py (``RoutedRequests``): a worker request that waits for its runners, sent again after a reconnect;
- immediate.py (``ImmediateExchanges``): a one-runner request sent at once, ended by its reply, its timer or its
  runner's loss.

This file holds the tasks the pairing runs (what it spawns, and the heartbeats) and what it tells clients of its
own (service lines, relay notices): a task that fails is logged, never lost, and a stopping server starts none.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable, Coroutine, Mapping
from typing import Any

from websockets.exceptions import ConnectionClosed

from . import constants as C
from .frames import Received
from .immediate import ImmediateExchanges
from .packing import DEFAULT_MAX_UNPACKED
from .pairing_state import PairingState
from .peer import ImmediateExchange, Peer, RunnerLink, ServerSide
from .placement import SessionPlacement
from .relay_dispatch import RelayDispatch
from .relay_slots import RelaySlots
from .routed import RoutedRequests
from .routing import RunnerCall
from .session_end import SessionEnding
from .sessions import Session, SessionSettings
from .slices import RelayMessage
from .trainer_joins import TrainerJoins
from .trainer_totals import TrainerTotals

__all__ = ["Pairing"]

logger = logging.getLogger("localserver")

#: Seconds between looks at the heartbeat setting while heartbeats are off.
IDLE_HEARTBEAT_CHECK = 0.5


class Pairing:
    """What the server does with sessions, runner and worker relays: its parts composed over one state record.

    The server calls the entries of its first group; the parts call one another through the second (each part's
    ``Protocol`` names its share), bound to the part that serves each.
    """

    # -- what the server calls (control handlers, the relay handler, a connection leaving) --------
    join_trainer: Callable[[Peer, Received], dict[str, Any]]
    totals_reported: Callable[[Peer, Mapping[str, Any]], None]
    on_open_session: Callable[[Peer, Received], Awaitable[None]]
    on_invite_reply: Callable[[Peer, Received], Awaitable[None]]
    on_end_sessions: Callable[[Peer, Received], Awaitable[None]]
    runner_opened: Callable[[Peer, Received], Awaitable[None]]
    bind_worker: Callable[[Peer, Received], None]
    left: Callable[[Peer], None]
    relay: Callable[[Peer, RelayMessage], Awaitable[None] | None]

    # -- what the parts call on one another ---------------------------------------------------------
    trainer_left: Callable[[Peer], None]
    tell_in_use: Callable[[int | None, str], Awaitable[None]]
    account_simulators: Callable[[int | None], dict[str, Peer]]
    end_session: Callable[..., Awaitable[None]]
    end_and_free: Callable[[list[Session]], Awaitable[bool]]
    release: Callable[[Session, str], None]
    route: Callable[..., Awaitable[None]]
    link_of: Callable[[Session, int], RunnerLink]
    ask_runner: Callable[[Session, RunnerCall, bool], Awaitable[Any]]
    deliver: Callable[..., Awaitable[Any]]
    no_reply_text: Callable[[Session, RunnerCall], str]
    reply_window: Callable[[Any], float | None]
    send_now: Callable[..., bool]
    send_packed_now: Callable[..., bool]
    send_answer: Callable[..., Awaitable[None] | None]
    end_immediate: Callable[[RunnerLink, ImmediateExchange], None]
    fail_link: Callable[[RunnerLink, Exception], None]
    answer_immediate: Callable[..., Awaitable[None] | None]

    def __init__(self, server: ServerSide, settings: SessionSettings, max_unpacked: int = DEFAULT_MAX_UNPACKED) -> None:
        self.state = PairingState(server, settings, max_unpacked)
        # Read by the server and by tests: the state's entries, not copies of them.
        self.server, self.settings, self.sessions = server, settings, self.state.sessions
        self.links, self.steps = self.state.links, self.state.steps
        self._tasks: set[asyncio.Task[Any]] = set()
        self._heart: asyncio.Task[Any] | None = None
        self._closed = False
        self._bind()

    def _bind(self) -> None:
        """Each part made, and each entry bound to the part that serves it."""
        state = self.state
        joins, totals = TrainerJoins(state, self), TrainerTotals(state)
        placement, ending = SessionPlacement(state, self), SessionEnding(state, self)
        slots, dispatch = RelaySlots(state, self), RelayDispatch(state, self)
        routed, immediate = RoutedRequests(state, self), ImmediateExchanges(state, self)
        self.join_trainer, self.trainer_left = joins.join_trainer, joins.trainer_left
        self.totals_reported, self.tell_in_use = totals.totals_reported, totals.tell_in_use
        self.on_open_session, self.on_invite_reply = placement.on_open_session, placement.on_invite_reply
        self.account_simulators = placement.account_simulators
        self.on_end_sessions, self.end_session, self.end_and_free = (
            ending.on_end_sessions,
            ending.end_session,
            ending.end_and_free,
        )
        self.runner_opened, self.bind_worker, self.release = slots.runner_opened, slots.bind_worker, slots.release

        def left(peer: Peer) -> None:
            # A runner connection that held a slot: its session fails as a whole unless the runner comes back. A request
            # that found the connection closing before it left has emptied the slot already (it waits for the runner's
            # next connection): the slot is still this connection's to lose unless another connection has taken it.
            link = peer.link
            held = link is not None and (link.peer is peer or link.peer is None)
            slots.left(peer)
            if held:
                ending.runner_left(link)  # type: ignore[arg-type]

        self.left = left
        self.relay = dispatch.relay
        self.route, self.link_of, self.ask_runner, self.deliver, self.no_reply_text = (
            routed.route,
            routed.link_of,
            routed.ask_runner,
            routed.deliver,
            routed.no_reply_text,
        )
        self.reply_window = routed.reply_window
        self.send_now, self.end_immediate, self.fail_link, self.answer_immediate = (
            immediate.send_now,
            immediate.end_immediate,
            immediate.fail_link,
            immediate.answer_immediate,
        )
        self.send_packed_now, self.send_answer = immediate.send_packed_now, immediate.send_answer

    # -- tasks -----------------------------------------------------------------

    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None:
        if self._closed:
            coro.close()  # the server is stopping: no grace periods, no late requests
            return

        def reap(task: asyncio.Task[Any]) -> None:
            self._tasks.discard(task)
            if task.cancelled():
                return
            error = task.exception()
            if error is not None and not isinstance(error, ConnectionClosed):
                logger.warning("! %s failed: %s: %s", what, type(error).__name__, error)

        # The coroutine is the task itself: one cancelled before it starts is closed, never left unawaited.
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(reap)

    def start(self) -> None:
        """Starts what runs for the server's whole life: the heartbeats (sent while the setting is on)."""
        self._closed = False
        if self._heart is None:
            self._heart = asyncio.get_running_loop().create_task(self._heartbeats())
            self._tasks.add(self._heart)

    async def _heartbeats(self) -> None:
        while True:
            await asyncio.sleep(self.state.settings.heartbeat_interval or IDLE_HEARTBEAT_CHECK)
            budget = self.state.settings.step_budget
            if self.state.settings.heartbeat_interval is None or budget is None:
                continue
            for peer in list(self.state.server.peers):
                if peer.role != C.ROLE_TRAINER or peer.closed.is_set() or peer.identity is None:
                    continue
                key = (peer.account, str(peer.identity))
                routed = self.state.steps.get(key, 0)
                if routed and routed != self.state.beaten.get(key):
                    self.state.beaten[key] = routed
                    try:
                        await self.state.server.heartbeat(peer, max(budget - routed, 0), budget)
                    except ConnectionClosed:
                        pass

    async def service_line(self, account: Any, identity: str, role: str, note: str) -> None:
        """One ``service_log`` line to the control connection of the node with this identity, if it is here."""
        if not self.state.settings.session_lines:
            return
        for peer in list(self.state.server.peers):
            if peer.role == role and peer.account == account and str(peer.identity) == identity:
                if not peer.closed.is_set():
                    try:
                        await self.state.server.service_log(peer, C.SERVICE_NAME, C.SERVICE_LEVEL_OK, note)
                    except ConnectionClosed:
                        pass

    async def notice(self, peer: Peer, reason: str, rid: Any = None) -> None:
        """Answer a worker with a relay notice: its client returns it as the reply, and the caller fails at once.

        ``rid``: the request it answers, when it answers one that may have been given up on (a runner's silence or
        loss): a worker that waits for another request by then drops it, as it drops another request's reply.
        """
        logger.info("! #%d relay notice: %s", peer.number, reason)
        entries = {C.NOTICE_REASON_KEY: reason}
        if rid is not None:
            entries[C.RID_KEY] = rid
        await self.state.server.relay_notice(peer, **entries)

    async def close(self) -> None:
        self._closed = True
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
