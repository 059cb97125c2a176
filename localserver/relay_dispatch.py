"""Relay messages sorted: a runner's reply, a worker's request (split per runner), a farewell, or the echo of
an unpaired connection; a worker's request that cannot be served, or whose runner's reply cannot be read, is
answered with a relay notice.

The hazards: a worker that sends a kind the runners do not serve (a runner stops at it and the session with it) or
that only the server sends (``end``, ``clear``), a runner id not assigned on the connection, and a stale reply taken
for the answer to the request that is out (replies are matched by ``rid``). A part of ``Pairing`` (see pairing.py);
of the pairing's state it reads and writes ``sessions``, ``steps``, ``max_unpacked``; what it uses of the others is
``DispatchNeeds``.

A runner's reply to an immediate exchange and a worker's request for one runner, the relay's every step, are
forwarded on their packed bytes (``forward_reply``, ``forward_request``): checked as ``decode`` reads them, their
top-level entries renamed, their values (observations above all) neither made as Python objects nor packed again.
What those decline (a message to refuse, several runners, a runner not assigned) is read in full as before, so every
refusal keeps its text.
"""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Mapping
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from . import routing
from .frames import TextParts, printable
from .packing import PackError, decode, encode, forward_reply, forward_request
from .pairing_state import PairingState
from .peer import ImmediateExchange, Peer, RunnerLink
from .routed import Undeliverable
from .routing import RunnerCall
from .sessions import Session
from .slices import Packed, RelayMessage

logger = logging.getLogger("localserver")


class DispatchNeeds(Protocol):
    """What relay dispatch use of the pairing's other parts (bound by ``Pairing``): ``answer_immediate``
    (immediate.py), ``end_and_free`` (session_end.py), ``end_immediate`` (immediate.py), ``notice`` (pairing.py),
    ``release`` (relay_slots.py), ``route`` (routed.py), ``send_now``, ``send_packed_now`` and ``send_answer``
    (immediate.py)."""

    def answer_immediate(
        self, exchange: ImmediateExchange, reply: Any, packed: Packed | None = None
    ) -> Awaitable[None] | None: ...
    async def end_and_free(self, sessions: list[Session]) -> bool: ...
    def end_immediate(self, link: RunnerLink, exchange: ImmediateExchange) -> None: ...
    async def notice(self, peer: Peer, reason: str) -> None: ...
    def release(self, session: Session, key: str) -> None: ...
    async def route(
        self,
        peer: Peer,
        session: Session,
        calls: list[RunnerCall],
        kind: Any,
        rid: Any,
        answered: bool,
        ref: object,
        tag: object,
    ) -> None: ...
    def send_now(
        self,
        worker: Peer,
        session: Session,
        call: RunnerCall,
        kind: Any,
        request: Mapping[str, Any],
        ref: object,
        tag: object,
    ) -> bool: ...
    def send_packed_now(
        self,
        worker: Peer,
        session: Session,
        call: RunnerCall,
        packed: str,
        kind: Any,
        rid: Any,
        ref: object,
        tag: object,
    ) -> bool: ...
    def send_answer(self, exchange: ImmediateExchange, joined: Packed | TextParts) -> Awaitable[None] | None: ...


