"""Immediate exchanges: a one-runner request sent the moment it is read, its reply sent on the moment it
arrives; the path of every environment step, with no task, future or turn of the loop in between.

Nothing awaits such an exchange, so something else must end it: the runner's reply, the link's one timer at the
request's deadline, or the runner's loss (the request then continues as a routed one, sent again on the runner's
next connection). The link stays taken until then: the runner is never sent a second request. A part of ``Pairing``
(see pairing.py); of the pairing's state it reads and writes the runner links it is handed; what it uses of the
others is ``ImmediateNeeds``.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Awaitable, Coroutine, Mapping
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from . import routing
from .faults import RUNNER_REPLY, RUNNER_REQUEST
from .frames import TextParts
from .packing import encode, encode_spliced, encode_to_send
from .pairing_state import PairingState
from .peer import ImmediateExchange, Peer, RunnerLink
from .routed import RunnerDropped, Undeliverable
from .routing import RunnerCall
from .sessions import Session
from .slices import Packed

logger = logging.getLogger("localserver")


class ImmediateNeeds(Protocol):
    """What immediate exchanges use of the pairing's other parts (bound by ``Pairing``): ``deliver`` (routed.py),
    ``link_of`` (routed.py), ``no_reply_text`` (routed.py), ``reply_window`` (routed.py), ``notice`` (pairing.py),
    ``spawn`` (pairing.py)."""

    async def deliver(
        self,
        link: RunnerLink,
        session: Session,
        call: RunnerCall,
        packed: str,
        expect_reply: bool,
        deadline: float | None,
    ) -> Any: ...
    def link_of(self, session: Session, slot: int) -> RunnerLink: ...
    def no_reply_text(self, session: Session, call: RunnerCall) -> str: ...
    def reply_window(self, request_timeout: Any) -> float | None: ...
    async def notice(self, peer: Peer, reason: str, rid: Any = None) -> None: ...
    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None: ...


class ImmediateExchanges:
    """Sends a one-runner request at once and finishes it without a task."""

    def __init__(self, state: PairingState, pairing: ImmediateNeeds) -> None:
        self.state, self.pairing = state, pairing

    def send_now(
        self,
        worker: Peer,
        session: Session,
        call: routing.RunnerCall,
        kind: Any,
        request: Mapping[str, Any],
        ref: object,
        tag: object,
    ) -> bool:
        """Send a one-runner request at once when nothing stands in the way; False leaves it to ``route`` (routed.py).

        The way is clear when the runner is connected, its link is free, no fault switch waits for
        the request, and no other message is being written to the runner. This is the path of every
        environment step: no task, no future, no turn of the loop between the worker's frame and the
        runner's.
        """
        return self.send_packed_now(worker, session, call, encode(call.request), kind, request.get(C.RID_KEY), ref, tag)

    def send_packed_now(
        self,
        worker: Peer,
        session: Session,
        call: routing.RunnerCall,
        packed: str,
        kind: Any,
        rid: Any,
        ref: object,
        tag: object,
    ) -> bool:
        """``send_now`` of a runner request already packed (``packed``); ``rid`` is the worker's."""
        link = self.pairing.link_of(session, call.slot)
        runner = link.peer
        if runner is None or runner.closed.is_set() or runner.send_lock.locked():
            return False
        faults = self.state.server.faults
        if faults.armed(RUNNER_REQUEST) and faults.applies_to(runner.role):
            return False
        if not link.take_now():
            return False
        window = self.pairing.reply_window(call.request_timeout)
        # The loop's time read off the monotonic clock, which asyncio's loop and uvloop both keep time on (uvloop to
        # the millisecond): asyncio.get_running_loop() asks the kernel for the process id at every call, a system
        # call on every step.
        deadline = None if window is None else time.monotonic() + window
        exchange = ImmediateExchange(
            worker,
            session,
            call,
            packed,
            kind,
            rid,
            ref,
            tag,
            deadline,
        )
        try:
            self.state.server.send_relay_now(runner, packed)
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

    def end_immediate(self, link: RunnerLink, exchange: ImmediateExchange) -> None:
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
        self.end_immediate(link, exchange)
        reason = self.pairing.no_reply_text(exchange.session, exchange.call)
        self.pairing.spawn(
            self.pairing.notice(exchange.worker, reason, exchange.rid), f"notice to #{exchange.worker.number}"
        )

    def fail_link(self, link: RunnerLink, error: Exception) -> None:
        """A link's runner is lost (``RunnerDropped``) or its session ended (``Undeliverable``): whatever waits on it hears."""
        link.fail(error)
        exchange = link.immediate
        if exchange is None:
            return
        link.immediate = None
        # The link stays taken: the continuation resends on the runner's next connection, or gives up.
        self.pairing.spawn(self._resume(link, exchange, error), f"request of #{exchange.worker.number}")

    async def _resume(self, link: RunnerLink, exchange: ImmediateExchange, error: Exception) -> None:
        """An immediate request whose runner dropped: sent again when the runner is back, as ``route`` would."""
        try:
            if not isinstance(error, RunnerDropped):
                raise error
            reply = await self.pairing.deliver(
                link, exchange.session, exchange.call, exchange.packed, True, exchange.deadline
            )
        except Undeliverable as failure:
            link.give()
            await self.pairing.notice(exchange.worker, str(failure), exchange.rid)
            return
        except BaseException:
            link.give()
            raise
        link.give()
        rest = self.answer_immediate(exchange, reply)
        if rest is not None:
            await rest

    def answer_immediate(
        self, exchange: ImmediateExchange, reply: Any, packed: Packed | None = None
    ) -> Awaitable[None] | None:
        """The worker's reply to an immediate request: sent at once unless a fault switch or the socket makes it wait.

        With the reply's own ``packed`` text, a large reply is sent on as that text with its top-level entries
        renamed, its observations neither packed again nor copied.
        """
        worker = exchange.worker
        if type(reply) is not dict and not isinstance(reply, Mapping):  # a dict told apart without the ABC
            reason = f"a runner replied with {type(reply).__name__}, not a map"
            return self.pairing.notice(worker, reason, exchange.rid)
        joined: Packed | TextParts | None = None
        if packed is not None and not isinstance(packed, str):  # a text read whole as str is short
            tail = routing.join_tail(exchange.kind, exchange.rid, [reply])
            joined = encode_spliced(packed, C.RUNNER_REPLY_EXTRAS, tail)
        if joined is None:
            joined = encode_to_send(routing.join(exchange.kind, exchange.rid, [reply]))
        return self.send_answer(exchange, joined)

    def send_answer(self, exchange: ImmediateExchange, joined: Packed | TextParts) -> Awaitable[None] | None:
        """Send the worker's reply ``joined`` to an immediate request, at once unless a fault switch or the socket
        makes it wait."""
        worker = exchange.worker
        faults = self.state.server.faults
        if not (faults.armed(RUNNER_REPLY) and faults.applies_to(worker.role)):
            try:
                if self.state.server.send_relay_now(worker, joined, ref=exchange.ref, tag=exchange.tag):
                    return None
            except ConnectionClosed:
                return None  # the worker has gone; its runners are released when it leaves
        return self._send_reply(worker, joined, exchange.ref, exchange.tag)

    async def _send_reply(self, worker: Peer, packed: Packed, ref: object, tag: object) -> None:
        if not await self.state.server.apply_faults(worker, RUNNER_REPLY):
            return
        try:
            await self.state.server.send_relay(worker, packed, ref=ref, tag=tag)
        except ConnectionClosed:
            pass
