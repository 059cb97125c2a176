"""Routed worker requests: each runner asked through its slot's link, one request at a time, sent again on the
runner's next connection when it drops, and the replies joined into the worker's one reply.

The hazards: a runner asked two requests at once (it reads the next only after replying: the link is taken
for the exchange), a request acted on twice after a reconnect (the runner keeps its last reply by ``rid``),
a worker kept waiting past ``runner_grace`` or past its request's own time limit (it is told why instead), a
request ended by the server while its worker still waits for it (the server's wait follows the worker's limit, which
the request names: ``reply_window``), and a worker that waits without limit held for ever by a silent runner (it gets
the server's own ``reply_timeout``). A notice about a request names its ``rid``: one that comes after its worker gave
up waiting is dropped there, never taken for the reply to the worker's next request.

A part of ``Pairing`` (see pairing.py); of the pairing's state it reads and writes ``links``; what it uses of the
others is ``RoutedNeeds``.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Mapping
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from . import routing
from .faults import RUNNER_REPLY, RUNNER_REQUEST
from .packing import encode, encode_to_send
from .pairing_state import PairingState
from .peer import Peer, RunnerLink
from .sessions import Session

logger = logging.getLogger("localserver")


class Undeliverable(Exception):
    """A runner request that cannot be answered; the text goes to the worker in a relay notice."""


class RunnerDropped(Exception):
    """The runner's connection dropped while its request was out; it is sent again when the runner is back."""


class RoutedNeeds(Protocol):
    """What routed requests use of the pairing's other parts (bound by ``Pairing``): ``notice`` (pairing.py)."""

    async def notice(self, peer: Peer, reason: str) -> None: ...


class RoutedRequests:
    """Exchanges with runners that are awaited, and the worker's joined reply."""

    def __init__(self, state: PairingState, pairing: RoutedNeeds) -> None:
        self.state, self.pairing = state, pairing

    async def route(
        self,
        peer: Peer,
        session: Session,
        calls: list[routing.RunnerCall],
        kind: Any,
        rid: Any,
        answered: bool,
        ref: object,
        tag: object,
    ) -> None:
        """A worker request that waits: runners asked one by one or at once, replies joined, faults applied."""
        results = await self._exchange_all(session, calls, answered)
        for result in results:
            if isinstance(result, asyncio.CancelledError):
                raise result
            if isinstance(result, BaseException):
                await self.pairing.notice(peer, str(result) or type(result).__name__, rid)
                return
            if answered and not isinstance(result, Mapping):
                await self.pairing.notice(peer, f"a runner replied with {type(result).__name__}, not a map", rid)
                return
        if not answered:
            return
        joined = routing.join(kind, rid, results)  # type: ignore[arg-type]
        if not await self.state.server.apply_faults(peer, RUNNER_REPLY):
            return
        await self.state.server.send_relay(peer, encode_to_send(joined), ref=ref, tag=tag)

    def link_of(self, session: Session, slot: int) -> RunnerLink:
        key = (session.session_id, slot)
        link = self.state.links.get(key)
        if link is None:
            link = self.state.links[key] = RunnerLink()
        return link

    async def _exchange_all(self, session: Session, calls: list[routing.RunnerCall], answered: bool) -> list[Any]:
        """Each call's reply (or its failure), in order; runners are asked at once.

        A request for one runner is awaited in place: a task per request would cost a turn of the loop.
        """
        if len(calls) == 1:
            try:
                return [await self.ask_runner(session, calls[0], answered)]
            except asyncio.CancelledError:
                raise
            except Exception as error:
                return [error]
        return await asyncio.gather(
            *(self.ask_runner(session, call, answered) for call in calls), return_exceptions=True
        )

    async def ask_runner(self, session: Session, call: routing.RunnerCall, expect_reply: bool) -> Any:
        """Send one runner request to its slot's runner and wait for the reply, resending after a reconnect."""
        link = self.link_of(session, call.slot)
        packed = encode(call.request)
        await link.take()
        try:
            window = self.reply_window(call.request_timeout)
            deadline = None if window is None else asyncio.get_running_loop().time() + window
            return await self.deliver(link, session, call, packed, expect_reply, deadline)
        finally:
            link.give()

    async def deliver(
        self,
        link: RunnerLink,
        session: Session,
        call: routing.RunnerCall,
        packed: str,
        expect_reply: bool,
        deadline: float | None,
    ) -> Any:
        """On a taken link: send to the slot's runner and wait for its reply until ``deadline``, resending after a reconnect."""
        try:
            async with asyncio.timeout_at(deadline):
                while True:
                    runner = await self._runner_of(link, session, call.slot)
                    future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
                    link.waiting = (future, call.request.get(C.RID_KEY))
                    try:
                        if await self.state.server.apply_faults(runner, RUNNER_REQUEST):
                            await self.state.server.send_relay(runner, packed)
                        if not expect_reply:
                            return None
                        return await future
                    except (RunnerDropped, ConnectionClosed):
                        if link.peer is runner:
                            link.peer = None
                        continue  # the runner keeps its last reply by rid: resending never acts twice
                    finally:
                        link.waiting = None
        except TimeoutError:
            raise Undeliverable(self.no_reply_text(session, call)) from None

    def reply_window(self, request_timeout: Any) -> float | None:
        """Seconds the server waits for a runner's reply to one send of a request (None: no limit).

        ``request_timeout`` is the worker's own limit of that send, as its request names it: waited for that long and
        ``reply_grace`` more, so that the worker's time-out comes first (it names the limit the user sets, and a
        reply within it is served however long it takes). A request whose worker waits without limit (None, or an
        infinite limit), or that names no limit or no number of seconds, is given the server's ``reply_timeout``:
        the server's wait is then the only bound of the worker's, and a runner that stays silent on an open
        connection (a simulator stuck in a call, or gone while its connection lives on) would hold it for ever.
        """
        settings = self.state.settings
        # NaN fails the comparison; bools fail the type test.
        if type(request_timeout) in (int, float) and 0 <= request_timeout < float("inf"):
            return request_timeout + settings.reply_grace
        return settings.reply_timeout

    def no_reply_text(self, session: Session, call: routing.RunnerCall) -> str:
        window = self.reply_window(call.request_timeout)
        return f"runner {call.slot} of session {session.session_id} gave no reply within {window} s"

    async def _runner_of(self, link: RunnerLink, session: Session, slot: int) -> Peer:
        def probe() -> Peer | None:
            p = link.peer
            return p if p is not None and not p.closed.is_set() else None

        try:
            return await self.state.server.wait_until(probe, self.state.settings.runner_grace)
        except TimeoutError:
            raise Undeliverable(
                f"runner {slot} of session {session.session_id} is not connected "
                f"(waited {self.state.settings.runner_grace} s)"
            ) from None
