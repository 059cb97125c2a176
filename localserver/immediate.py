"""Immediate exchanges: a one-runner request sent the moment it is read, its reply sent on the moment it
arrives; the path of every environment step, with no task, future or turn of the loop in between.

Nothing awaits such an exchange, so something else must end it: the runner's reply, the link's one timer at
the request's deadline, or the runner's loss (the request then continues as a routed one, sent again on
the runner's next connection). The link stays taken until then: the runner is never sent a second request.
Part of ``Pairing`` (see pairing.py); uses ``_link``, ``_deliver`` and ``_no_reply_text`` (routed.py), ``notice``
(relay_dispatch.py) and ``spawn`` (pairing.py).
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Mapping
from typing import Any

from websockets.exceptions import ConnectionClosed

from . import constants as C
from . import routing
from .faults import RUNNER_REPLY, RUNNER_REQUEST
from .frames import TextParts
from .packing import encode, encode_spliced, encode_to_send
from .peer import ImmediateExchange, Peer, RunnerLink, ServerSide
from .routed import RunnerDropped, Undeliverable
from .sessions import Session, SessionSettings
from .slices import Packed

logger = logging.getLogger("localserver")


class ImmediateExchanges:
    """Sends a one-runner request at once and finishes it without a task."""

    # Of the pairing's state (set up by ``Pairing.__init__``):
    server: ServerSide
    settings: SessionSettings

    def _send_now(self, worker: Peer, session: Session, call: routing.RunnerCall, kind: Any,
                     request: Mapping[str, Any], ref: object, tag: object) -> bool:
        """Send a one-runner request at once when nothing stands in the way; False leaves it to ``_route``.

        The way is clear when the runner is connected, its link is free, no fault switch waits for
        the request, and no other message is being written to the runner. This is the path of every
        environment step: no task, no future, no turn of the loop between the worker's frame and the
        runner's.
        """
        link = self._link(session, call.slot)
        runner = link.peer
        if runner is None or runner.closed.is_set() or runner.send_lock.locked():
            return False
        faults = self.server.faults
        if faults.armed(RUNNER_REQUEST) and faults.applies_to(runner.role):
            return False
        if not link.take_now():
            return False
        loop = asyncio.get_running_loop()
        timeout = self.settings.reply_timeout
        exchange = ImmediateExchange(worker, session, call, encode(call.request), kind, request.get(C.RID_KEY), ref,
                                     tag, None if timeout is None else loop.time() + timeout)
        try:
            self.server.send_relay_now(runner, exchange.packed)
        except ConnectionClosed:
            link.give()
            return False  # the runner is going: _route waits for it to come back
        link.immediate = exchange
        if exchange.deadline is not None and (link.timer is None or link.timer_at > exchange.deadline):
            self._arm(link, exchange.deadline)
        return True

    def _arm(self, link: RunnerLink, deadline: float) -> None:
        if link.timer is not None:
            link.timer.cancel()
        link.timer, link.timer_at = asyncio.get_running_loop().call_at(deadline, self._immediate_timer, link), deadline

    def _end_immediate(self, link: RunnerLink, exchange: ImmediateExchange) -> None:
        link.immediate = None
        link.give()

    def _immediate_timer(self, link: RunnerLink) -> None:
        link.timer = None
        exchange = link.immediate
        if exchange is None or exchange.deadline is None:
            return
        if asyncio.get_running_loop().time() < exchange.deadline:
            self._arm(link, exchange.deadline)
            return
        self._end_immediate(link, exchange)
        self.spawn(self.notice(exchange.worker, self._no_reply_text(exchange.session, exchange.call.slot)),
                   f"notice to #{exchange.worker.number}")

    def _fail_link(self, link: RunnerLink, error: Exception) -> None:
        """A link's runner is lost (``RunnerDropped``) or its session ended (``Undeliverable``): whatever waits on it hears."""
        link.fail(error)
        exchange = link.immediate
        if exchange is None:
            return
        link.immediate = None
        # The link stays taken: the continuation resends on the runner's next connection, or gives up.
        self.spawn(self._resume(link, exchange, error), f"request of #{exchange.worker.number}")

    async def _resume(self, link: RunnerLink, exchange: ImmediateExchange, error: Exception) -> None:
        """An immediate request whose runner dropped: sent again when the runner is back, as ``_route`` would."""
        try:
            if not isinstance(error, RunnerDropped):
                raise error
            reply = await self._deliver(link, exchange.session, exchange.call, exchange.packed, True, exchange.deadline)
        except Undeliverable as failure:
            link.give()
            await self.notice(exchange.worker, str(failure))
            return
        except BaseException:
            link.give()
            raise
        link.give()
        rest = self._answer(exchange, reply)
        if rest is not None:
            await rest

    def _answer(self, exchange: ImmediateExchange, reply: Any, packed: Packed | None = None) -> Awaitable[None] | None:
        """The worker's reply to an immediate request: sent at once unless a fault switch or the socket makes it wait.

        With the reply's own ``packed`` text, a large reply is sent on as that text with its top-level entries
        renamed, its observations neither packed again nor copied.
        """
        worker = exchange.worker
        if not isinstance(reply, Mapping):
            return self.notice(worker, f"a runner replied with {type(reply).__name__}, not a map")
        joined: Packed | TextParts | None = None
        if packed is not None and not isinstance(packed, str):  # a text read whole as str is short
            tail = routing.join_tail(exchange.kind, exchange.rid, [reply])
            joined = encode_spliced(packed, C.RUNNER_REPLY_EXTRAS, tail)
        if joined is None:
            joined = encode_to_send(routing.join(exchange.kind, exchange.rid, [reply]))
        faults = self.server.faults
        if not (faults.armed(RUNNER_REPLY) and faults.applies_to(worker.role)):
            try:
                if self.server.send_relay_now(worker, joined, ref=exchange.ref, tag=exchange.tag):
                    return None
            except ConnectionClosed:
                return None  # the worker has gone; its runners are released when it leaves
        return self._send_reply(worker, joined, exchange.ref, exchange.tag)

    async def _send_reply(self, worker: Peer, packed: Packed, ref: object, tag: object) -> None:
        if not await self.server.apply_faults(worker, RUNNER_REPLY):
            return
        try:
            await self.server.send_relay(worker, packed, ref=ref, tag=tag)
        except ConnectionClosed:
            pass