class RelayDispatch:
    """The server's relay handler: each relay message goes where its kind and connection say."""

    def __init__(self, state: PairingState, pairing: DispatchNeeds) -> None:
        self.state, self.pairing = state, pairing

    # -- relay messages ------------------------------------------------------------

    def relay(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        """The server's relay handler: runner replies, worker requests, and the echo of unpaired connections.

        What can be served without waiting is served at once (None is returned); otherwise the
        awaitable that serves the rest is returned, and the connection's next frame waits for it.
        """
        if peer.link is not None:
            return self._runner_reply(peer, message)
        if peer.session is not None:
            return self._worker_request(peer, message)
        if _is_farewell(peer, message):
            return self._end_worker(peer, message)  # a farewell is never answered, not even by the echo
        if self.state.settings.echo_unpaired:
            return self.state.server.echo(peer, message)
        if peer.role == C.ROLE_RUNNER_RELAY:
            logger.warning("! #%d dropped a relay message: the runner belongs to no session", peer.number)
            return None
        return self.pairing.notice(peer, "this connection belongs to no session")

    def _end_worker(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        """A farewell that names a worker id and no runner: the session it names by its worker reference ends.

        Only the reference ends a session (the worker id alone is known beyond the trainer): a farewell without
        it, or naming a session of another worker id, ends nothing.

        A farewell carrying a ``rid`` is answered (same kind and ``rid``) once the runners are reported free, so
        that the close that sent it returns when they can serve again; one without ``rid`` is not answered.
        """
        value = decode(message.packed)
        worker_id = value.get(C.WORKER_ID_KEY)
        if worker_id is None or value.get(C.FAREWELL_RUNNER_ID_KEY) is not None:
            return None
        named = self.state.sessions.for_worker(peer.account, value.get(C.FAREWELL_SESSION_REF_KEY))
        ending = [named] if named is not None and named.worker_id == worker_id else []
        rid = value.get(C.RID_KEY)
        if not ending and rid is None:
            return None
        ref = C.DEFAULT_REF if message.whole else message.ref
        tag = C.DEFAULT_TAG if message.whole else message.tag

        async def end() -> None:
            free = await self.pairing.end_and_free(ending)
            if rid is None:
                return
            answer = {
                C.RELAY_KIND_KEY: C.KIND_FAREWELL,
                C.RID_KEY: rid,
                C.ENDED_SESSIONS_KEY: len(ending),
                C.RUNNERS_FREE_KEY: free,
            }
            try:
                await self.state.server.send_relay(peer, encode(answer), ref=ref, tag=tag)
            except ConnectionClosed:
                pass

        return end()

    def _runner_reply(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        link = peer.link
        assert link is not None
        exchange = link.immediate
        if exchange is not None:
            forwarded = forward_reply(message.packed, self.state.max_unpacked, exchange.kind, exchange.rid)
            if forwarded is not None:
                got, joined = forwarded
                if _stale(peer, got, exchange.call.request.get(C.RID_KEY)):
                    return None
                self.pairing.end_immediate(link, exchange)
                return self.pairing.send_answer(exchange, TextParts(joined) if type(joined) is tuple else joined)
        return self._read_reply(peer, link, message)

    def _read_reply(self, peer: Peer, link: RunnerLink, message: RelayMessage) -> Awaitable[None] | None:
        """A runner reply read in full: a routed request's, or an immediate one's that ``forward_reply`` declined."""
        try:
            reply = decode(message.packed, self.state.max_unpacked)
        except PackError as error:
            return self._unreadable_reply(peer, link, error)
        got = reply.get(C.RID_KEY) if type(reply) is dict or isinstance(reply, Mapping) else None
        exchange = link.immediate
        if exchange is not None:
            if _stale(peer, got, exchange.call.request.get(C.RID_KEY)):
                return None
            self.pairing.end_immediate(link, exchange)
            return self.pairing.answer_immediate(exchange, reply, message.packed)
        waiting = link.waiting
        if waiting is None or waiting[0].done():
            logger.info("! #%d dropped a runner reply no request waits for", peer.number)
            return None
        future, rid = waiting
        if _stale(peer, got, rid):
            return None
        future.set_result(reply)
        return None

    def _unreadable_reply(self, peer: Peer, link: RunnerLink, error: PackError) -> Awaitable[None] | None:
        """A runner reply the server cannot read answers the request that is out with a notice saying why: dropped,
        it would leave the worker waiting out its time limit and then blaming the simulator. (A runner answers one
        request at a time, so the reply, whatever its ``rid``, is that request's.)"""
        reason = f"the runner's reply could not be read: {error}"
        logger.warning("! #%d %s", peer.number, printable(reason))
        exchange = link.immediate
        if exchange is not None:
            self.pairing.end_immediate(link, exchange)
            return self.pairing.notice(exchange.worker, reason, exchange.rid)
        link.fail(Undeliverable(reason))
        return None

    def _worker_request(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        session = peer.session
        assert session is not None
        forwarded = forward_request(
            message.packed,
            self.state.max_unpacked,
            peer.keys,
            session.bindings,
            f"{C.WORKER_RELAY_REF_PREFIX}{peer.number}",
        )
        if forwarded is None:
            return self._read_request(peer, session, message, True)
        kind, rid, slot, steps, packed, runner_rid, request_timeout = forwarded
        if (
            kind not in C.WORKER_KINDS
            or kind == C.KIND_FAREWELL
            or not routing.expects_reply(kind)
            or session.session_id not in self.state.sessions.live
        ):
            return self._read_request(peer, session, message, True)  # refused or routed as before
        if kind == C.KIND_STEP:
            key = (session.account, session.trainer_id)
            self.state.steps[key] = self.state.steps.get(key, 0) + steps
        ref = C.DEFAULT_REF if message.whole else message.ref
        tag = C.DEFAULT_TAG if message.whole else message.tag
        # The call keeps what a resend after the runner's loss reads of it: the runner request's rid.
        call = RunnerCall(slot, {C.RID_KEY: runner_rid}, request_timeout)
        if self.pairing.send_packed_now(peer, session, call, packed, kind, rid, ref, tag):
            return None
        return self._read_request(peer, session, message, False)  # the runner is busy: routed, its steps counted

    def _read_request(
        self, peer: Peer, session: Session, message: RelayMessage, count_steps: bool
    ) -> Awaitable[None] | None:
        """A worker request read in full: refused, routed, or (one runner) sent at once; ``count_steps`` unless the
        forward above counted them already."""
        try:
            request = decode(message.packed, self.state.max_unpacked)
        except PackError as error:
            return self.pairing.notice(peer, f"unreadable request: {error}")
        if not isinstance(request, dict):
            return self.pairing.notice(peer, f"a request is a map, not {type(request).__name__}")
        kind = request.get(C.RELAY_KIND_KEY)
        if kind == C.KIND_FAREWELL:
            if request.get(C.FAREWELL_RUNNER_ID_KEY) is None and request.get(C.WORKER_ID_KEY) is not None:
                return self._end_worker(peer, message)
            key = routing.runner_key(request.get(C.FAREWELL_RUNNER_ID_KEY))
            peer.keys.discard(key)
            self.pairing.release(session, key)
            return None
        if session.session_id not in self.state.sessions.live:
            return self.pairing.notice(peer, self.state.sessions.ended_text(session.session_id))
        if kind in C.SERVER_ONLY_KINDS:
            # A worker that sends end or clear would stop or wipe its runner behind the server's back.
            return self.pairing.notice(peer, f"{printable(kind, 40)} is sent to runners by the server only")
        if kind not in C.WORKER_KINDS:
            # A runner stops at a kind it does not serve: forwarded, one bad request would end the session.
            return self.pairing.notice(peer, f"{printable(kind, 40)} is not a kind of worker request")

        def slot_of(key: str) -> int:
            if key not in peer.keys:
                raise routing.RouteError(f"runner {key!r} is not assigned on this connection")
            return session.bindings[key]

        try:
            calls = routing.split(request, slot_of, relay_ref=f"{C.WORKER_RELAY_REF_PREFIX}{peer.number}")
        except routing.RouteError as error:
            return self.pairing.notice(peer, str(error))
        answered = routing.expects_reply(kind)
        if kind == C.KIND_STEP and count_steps:
            key = (session.account, session.trainer_id)
            self.state.steps[key] = self.state.steps.get(key, 0) + sum(_env_count(call.request) for call in calls)
        ref = C.DEFAULT_REF if message.whole else message.ref
        tag = C.DEFAULT_TAG if message.whole else message.tag
        if answered and len(calls) == 1 and self.pairing.send_now(peer, session, calls[0], kind, request, ref, tag):
            return None
        return self.pairing.route(peer, session, calls, kind, request.get(C.RID_KEY), answered, ref, tag)


#: Packed size above which an unpaired worker's message cannot be a farewell (one kind, one id, one stamp).
_FAREWELL_MAX_PACKED = 4096


def _stale(peer: Peer, got: Any, awaited: Any) -> bool:
    """Whether a runner reply is stale, and so dropped with a line saying so: its ``rid`` (``got``) is not the one of
    the request out (``awaited``), so it answers an earlier request, one its worker gave up waiting for. A runner
    answers one request at a time, so a reply without ``rid``, or to a request sent without one, is the answer."""
    if got is not None and awaited is not None and got != awaited:
        logger.info("! #%d dropped a stale runner reply (rid %s, waiting for %s)", peer.number, got, awaited)
        return True
    return False


def _env_count(request: Mapping[str, Any]) -> int:
    """Environments one runner request steps: the entries of its action map."""
    actions = request.get(C.RUNNER_ACTIONS_KEY)
    return len(actions) if type(actions) is dict or isinstance(actions, Mapping) else 1


def _is_farewell(peer: Peer, message: RelayMessage) -> bool:
    if peer.role != C.ROLE_WORKER_RELAY or not message.packed or len(message.packed) > _FAREWELL_MAX_PACKED:
        return False
    try:
        value = decode(message.packed)
    except PackError:
        return False
    return isinstance(value, Mapping) and value.get(C.RELAY_KIND_KEY) == C.KIND_FAREWELL
