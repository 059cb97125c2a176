"""Sessions, pairing and request routing on the server's loop: the asyncio side of sessions.py and routing.py.

Control side: ``open_session`` from a trainer → ``invite`` to the account's simulators → ``session`` to
the chosen one → its runners' ``open_runner`` fill the session's slots → ``session`` answer to the
trainer. Relay side: a worker request is split per runner (routing.py), each runner request goes to
its slot's current runner connection one at a time, and the runner replies are joined into the one
reply the worker waits for. Anything that cannot be delivered answers the worker with a relay notice
naming why, so its caller fails at once instead of at its time limit.

``Pairing`` is one object whose methods are written one concern a file; they share its state, which
this file sets up, and each file says what it takes from the others:

- trainer_joins.py: a trainer id granted only with its secret;
- placement.py: a session placed on a simulator, and runners on their way out waited for;
- session_end.py: sessions ended, and their runners waited for until reported free;
- relay_slots.py: runner relays filling slots, worker relays binding runner ids, and both leaving;
- relay_dispatch.py: what a relay message is (runner reply, worker request, farewell, echo);
- routed.py: a worker request that waits for its runners, sent again after a reconnect;
- immediate.py: a one-runner request sent at once, ended by its reply, its timer or its runner's loss.

This file holds the tasks the pairing runs (what it spawns, and the heartbeats) and its service lines: a
task that fails is logged, never lost, and a stopping server starts none.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Coroutine
from typing import Any

from websockets.exceptions import ConnectionClosed

from . import constants as C
from .faults import RUNNER_REPLY, RUNNER_REQUEST
from .immediate import ImmediateExchanges
from .packing import DEFAULT_MAX_UNPACKED
from .peer import RunnerLink, ServerSide
from .placement import SessionPlacement
from .relay_dispatch import RelayDispatch
from .relay_slots import RelaySlots
from .routed import RoutedRequests
from .session_end import SessionEnding
from .sessions import Sessions, SessionSettings
from .throttle import ThrottledWarning
from .trainer_joins import TrainerJoins
from .trainer_totals import TrainerTotals

__all__ = ["RUNNER_REPLY", "RUNNER_REQUEST", "Pairing"]

logger = logging.getLogger("localserver")

#: Seconds between looks at the heartbeat setting while heartbeats are off.
IDLE_HEARTBEAT_CHECK = 0.5


class Pairing(TrainerJoins, TrainerTotals, SessionPlacement, SessionEnding, RelaySlots, RelayDispatch,
              RoutedRequests, ImmediateExchanges):
    """What the server does with sessions, runner and worker relays; state lives in ``sessions`` and ``links``."""

    def __init__(self, server: ServerSide, settings: SessionSettings, max_unpacked: int = DEFAULT_MAX_UNPACKED) -> None:
        self.server = server
        self.settings = settings
        self.max_unpacked = max_unpacked
        self.sessions = Sessions()
        self.links: dict[tuple[str, int], RunnerLink] = {}
        self._rounds: list[tuple[Any, set[str]]] = []
        #: Per simulator, runners of sessions ended here that it may still report (see ``_being_freed``).
        self._ending: dict[str, int] = {}
        self._tasks: set[asyncio.Task[Any]] = set()
        #: Environment steps routed per trainer (account, trainer id), and the figure its last heartbeat told.
        self.steps: dict[tuple[Any, str], int] = {}
        self._beaten: dict[tuple[Any, str], int] = {}
        self._heart: asyncio.Task[Any] | None = None
        self._closed = False
        #: Refused trainer joins, logged at a bounded rate.
        self.join_refusals = ThrottledWarning(logger)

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
            await asyncio.sleep(self.settings.heartbeat_interval or IDLE_HEARTBEAT_CHECK)
            budget = self.settings.step_budget
            if self.settings.heartbeat_interval is None or budget is None:
                continue
            for peer in list(self.server.peers):
                if peer.role != C.ROLE_TRAINER or peer.closed.is_set() or peer.identity is None:
                    continue
                key = (peer.account, str(peer.identity))
                routed = self.steps.get(key, 0)
                if routed and routed != self._beaten.get(key):
                    self._beaten[key] = routed
                    try:
                        await self.server.heartbeat(peer, max(budget - routed, 0), budget)
                    except ConnectionClosed:
                        pass

    async def _service_line(self, account: Any, identity: str, role: str, note: str) -> None:
        """One ``service_log`` line to the control connection of the node with this identity, if it is here."""
        if not self.settings.session_lines:
            return
        for peer in list(self.server.peers):
            if peer.role == role and peer.account == account and str(peer.identity) == identity:
                if not peer.closed.is_set():
                    try:
                        await self.server.service_log(peer, C.SERVICE_NAME, C.SERVICE_LEVEL_OK, note)
                    except ConnectionClosed:
                        pass

    async def close(self) -> None:
        self._closed = True
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
