"""Sessions placed: ``open_session`` → ``invite`` to the account's simulators → a ``session`` of its share to each
chosen one → their runners' ``open_runner`` → the trainer's answer, waiting where runners are on their way out or no
simulator has joined yet.

The hazards: a session opened in another trainer's name (only the connection that joined as a trainer opens its
sessions), a trainer's id told to simulators (they get an opaque reference), a request refused that runners just
ending stood in the way of (those of a session a server before a restart placed among them), or that raced a
simulator's rejoin after a server restart, one granted after its trainer's farewell (it would hold runners nobody
ends), one placed on a simulator whose loop an environment's call holds (it answers no invite and opens no runner:
the trainer would wait out its own time limit and blame the connection), and one placed again and again on a
simulator that takes a share and never serves it (its connection closed on the session frame, or its runners never
opened) while another simulator has room. A part of ``Pairing`` (see pairing.py); of the pairing's state it reads
and writes ``sessions``, ``rounds``, ``ending``; what it uses of the others is ``PlacementNeeds``.
"""

from __future__ import annotations

import asyncio
import collections
import logging
import secrets
from collections.abc import Coroutine, Mapping
from typing import Any, Protocol

from websockets.exceptions import ConnectionClosed

from . import constants as C
from .frames import Received, printable
from .pairing_state import PairingState
from .peer import Peer
from .sessions import Session, SessionRequest, Share, SimulatorOffer, runners_text

logger = logging.getLogger("localserver")

#: Simulators remembered as having failed to open a share.
FAILED_REMEMBERED = 1024
#: The ``session`` answer to a request its trainer's farewell withdrew.
WITHDRAWN = "the trainer ended its sessions (end_sessions) while this request waited"
#: Why a silent simulator (it answered invitations before, not this one) gets no session: what the trainer is told.
SILENT_TEXT = "simulator {} has not answered for {:.0f} s: one of its environments' calls may be holding it"


class PlacementNeeds(Protocol):
    """What session placement use of the pairing's other parts (bound by ``Pairing``): ``end_session``
    (session_end.py), ``service_line`` (pairing.py), ``spawn`` (pairing.py)."""

    async def end_session(self, session: Session, cause: str | None = None) -> None: ...
    async def service_line(self, account: Any, identity: str, role: str, note: str) -> None: ...
    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None: ...


