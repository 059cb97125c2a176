"""Sessions ended: their runners told to stop, their slots failed, and a farewell answered once the runners
are reported free; a session that lost a share (a runner gone for good with its simulator) failed as a whole.

The hazards: a request left waiting on a runner of a session that ended (every link is failed so that its worker
hears), a farewell answered while the runners still run (the trainer's next session request would find them
taken), and a session spread over simulators that lost one of them holding the others' runners for as long as its
trainer lives (every later request refused for want of them). A part of ``Pairing`` (see pairing.py); of the
pairing's state it reads and writes ``sessions``, ``links``, ``ending``; what it uses of the others is
``EndingNeeds``.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Coroutine, Mapping
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from . import routing
from .frames import Received
from .packing import encode
from .pairing_state import PairingState
from .peer import Peer, RunnerLink
from .placement import active_runners
from .routed import Undeliverable
from .sessions import Session

logger = logging.getLogger("localserver")


class EndingNeeds(Protocol):
    """What session ending use of the pairing's other parts (bound by ``Pairing``): ``account_simulators``
    (placement.py), ``fail_link`` (immediate.py), ``service_line`` (pairing.py), ``spawn`` (pairing.py),
    ``tell_in_use`` (trainer_totals.py)."""

    def account_simulators(self, account: int | None) -> dict[str, Peer]: ...
    def fail_link(self, link: RunnerLink, error: Exception) -> None: ...
    async def service_line(self, account: Any, identity: str, role: str, note: str) -> None: ...
    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None: ...
    async def tell_in_use(self, account: int | None, trainer_id: str) -> None: ...


class SessionEnding:
    """Ends sessions, a trainer's farewell among them, and waits for their runners to be free."""

    def __init__(self, state: PairingState, pairing: EndingNeeds) -> None:
        self.state, self.pairing = state, pairing
        #: Runner slots (session id, slot) watched since their runner's connection went.
        self._watched: set[tuple[str, int]] = set()

    def _runners_free(self, account: int | None, simulator_ids: set[str]) -> bool:
        """Whether these simulators report no more runners than the live sessions placed on them (a simulator that
        left counts as free)."""
        connected = self.pairing.account_simulators(account)
        return all(
            active_runners(connected[sid]) <= self.state.sessions.runners_on(sid)
            for sid in simulator_ids
            if sid in connected
        )

    async def end_and_free(self, sessions: list[Session]) -> bool:
        """End these sessions, then wait ``free_timeout`` at most for their simulators to report the runners gone.

        True when they were reported free in time. Answering a farewell only then means the trainer's next
        session request (the same script run again, a SubprocVecEnv rebuilt) finds the runners free.
        """
        if not sessions:
            return True
        for session in sessions:
            if session.session_id in self.state.sessions.live:
                await self.end_session(session)
        account = sessions[0].account  # one trainer's or one worker's sessions: one account
        simulator_ids = {sid for s in sessions for sid in s.simulator_ids}
        try:
            await self.state.server.wait_until(
                lambda: True if self._runners_free(account, simulator_ids) else None, self.state.settings.free_timeout
            )
        except TimeoutError:
            logger.info(
                "= runners of %d ended session(s) not reported free within %s s",
                len(sessions),
                self.state.settings.free_timeout,
            )
            return False
        return True

    async def on_end_sessions(self, peer: Peer, frame: Received) -> None:
        # On a task, like a session request: the trainer's connection keeps being read meanwhile.
        self.pairing.spawn(self._end_sessions(peer, frame), f"end of #{peer.number}'s sessions")

    async def _end_sessions(self, peer: Peer, frame: Received) -> None:
        """A trainer's farewell: every session it opened ends now, answered once their runners are free."""
        data = frame.data if isinstance(frame.data, Mapping) else {}
        answer: dict[str, Any]
        if peer.role != C.ROLE_TRAINER or C.KIND_JOIN_TRAINER not in peer.promotions or peer.identity is None:
            # Only the trainer a connection joined as has its sessions ended through it.
            answer = {C.SESSION_DETAIL_KEY: "sessions are ended on a trainer's control connection after join_trainer"}
        elif not self.state.sessions.trainers.check(peer.account, str(peer.identity), frame.get(C.TRAINER_SECRET_KEY)):
            logger.warning("! #%d end_sessions refused: no valid %s", peer.number, C.TRAINER_SECRET_KEY)
            answer = {
                C.SESSION_DETAIL_KEY: f"end_sessions needs the {C.TRAINER_SECRET_KEY} the trainer's first "
                "join was given"
            }
        else:
            trainer_id = str(peer.identity)
            # The farewell is the trainer's last word: its id and secret join no more.
            self.state.trainer_gone(peer.account, trainer_id)
            # Requests still waiting (for invitations, for runners) end too: none is granted after the farewell.
            if self.state.sessions.withdraw(peer.account, trainer_id):
                self.state.server.changed()
            ending = self.state.sessions.of_trainer(peer.account, trainer_id)  # type: ignore[arg-type]
            free = await self.end_and_free(ending)
            answer = {C.ENDED_SESSIONS_KEY: len(ending), C.RUNNERS_FREE_KEY: free}
        if (rid := data.get(C.SESSION_RID_KEY)) is not None:
            answer[C.SESSION_RID_KEY] = rid
        try:
            await self.state.server.send(peer, C.KIND_END_SESSIONS, answer)
        except ConnectionClosed:
            pass

    async def end_session(self, session: Session, cause: str | None = None) -> None:
        """End a session on every simulator it was placed on: its runners are told to stop (``end``) and its slots
        forgotten. ``cause``: why it failed, told to every request of it (those waiting and those to come)."""
        if self.state.sessions.end(session.session_id, cause) is not None:
            # Each simulator reports its share's runners until they have stopped: a request meanwhile waits for them.
            ending = self.state.ending
            for share in session.shares:
                ending[share.simulator_id] = ending.get(share.simulator_id, 0) + share.count
        if cause:
            logger.warning("! session %s failed: %s", session.session_id, cause)
        else:
            logger.info("= session %s ended", session.session_id)
        await self.pairing.tell_in_use(session.account, session.trainer_id)
        for simulator_id in session.simulator_ids:
            await self.pairing.service_line(
                session.account, simulator_id, C.ROLE_SIMULATOR, f"session {session.session_id} ended"
            )
        for slot in range(session.num_runners):
            link = self.state.links.pop((session.session_id, slot), None)
            if link is None:
                continue
            if link.timer is not None:
                link.timer.cancel()
                link.timer = None
            self.pairing.fail_link(link, Undeliverable(self.state.sessions.ended_text(session.session_id)))
            if link.peer is not None and not link.peer.closed.is_set():
                try:
                    await self.state.server.send_relay(link.peer, encode(routing.own_request(C.KIND_END)))
                except ConnectionClosed:
                    pass
                link.peer.link = None

    # -- a share lost ----------------------------------------------------------------

    def runner_left(self, link: RunnerLink) -> None:
        """A runner connection that held a slot has gone: once the runner has not come back within ``runner_grace``
        and its simulator has gone too, its share is lost and its session fails as a whole."""
        key = next((k for k, held in self.state.links.items() if held is link), None)
        if key is not None and key not in self._watched:  # a runner that drops again is watched once
            self._watched.add(key)
            self.pairing.spawn(self._lost_unless_back(key, link), f"watch of runner {key[1]} of session {key[0]}")

    async def _lost_unless_back(self, key: tuple[str, int], link: RunnerLink) -> None:
        """Looks every ``runner_grace`` until the runner is back or the session has ended; fails the session once the
        runner's simulator has gone as well.

        A simulator still connected keeps its sessions: its runner relay may come back (a network fault), and the
        requests of that runner fail meanwhile with a notice, as they always have. One that has gone (killed) takes
        its share with it; a session that kept serving on its other simulators would hold their runners while its
        trainer lives, every later request refused for want of them. Failed as a whole, every request of it is told
        so, as a lost runner's is, and its trainer opens a new one.
        """
        grace = self.state.settings.runner_grace
        try:
            while True:
                await asyncio.sleep(grace)
                session = self.state.sessions.get(key[0])
                if session is None or self.state.links.get(key) is not link:
                    return  # ended meanwhile
                if link.peer is not None and not link.peer.closed.is_set():
                    return  # reconnected
                share = session.share_of(key[1])
                if share is None:
                    return
                if share.simulator_id not in self.pairing.account_simulators(session.account):
                    break
        finally:
            self._watched.discard(key)
        await self.end_session(
            session,
            f"its share on simulator {share.simulator_id} was lost (the simulator and its runner "
            f"{key[1] - share.first} gone {grace} s without reconnecting)",
        )