class SessionPlacement:
    """Answers ``open_session``: a simulator chosen and its runners opened, or why not."""

    def __init__(self, state: PairingState, pairing: PlacementNeeds) -> None:
        self.state, self.pairing = state, pairing
        #: Per simulator id, the loop time of the first invitation it has not answered (gone once it answers one).
        self._silent_since: dict[str, float] = {}
        #: The simulator connections (by number) that have answered an invitation: only such a simulator's silence
        #: says its loop is held. One that never answered (just joined, its handlers not yet in place) is counted
        #: with the load it last reported, as its runners will open once it serves.
        self._answering: set[int] = set()
        #: Simulators whose last share did not open (its runners not opened in time, or its connection closed
        #: first), the oldest forgotten first: passed over while another simulator has room, until one opens a share.
        self._failed_open: collections.OrderedDict[str, None] = collections.OrderedDict()

    # -- sessions (control connections) ------------------------------------------

    async def on_open_session(self, peer: Peer, frame: Received) -> None:
        # Placed on a task: the trainer's connection keeps being read while simulators are asked.
        self.pairing.spawn(self._open_session(peer, frame), f"session request of #{peer.number}")

    async def _open_session(self, peer: Peer, frame: Received) -> None:
        answer = await self._place(peer, frame)
        data = frame.data if isinstance(frame.data, Mapping) else {}
        if (rid := data.get(C.SESSION_RID_KEY)) is not None:
            answer[C.SESSION_RID_KEY] = rid  # the trainer matches the answer to its request by it
        await self.state.server.send(peer, C.KIND_SESSION, answer)
        session = self.state.sessions.for_worker(peer.account, answer.get(C.SESSION_ID_KEY))
        if session is not None:
            note = f"session {session.session_id}: {session.num_runners} env runners on {placement_text(session)}"
            if session.num_runners >= self.state.server.registry.grants.max_env_runners:
                note += C.AT_GRANT_NOTE  # the remedy, should the trainer have asked for more
            await self.pairing.service_line(peer.account, session.trainer_id, C.ROLE_TRAINER, note)

    async def _place(self, peer: Peer, frame: Received) -> dict[str, Any]:
        """The ``session`` answer's data: the new session's id, or a ``detail`` saying why there is none."""
        data = frame.data if isinstance(frame.data, Mapping) else {}
        # A session belongs to the trainer this connection joined as: a connection that did not join as a
        # trainer, or names another trainer, would open sessions whose workers step in another's name.
        if peer.role != C.ROLE_TRAINER or C.KIND_JOIN_TRAINER not in peer.promotions or peer.identity is None:
            return self._refusal("sessions are opened on a trainer's control connection after join_trainer")
        trainer_id = str(peer.identity)
        named = frame.get(C.SESSION_TRAINER_ID_KEY)
        if named is not None and str(named) != trainer_id:
            return self._refusal(f"this connection joined as trainer {trainer_id}, not {printable(named, 80)}")
        count = data.get(C.SESSION_NUM_ENV_RUNNERS_KEY)
        if not isinstance(count, int) or isinstance(count, bool) or count <= 0:
            return self._refusal(f"{C.SESSION_NUM_ENV_RUNNERS_KEY} must be a positive integer, not {count!r:.40}")
        limit = self.state.server.registry.grants.max_env_runners
        if count > limit:
            return self._refusal(
                f"{count} env runners asked for, this server grants at most {limit}: "
                + C.MORE_RUNNERS_REMEDY.format(count)
            )
        config = data.get(C.SESSION_CONFIG_KEY)
        # Only the worker id is read from the configuration; the rest (the account key among it) is never kept.
        worker_id = config.get(C.CONFIG_WORKER_ID_KEY) if isinstance(config, Mapping) else None
        # The trainer's farewell withdraws the request while it waits (for invitations, for runners on their
        # way out, for runners to open): a session granted after it would hold runners nobody ends.
        request = SessionRequest(peer.account, trainer_id)
        self.state.sessions.requests.add(request)
        try:
            return await self._place_request(peer, request, count, worker_id)
        finally:
            self.state.sessions.requests.discard(request)

    async def _place_request(self, peer: Peer, request: SessionRequest, count: int, worker_id: Any) -> dict[str, Any]:
        trainer_id = request.trainer_id
        simulators = await self._joined(peer.account, request)
        # Simulators are told an opaque reference, new for each invitation, never the trainer's id.
        invite_ref = f"{C.INVITE_REF_PREFIX}{C.SESSION_REF_SEP}{secrets.token_hex(8)}"
        silent = await self._invite(simulators, invite_ref, request, count)
        # A simulator that answers invitations but not this one has its loop held (an environment's call that does
        # not return): runners placed there would open only once that call ends. Silent simulators take no runners.
        answering = {sid: p for sid, p in simulators.items() if sid not in silent}
        offers = self._offers(answering)
        chosen = self.state.sessions.choose(count, offers, self._failed_open.keys())
        if chosen is None and self._room_once_freed(count, offers) and not request.withdrawn:
            # Runners of sessions that have just ended (a trainer run again at once, a SubprocVecEnv rebuilt)
            # are on their way out: wait for them rather than refuse a request they alone stand in the way of.
            chosen = await self._choose_when_freed(count, answering, request)
            offers = self._offers(answering)
        if request.withdrawn:
            return self._refusal(WITHDRAWN)
        if chosen is None:
            return self._unserved(count, simulators, offers, silent)
        session = Session(
            self.state.server.registry.new_session_id(),
            peer.account,  # type: ignore[arg-type]
            trainer_id,
            worker_id,
            chosen,
            count,
        )
        self.state.sessions.add(session)
        logger.info(
            "= session %s: %d runners on %s for %s", session.session_id, count, placement_text(session), trainer_id
        )
        refusal = await self._open_shares(peer, session, simulators, request, invite_ref)
        if refusal is not None:
            return refusal
        # The trainer is told the session's worker reference, which its workers name in assign_runner (a console
        # shortening it shows the session id): only this control connection receives it.
        return {C.SESSION_ID_KEY: session.worker_ref}

    async def _open_shares(
        self, peer: Peer, session: Session, simulators: dict[str, Peer], request: SessionRequest, invite_ref: str
    ) -> dict[str, Any] | None:
        """Each chosen simulator sent its share, and the runners waited for: None once every one has opened, else the
        refusal, the session ended on every simulator.

        The wait ends at once when a simulator whose share has not opened leaves (a simulator that drops its
        connection on the session frame opens nothing: its share would be waited out to the end of the bound), and
        when the session fails meanwhile (a runner that opened and went). A simulator that failed to open its share is
        passed over by later requests while another has room (``_failed_open``), until it opens one.
        """
        spread, count, sessions = len(session.shares) > 1, session.num_runners, self.state.sessions

        def closed_short() -> list[Share]:
            return [
                share
                for share in session.shares
                if session.opened_of(share) < share.count and simulators[share.simulator_id].closed.is_set()
            ]

        def probe() -> bool | None:
            done = session.complete or request.withdrawn or session.session_id not in sessions.live
            return True if done or closed_short() else None

        timeout = self.state.settings.runner_open_timeout
        timed_out = False
        try:
            for share in session.shares:
                served = f"{share.count} of its {count}" if spread else f"{count}"
                await self.pairing.service_line(
                    peer.account,
                    share.simulator_id,
                    C.ROLE_SIMULATOR,
                    f"session {session.session_id}: serving {served} env runners for {invite_ref}",
                )
                await self.state.server.send(
                    simulators[share.simulator_id],
                    C.KIND_SESSION,
                    # Each simulator's runners name the session by the runner reference of its share, which only
                    # that simulator is told.
                    {C.SESSION_ID_KEY: share.runner_ref, C.SESSION_NUM_RUNNERS_KEY: share.count},
                )
            await self.state.server.wait_until(probe, timeout)
        except TimeoutError:
            timed_out = True
        except ConnectionClosed:
            pass  # the simulator sent its share has gone: named below
        if request.withdrawn:
            if session.session_id in sessions.live:
                await self.pairing.end_session(session)
            return self._refusal(WITHDRAWN)
        if session.session_id not in sessions.live:
            return self._refusal(sessions.ended_text(session.session_id))
        if session.complete:
            for share in session.shares:
                self._failed_open.pop(share.simulator_id, None)
            return None
        failed: list[str] = []
        for share in closed_short():
            failed.append(
                f"simulator {share.simulator_id} closed its connection having opened {session.opened_of(share)} "
                f"of its {share.count} env runners"
            )
            self._mark_failed(share.simulator_id)
        if timed_out and not failed:
            short = [share for share in session.shares if session.opened_of(share) < share.count]
            failed.append(
                "; ".join(
                    f"simulator {share.simulator_id} opened {session.opened_of(share)} of {share.count} env runners"
                    for share in short
                )
                + f" within {timeout} s"
            )
            for share in short:
                self._mark_failed(share.simulator_id)
        await self.pairing.end_session(session)
        return self._refusal("; ".join(failed) or sessions.ended_text(session.session_id))

    def _mark_failed(self, simulator_id: str) -> None:
        self._failed_open[simulator_id] = None
        self._failed_open.move_to_end(simulator_id)
        while len(self._failed_open) > FAILED_REMEMBERED:
            self._failed_open.popitem(last=False)

    async def _joined(self, account: int | None, request: SessionRequest) -> dict[str, Peer]:
        """The account's simulators; with none, those that join within ``join_wait``: right after a server restart
        the trainer's request can arrive before the simulator's own rejoin, and should be served, not told to
        start a simulator that is running."""
        simulators = self.account_simulators(account)
        if simulators or request.withdrawn:
            return simulators

        def probe() -> dict[str, Peer] | bool | None:
            return False if request.withdrawn else self.account_simulators(account) or None

        try:
            return await self.state.server.wait_until(probe, self.state.settings.join_wait) or {}
        except TimeoutError:
            return {}

    def _unserved(
        self, count: int, simulators: dict[str, Peer], offers: list[SimulatorOffer], silent: dict[str, float]
    ) -> dict[str, Any]:
        """The refusal of a request no simulator that is not silent has room for: a shortage counted over every
        simulator, or, when silent simulators would have had the room, their silence as the cause."""
        sessions = self.state.sessions
        free = sum(sessions.free_on(o) for o in offers)
        # What each simulator offers and how much of it is held, so that the trainer can tell what to change.
        parts = [
            f"simulator {o.simulator_id} offers {o.runner_limit}, {sessions.held_on(o)} held by open sessions"
            for o in offers
        ]
        quiet = [SILENT_TEXT.format(sid, seconds) for sid, seconds in silent.items()]
        # Runners a silent simulator holds for sessions that have ended count as its room: their calls (one its
        # trainer timed out on, say) hold its loop, and the runners are free once that call ends.
        held_up = sum(
            sessions.free_on(o, self._being_freed(o)) for o in self._offers({sid: simulators[sid] for sid in silent})
        )
        if silent and free + held_up >= count:
            # Not a shortage: the runners are there, on a simulator whose loop an environment's call holds.
            return self._refusal(f"no simulator could take {runners_text(count)}: " + "; ".join(quiet + parts))
        if not simulators:
            return self._refusal(
                f"{runners_text(count)} asked, no simulator connected", **{C.SESSION_SIMULATORS_KEY: 0}
            )
        many = len(simulators)
        return self._refusal(
            f"{runners_text(count)} asked, {free} free on {many} simulator{'' if many == 1 else 's'}: "
            + "; ".join(parts + quiet),
            **{C.SESSION_SIMULATORS_KEY: many},
        )

    @staticmethod
    def _refusal(detail: str, **facts: Any) -> dict[str, Any]:
        logger.info("= session refused: %s", detail)
        return {C.SESSION_DETAIL_KEY: detail, **facts}

    def account_simulators(self, account: int | None) -> dict[str, Peer]:
        """The account's promoted simulator control connections that are open, newest per simulator id."""
        found: dict[str, Peer] = {}
        for p in self.state.server.peers:
            if p.account == account and C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set():
                found[str(p.identity)] = p
        return found

    async def _invite(
        self, simulators: dict[str, Peer], trainer_ref: str, request: SessionRequest, count: int
    ) -> dict[str, float]:
        """Ask every simulator for its load under the invitation's reference; wait ``invite_timeout`` at most for the
        answers. The silent simulators: those that answered an earlier invitation on their connection and not this
        one, each with the seconds since the first invitation it left unanswered.

        The wait ends early once every simulator answered, or once those that answered have room and the others
        were already silent before this invitation (a held simulator does not delay every request beside it).
        """
        loop = asyncio.get_running_loop()
        sent_at = loop.time()
        self._forget_gone()
        known_silent = {
            sid for sid, p in simulators.items() if sid in self._silent_since and p.number in self._answering
        }
        answered: set[str] = set()
        entry = (trainer_ref, answered)
        self.state.rounds.append(entry)

        def probe() -> bool | None:
            if request.withdrawn or answered >= simulators.keys():
                return True
            if known_silent and answered | known_silent >= simulators.keys():
                offers = self._offers({sid: simulators[sid] for sid in answered})
                if self.state.sessions.choose(count, offers) is not None:
                    return True
            return None

        try:
            for simulator_id, simulator in simulators.items():
                self._silent_since.setdefault(simulator_id, sent_at)
                await self.state.server.send(simulator, C.KIND_INVITE, {C.INVITE_TRAINER_REF_KEY: trainer_ref})
            try:
                await self.state.server.wait_until(probe, self.state.settings.invite_timeout)
            except TimeoutError:
                pass  # a simulator whose loop is held reads no control frame: it is left out below
        finally:
            self.state.rounds.remove(entry)
        now = loop.time()
        return {
            sid: now - self._silent_since.get(sid, sent_at)
            for sid, p in simulators.items()
            if sid not in answered and p.number in self._answering
        }

    def _forget_gone(self) -> None:
        """Silence is kept only for simulators still connected: the records stay bounded by the connections."""
        open_simulators = [
            p for p in self.state.server.peers if C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()
        ]
        here = {str(p.identity) for p in open_simulators}
        for simulator_id in [sid for sid in self._silent_since if sid not in here]:
            del self._silent_since[simulator_id]
        self._answering &= {p.number for p in open_simulators}

    def _offers(self, simulators: dict[str, Peer]) -> list[SimulatorOffer]:
        """What each simulator offers and last reported serving, as known now."""
        offers = []
        for simulator_id, simulator in simulators.items():
            record = self.state.server.registry.simulators.get(simulator_id, {})
            offers.append(SimulatorOffer(simulator_id, record.get(C.GRANT_RUNNER_LIMIT, 0), active_runners(simulator)))
        return offers

    async def on_invite_reply(self, peer: Peer, frame: Received) -> None:
        # Counted for the simulator that sends it, and only from one: a reply that names another simulator would
        # stand for that simulator's answer (and its load) in an invitation it has not answered.
        named = frame.get(C.INVITE_SIMULATOR_ID_KEY)
        if C.KIND_JOIN_SIMULATOR not in peer.promotions or (named is not None and str(named) != str(peer.identity)):
            logger.warning(
                "! #%d invite_reply ignored: the connection is not simulator %s",
                peer.number,
                printable(named if named is not None else "", 80),
            )
            return
        data = frame.data if isinstance(frame.data, Mapping) else {}
        if C.ACTIVE_RUNNERS_KEY in data:
            peer.variables[C.ACTIVE_RUNNERS_KEY] = data[C.ACTIVE_RUNNERS_KEY]
        simulator_id = str(peer.identity)
        self._silent_since.pop(simulator_id, None)  # its loop runs again: it is invited as any other
        self._answering.add(peer.number)
        for trainer_ref, answered in self.state.rounds:
            if frame.get(C.INVITED_TRAINER_KEY) == trainer_ref:
                answered.add(simulator_id)
        self.state.server.changed()

    # -- runners being freed -------------------------------------------------------

    def _staying(self, session: Session) -> bool:
        """Whether a live session's trainer is still connected; the sessions of one that left end after ``release_grace``."""
        return any(
            p.account == session.account
            and C.KIND_JOIN_TRAINER in p.promotions
            and str(p.identity) == session.trainer_id
            and not p.closed.is_set()
            for p in self.state.server.peers
        )

    def _being_freed(self, offer: SimulatorOffer) -> int:
        """Runners a simulator still reports that no live session of this server holds (it lowers its count as each
        runner stops); 0 once its reports have followed.

        Those of sessions this server ended are on their way out. So are the others while stray runners are sent
        ``end`` (``end_stray_runners``): a runner of a session this server does not hold, one a server before a
        restart placed, is ended once its relay reaches this server, and its simulator reports it until then (a
        request right after a restart met that report, and was refused for a session that no longer exists).
        """
        held = self.state.sessions.runners_on(offer.simulator_id)
        if offer.reported_active <= held:
            self.state.ending.pop(offer.simulator_id, None)
            return 0
        unheld = offer.reported_active - held
        if self.state.settings.end_stray_runners:
            return unheld
        return min(self.state.ending.get(offer.simulator_id, 0), unheld)

    def _room_once_freed(self, count: int, offers: list[SimulatorOffer]) -> bool:
        """Whether the simulators together have ``count`` runners once those on their way out are gone, and some
        are on their way out.

        On their way out: runners a simulator still reports that no live session holds (``_being_freed``), and the
        sessions of a trainer that has left (they end after ``release_grace``).
        """
        sessions = self.state.sessions
        total, leaving_any = 0, False
        for offer in offers:
            sid = offer.simulator_id
            leaving = sessions.runners_on(sid) - sessions.runners_on(sid, self._staying)
            freed = self._being_freed(offer) + leaving
            leaving_any = leaving_any or bool(freed)
            total += sessions.free_on(offer, freed, self._staying)
        return leaving_any and total >= count

    async def _choose_when_freed(
        self, count: int, simulators: dict[str, Peer], request: SessionRequest
    ) -> dict[str, int] | None:
        """Where the runners go once runners being freed are free, or None after ``free_wait`` or once the
        request is withdrawn."""

        def probe() -> dict[str, int] | bool | None:
            if request.withdrawn:
                return False
            return self.state.sessions.choose(count, self._offers(simulators), self._failed_open.keys())

        try:
            return await self.state.server.wait_until(probe, self.state.settings.free_wait) or None
        except TimeoutError:
            return None


def active_runners(peer: Peer) -> int:
    value = peer.variables.get(C.ACTIVE_RUNNERS_KEY, 0)
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        return 0


def placement_text(session: Session) -> str:
    """Where a session's runners are: its simulator, or each simulator with its share."""
    if len(session.shares) == 1:
        return session.shares[0].simulator_id
    shares = ", ".join(f"{share.simulator_id} ({share.count})" for share in session.shares)
    return f"{len(session.shares)} simulators: {shares}"
