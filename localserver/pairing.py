"""Sessions, pairing and request routing on the server's loop: the asyncio side of sessions.py and routing.py.

Control side: ``open_session`` from a trainer → ``invite`` to the account's simulators → ``session`` to
the chosen one → its runners' ``open_runner`` fill the session's slots → ``session`` answer to the
trainer. Relay side: a worker request is split per runner (routing.py), each runner request goes to
its slot's current runner connection one at a time, and the runner replies are joined into the one
reply the worker waits for. Anything that cannot be delivered answers the worker with a relay notice
naming why, so its caller fails at once instead of at its time limit.
"""

from __future__ import annotations

import asyncio
import logging
import secrets
from collections.abc import Awaitable, Coroutine, Mapping
from typing import Any

from websockets.exceptions import ConnectionClosed
from websockets.protocol import State

from . import constants as C
from . import routing
from .frames import Received, TextParts, printable
from .packing import DEFAULT_MAX_UNPACKED, PackError, decode, encode, encode_spliced, encode_to_send
from .peer import ImmediateExchange, Peer, RunnerLink, ServerSide
from .sessions import Session, SessionRequest, Sessions, SessionSettings, SimulatorOffer
from .slices import Packed, RelayMessage


logger = logging.getLogger("localserver")

#: Fault-switch kinds of the routed relay: a runner request about to go to a runner (``cut`` drops the
#: runner's connection, ``omit`` loses the request), and a joined reply about to go to a worker
#: (``delay``/``omit`` hold back or lose it, ``cut`` drops the worker's connection).
RUNNER_REQUEST = "runner_request"
RUNNER_REPLY = "runner_reply"


class Undeliverable(Exception):
    """A runner request that cannot be answered; the text goes to the worker in a relay notice."""


class RunnerDropped(Exception):
    """The runner's connection dropped while its request was out; it is sent again when the runner is back."""


#: The ``session`` answer to a request its trainer's farewell withdrew.
WITHDRAWN = "the trainer ended its sessions (end_sessions) while this request waited"

#: Seconds between looks at the heartbeat setting while heartbeats are off.
IDLE_HEARTBEAT_CHECK = 0.5


class Pairing:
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

    # -- trainers joining ------------------------------------------------------------

    def join_trainer(self, peer: Peer, frame: Received) -> dict[str, Any]:
        """The ``join_trainer`` answer's data: the grant, or ``detail`` alone when nothing is granted.

        A first join (no id) gets a new id and the trainer's secret. A join under an id is granted only with
        that id's secret: the id is shown on the trainer's console, and a peer of the account that took it over
        while the trainer's connection was silent (a paused process, a long GC) would open and end sessions in
        its name. A connection holding the id is then the node's own old connection, gone without a close: it
        is dropped. A live id, a made-up one and a wrong secret get the same answer, and a connection asks
        once, so that the answers tell nobody which ids are live.
        """
        if peer.trainer_join_asked:
            return self._join_refusal(peer, "a connection asks join_trainer once; dial again to join")
        peer.trainer_join_asked = True
        named = frame.get(C.SESSION_TRAINER_ID_KEY)
        trainers = self.sessions.secrets
        if not named:
            reply = dict(self.server.registry.join_trainer(None))  # the registry keeps its record, not the secret
            reply[C.TRAINER_SECRET_KEY] = trainers.issue(peer.account, reply["trainer_id"])
            return reply
        trainer_id = str(named)
        if not trainers.check(peer.account, trainer_id, frame.get(C.TRAINER_SECRET_KEY)):
            return self._join_refusal(
                peer, f"join_trainer under a trainer id needs the {C.TRAINER_SECRET_KEY} that trainer's first join "
                      "was given", trainer_id)
        holder = self._trainer_connection(peer.account, trainer_id, peer)
        if holder is not None:
            logger.info("= #%d dropped: trainer %s rejoined with its secret on #%d", holder.number,
                        printable(trainer_id, 80), peer.number)
            holder.ws.abort()
        return dict(self.server.registry.join_trainer(trainer_id))

    @staticmethod
    def _join_refusal(peer: Peer, detail: str, named: Any = None) -> dict[str, Any]:
        logger.warning("! #%d join_trainer refused%s: %s", peer.number,
                       "" if named is None else f" under {printable(named, 80)}", detail)
        return {C.PROMOTION_DETAIL_KEY: detail}

    def _trainer_connection(self, account: int | None, trainer_id: str, other_than: Peer) -> Peer | None:
        """The open connection of the account, other than ``other_than``, that joined as this trainer."""
        for p in self.server.peers:
            if (p is not other_than and p.account == account and C.KIND_JOIN_TRAINER in p.promotions
                    and str(p.identity) == trainer_id and not p.closed.is_set() and p.ws.state is State.OPEN):
                return p
        return None

    # -- sessions (control connections) ------------------------------------------

    async def on_open_session(self, peer: Peer, frame: Received) -> None:
        # Placed on a task: the trainer's connection keeps being read while simulators are asked.
        self.spawn(self._open_session(peer, frame), f"session request of #{peer.number}")

    async def _open_session(self, peer: Peer, frame: Received) -> None:
        answer = await self._place(peer, frame)
        data = frame.data if isinstance(frame.data, Mapping) else {}
        if (rid := data.get(C.SESSION_RID_KEY)) is not None:
            answer[C.SESSION_RID_KEY] = rid  # the trainer matches the answer to its request by it
        await self.server.send(peer, C.KIND_SESSION, answer)
        session = self.sessions.for_worker(peer.account, answer.get(C.SESSION_ID_KEY))
        if session is not None:
            await self._service_line(peer.account, session.trainer_id, C.ROLE_TRAINER,
                                     f"session {session.session_id}: {session.num_runners} env runners on "
                                     f"{session.simulator_id}")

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
        limit = self.server.registry.grants.max_env_runners
        if count > limit:
            return self._refusal(f"{count} env runners asked for, this server grants at most {limit}")
        config = data.get(C.SESSION_CONFIG_KEY)
        # Only the worker id is read from the configuration; the rest (the account key among it) is never kept.
        worker_id = config.get(C.CONFIG_WORKER_ID_KEY) if isinstance(config, Mapping) else None
        # The trainer's farewell withdraws the request while it waits (for invitations, for runners on their
        # way out, for runners to open): a session granted after it would hold runners nobody ends.
        request = SessionRequest(peer.account, trainer_id)
        self.sessions.requests.add(request)
        try:
            return await self._place_request(peer, request, count, worker_id)
        finally:
            self.sessions.requests.discard(request)

    async def _place_request(self, peer: Peer, request: SessionRequest, count: int, worker_id: Any) -> dict[str, Any]:
        trainer_id = request.trainer_id
        simulators = self._simulators(peer.account)
        # Simulators are told an opaque reference, new for each invitation, never the trainer's id.
        invite_ref = f"{C.INVITE_REF_PREFIX}{C.SESSION_REF_SEP}{secrets.token_hex(8)}"
        offers = await self._invite(simulators, invite_ref, request)
        chosen = self.sessions.choose(count, offers)
        if chosen is None and self._room_once_freed(count, offers) and not request.withdrawn:
            # Runners of sessions that have just ended (a trainer run again at once, a SubprocVecEnv rebuilt)
            # are on their way out: wait for them rather than refuse a request they alone stand in the way of.
            chosen = await self._choose_when_freed(count, simulators, request)
            offers = self._offers(simulators)
        if request.withdrawn:
            return self._refusal(WITHDRAWN)
        if chosen is None:
            # What each simulator offers and how much of it is held, so that the trainer can tell what to change.
            load = "; ".join(
                f"simulator {o.simulator_id} offers {o.runner_limit}, "
                f"{max(o.reported_active, self.sessions.runners_on(o.simulator_id))} held by open sessions"
                for o in offers
            )
            return self._refusal(f"no simulator has {count} free env runners ({len(simulators)} connected)"
                                 + (f": {load}" if load else ""), **{C.SESSION_SIMULATORS_KEY: len(simulators)})
        session = Session(
            self.server.registry.new_session_id(), peer.account, trainer_id, worker_id, chosen, count  # type: ignore[arg-type]
        )
        self.sessions.add(session)
        logger.info("= session %s: %d runners on %s for %s", session.session_id, count, chosen, trainer_id)
        await self._service_line(peer.account, chosen, C.ROLE_SIMULATOR,
                                 f"session {session.session_id}: serving {count} env runners for {invite_ref}")
        try:
            await self.server.send(
                simulators[chosen], C.KIND_SESSION,
                # The simulator's runners name the session by its runner reference, which only it is told.
                {C.SESSION_ID_KEY: session.runner_ref, C.SESSION_NUM_RUNNERS_KEY: count},
            )
            await self.server.wait_until(lambda: True if session.complete or request.withdrawn else None,
                                         self.settings.runner_open_timeout)
        except (TimeoutError, ConnectionClosed):
            opened = len(session.opened)
            await self.end_session(session)
            return self._refusal(
                f"simulator {chosen} opened {opened} of {count} env runners within {self.settings.runner_open_timeout} s"
            )
        if request.withdrawn:
            if session.session_id in self.sessions.live:
                await self.end_session(session)
            return self._refusal(WITHDRAWN)
        # The trainer is told the session's worker reference, which its workers name in assign_runner (a console
        # shortening it shows the session id): only this control connection receives it.
        return {C.SESSION_ID_KEY: session.worker_ref}

    @staticmethod
    def _refusal(detail: str, **facts: Any) -> dict[str, Any]:
        logger.info("= session refused: %s", detail)
        return {C.SESSION_DETAIL_KEY: detail, **facts}

    def _simulators(self, account: int | None) -> dict[str, Peer]:
        """The account's promoted simulator control connections that are open, newest per simulator id."""
        found: dict[str, Peer] = {}
        for p in self.server.peers:
            if p.account == account and C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set():
                found[str(p.identity)] = p
        return found

    async def _invite(self, simulators: dict[str, Peer], trainer_ref: str,
                      request: SessionRequest) -> list[SimulatorOffer]:
        """Ask every simulator for its load under the invitation's reference; wait ``invite_timeout`` at most for the answers."""
        answered: set[str] = set()
        entry = (trainer_ref, answered)
        self._rounds.append(entry)
        try:
            for simulator in simulators.values():
                await self.server.send(simulator, C.KIND_INVITE, {C.INVITE_TRAINER_REF_KEY: trainer_ref})
            try:
                await self.server.wait_until(
                    lambda: True if answered >= simulators.keys() or request.withdrawn else None,
                    self.settings.invite_timeout,
                )
            except TimeoutError:
                pass  # a simulator busy opening runners reads no control frame meanwhile: use what it last said
        finally:
            self._rounds.remove(entry)
        return self._offers(simulators)

    def _offers(self, simulators: dict[str, Peer]) -> list[SimulatorOffer]:
        """What each simulator offers and last reported serving, as known now."""
        offers = []
        for simulator_id, simulator in simulators.items():
            record = self.server.registry.simulators.get(simulator_id, {})
            offers.append(SimulatorOffer(simulator_id, record.get("runner_limit", 0), _active_runners(simulator)))
        return offers

    # -- runners being freed -------------------------------------------------------

    def _staying(self, session: Session) -> bool:
        """Whether a live session's trainer is still connected; the sessions of one that left end after ``release_grace``."""
        return any(
            p.account == session.account and C.KIND_JOIN_TRAINER in p.promotions
            and str(p.identity) == session.trainer_id and not p.closed.is_set()
            for p in self.server.peers
        )

    def _being_freed(self, offer: SimulatorOffer) -> int:
        """Runners a simulator still reports that sessions this server ended no longer hold (it lowers its count
        as each runner stops); 0 once its reports have followed."""
        held = self.sessions.runners_on(offer.simulator_id)
        if offer.reported_active <= held:
            self._ending.pop(offer.simulator_id, None)
            return 0
        return min(self._ending.get(offer.simulator_id, 0), offer.reported_active - held)

    def _room_once_freed(self, count: int, offers: list[SimulatorOffer]) -> bool:
        """Whether some simulator has ``count`` runners once those on their way out are gone.

        On their way out: runners of sessions that ended which their simulator still reports, and the sessions
        of a trainer that has left (they end after ``release_grace``). Runners a simulator reports for no reason
        this server knows of are not waited for.
        """
        for offer in offers:
            sid = offer.simulator_id
            staying = self.sessions.runners_on(sid, self._staying)
            leaving = self.sessions.runners_on(sid) - staying
            freed = self._being_freed(offer)
            if not (freed or leaving):
                continue
            if offer.runner_limit - max(offer.reported_active - freed - leaving, staying) >= count:
                return True
        return False

    async def _choose_when_freed(self, count: int, simulators: dict[str, Peer],
                                 request: SessionRequest) -> str | None:
        """The simulator chosen once runners being freed are free, or None after ``free_wait`` or once the
        request is withdrawn."""

        def probe() -> str | bool | None:
            return False if request.withdrawn else self.sessions.choose(count, self._offers(simulators))

        try:
            return await self.server.wait_until(probe, self.settings.free_wait) or None
        except TimeoutError:
            return None

    def _runners_free(self, account: int | None, simulator_ids: set[str]) -> bool:
        """Whether these simulators report no more runners than the live sessions placed on them (a simulator that
        left counts as free)."""
        connected = self._simulators(account)
        return all(
            _active_runners(connected[sid]) <= self.sessions.runners_on(sid)
            for sid in simulator_ids if sid in connected
        )

    async def end_and_free(self, sessions: list[Session]) -> bool:
        """End these sessions, then wait ``free_timeout`` at most for their simulators to report the runners gone.

        True when they were reported free in time. Answering a farewell only then means the trainer's next
        session request (the same script run again, a SubprocVecEnv rebuilt) finds the runners free.
        """
        if not sessions:
            return True
        for session in sessions:
            if session.session_id in self.sessions.live:
                await self.end_session(session)
        account = sessions[0].account  # one trainer's or one worker's sessions: one account
        simulator_ids = {s.simulator_id for s in sessions}
        try:
            await self.server.wait_until(
                lambda: True if self._runners_free(account, simulator_ids) else None, self.settings.free_timeout
            )
        except TimeoutError:
            logger.info("= runners of %d ended session(s) not reported free within %s s", len(sessions),
                        self.settings.free_timeout)
            return False
        return True

    async def on_end_sessions(self, peer: Peer, frame: Received) -> None:
        # On a task, like a session request: the trainer's connection keeps being read meanwhile.
        self.spawn(self._end_sessions(peer, frame), f"end of #{peer.number}'s sessions")

    async def _end_sessions(self, peer: Peer, frame: Received) -> None:
        """A trainer's farewell: every session it opened ends now, answered once their runners are free."""
        data = frame.data if isinstance(frame.data, Mapping) else {}
        answer: dict[str, Any]
        if peer.role != C.ROLE_TRAINER or C.KIND_JOIN_TRAINER not in peer.promotions or peer.identity is None:
            # Only the trainer a connection joined as has its sessions ended through it.
            answer = {C.SESSION_DETAIL_KEY: "sessions are ended on a trainer's control connection after join_trainer"}
        elif not self.sessions.secrets.check(peer.account, str(peer.identity), frame.get(C.TRAINER_SECRET_KEY)):
            logger.warning("! #%d end_sessions refused: no valid %s", peer.number, C.TRAINER_SECRET_KEY)
            answer = {C.SESSION_DETAIL_KEY: f"end_sessions needs the {C.TRAINER_SECRET_KEY} the trainer's first "
                                            "join was given"}
        else:
            trainer_id = str(peer.identity)
            # Requests still waiting (for invitations, for runners) end too: none is granted after the farewell.
            if self.sessions.withdraw(peer.account, trainer_id):
                self.server.changed()
            ending = self.sessions.of_trainer(peer.account, trainer_id)  # type: ignore[arg-type]
            free = await self.end_and_free(ending)
            answer = {C.ENDED_SESSIONS_KEY: len(ending), C.RUNNERS_FREE_KEY: free}
        if (rid := data.get(C.SESSION_RID_KEY)) is not None:
            answer[C.SESSION_RID_KEY] = rid
        try:
            await self.server.send(peer, C.KIND_END_SESSIONS, answer)
        except ConnectionClosed:
            pass

    async def on_invite_reply(self, peer: Peer, frame: Received) -> None:
        data = frame.data if isinstance(frame.data, Mapping) else {}
        if C.ACTIVE_RUNNERS_KEY in data:
            peer.variables[C.ACTIVE_RUNNERS_KEY] = data[C.ACTIVE_RUNNERS_KEY]
        simulator_id = str(frame.get(C.INVITE_SIMULATOR_ID_KEY) or peer.identity)
        for trainer_ref, answered in self._rounds:
            if frame.get(C.INVITED_TRAINER_KEY) == trainer_ref:
                answered.add(simulator_id)
        self.server.changed()

    async def end_session(self, session: Session) -> None:
        """End a session: its runners are told to stop (``end``) and its slots forgotten."""
        if self.sessions.end(session.session_id) is not None:
            # Its simulator reports the runners until they have stopped: a request meanwhile waits for them.
            self._ending[session.simulator_id] = self._ending.get(session.simulator_id, 0) + session.num_runners
        logger.info("= session %s ended", session.session_id)
        await self._service_line(session.account, session.simulator_id, C.ROLE_SIMULATOR,
                                 f"session {session.session_id} ended")
        for slot in range(session.num_runners):
            link = self.links.pop((session.session_id, slot), None)
            if link is None:
                continue
            if link.timer is not None:
                link.timer.cancel()
                link.timer = None
            self._fail_link(link, Undeliverable(f"session {session.session_id} has ended"))
            if link.peer is not None and not link.peer.closed.is_set():
                try:
                    await self.server.send_relay(link.peer, encode(_own_request(C.KIND_END)))
                except ConnectionClosed:
                    pass
                link.peer.link = None

    # -- promotions of relay connections -------------------------------------------

    async def runner_opened(self, peer: Peer, frame: Received) -> None:
        """After ``open_runner`` was answered: fill the session slot it names (a reconnect replaces the old connection).

        Only a runner relay of the simulator the session was placed on fills a slot: it names the session by the
        runner reference only that simulator was sent, and that simulator's id. Anything else is refused (the
        connection stays unpaired): a runner connection that took a slot would answer the trainer's requests.
        """
        session_ref = frame.get(C.OPEN_RUNNER_SESSION_REF_KEY)
        session = self.sessions.by_runner_ref(session_ref)
        if session is None or session.account != peer.account:
            if self.sessions.ended(session_ref):
                # Opened too late for a session that was given up: tell it to stop rather than leave it idle.
                await self.server.send_relay(peer, encode(_own_request(C.KIND_END)))
            elif self.sessions.get(session_ref) is not None:
                logger.warning("! #%d open_runner refused: session %s named by its id, not its runner reference",
                               peer.number, session_ref)
            return
        slot = session.open_slot(frame.get(C.OPEN_RUNNER_SIMULATOR_ID_KEY), frame.get(C.OPEN_RUNNER_INDEX_KEY))
        if slot is None:
            logger.warning("! #%d open_runner names no slot of session %s on its simulator", peer.number,
                           session.session_id)
            return
        link = self._link(session, slot)
        if link.peer is not None and link.peer is not peer:
            link.peer.link = None
            self._fail_link(link, RunnerDropped())  # the old connection will not answer; resend on the new one
        link.peer = peer
        peer.link = link
        self.server.changed()

    def bind_worker(self, peer: Peer, frame: Received) -> None:
        """On ``assign_runner`` from a worker relay: bind the runner id to a slot of the session it names.

        The session is the one whose worker reference the frame names (``session_ref``), which only the trainer's
        own control connection was told: a worker id, a trainer id or a session id binds to nothing, so nobody
        steps another trainer's environments by naming it. A connection stays with the session it was first
        bound to while that lives, so it never addresses two sessions' runners.
        """
        named = self.sessions.for_worker(peer.account, frame.get(C.ASSIGN_SESSION_REF_KEY))
        session = peer.session if peer.session is not None and peer.session.session_id in self.sessions.live else None
        if session is not None and named is not session:
            logger.warning("! #%d runner not assigned: it names another session than session %s of this connection",
                           peer.number, session.session_id)
            return
        if named is None:
            logger.warning("! #%d runner %s not assigned: the frame names no live session of the account by its "
                           "worker reference", peer.number, printable(frame.get(C.ASSIGN_RUNNER_ID_KEY), 40))
            return
        key = routing.runner_key(frame.get(C.ASSIGN_RUNNER_ID_KEY))
        if named.bind(key) is None:
            logger.warning("! #%d runner %s: every slot of session %s is taken", peer.number, key, named.session_id)
            return
        peer.session = named
        peer.keys.add(key)

    # -- connections leaving -------------------------------------------------------

    def left(self, peer: Peer) -> None:
        link = peer.link
        if link is not None and link.peer is peer:
            link.peer = None
            self._fail_link(link, RunnerDropped())
        peer.link = None
        if peer.session is not None and peer.keys:
            self.spawn(self._release_later(peer.session, set(peer.keys)), f"release of #{peer.number}'s runners")
        if C.KIND_JOIN_TRAINER in peer.promotions and self.sessions.of_trainer(peer.account, peer.identity):  # type: ignore[arg-type]
            self.spawn(self._end_trainer_later(peer.account, peer.identity), f"end of {peer.identity}'s sessions")

    async def _release_later(self, session: Session, keys: set[str]) -> None:
        await asyncio.sleep(self.settings.release_grace)  # a worker reconnects and reassigns its runners
        for key in keys:
            self.release(session, key)

    async def _end_trainer_later(self, account: int | None, trainer_id: Any) -> None:
        await asyncio.sleep(self.settings.release_grace)  # a trainer node reconnects and rejoins under its id
        for p in self.server.peers:
            rejoined = C.KIND_JOIN_TRAINER in p.promotions and p.identity == trainer_id
            if rejoined and p.account == account and not p.closed.is_set():
                return
        for session in self.sessions.of_trainer(account, trainer_id):  # type: ignore[arg-type]
            await self.end_session(session)

    def release(self, session: Session, key: str) -> None:
        """Free a runner no open worker connection holds any more: its environments are cleared."""
        if session.session_id not in self.sessions.live or key not in session.bindings:
            return
        for p in self.server.peers:
            if p.session is session and key in p.keys and not p.closed.is_set():
                return
        call = routing.RunnerCall(session.bindings[key], _own_request(C.KIND_CLEAR))
        self.spawn(self._exchange(session, call, expect_reply=True), f"release of runner {key}")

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
        if self.settings.echo_unpaired:
            return self.server.echo(peer, message)
        if peer.role == C.ROLE_RUNNER_RELAY:
            logger.warning("! #%d dropped a relay message: the runner belongs to no session", peer.number)
            return None
        return self.notice(peer, "this connection belongs to no session")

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
        named = self.sessions.for_worker(peer.account, value.get(C.FAREWELL_SESSION_REF_KEY))
        ending = [named] if named is not None and named.worker_id == worker_id else []
        rid = value.get(C.RID_KEY)
        if not ending and rid is None:
            return None
        ref = C.DEFAULT_REF if message.whole else message.ref
        tag = C.DEFAULT_TAG if message.whole else message.tag

        async def end() -> None:
            free = await self.end_and_free(ending)
            if rid is None:
                return
            answer = {C.RELAY_KIND_KEY: C.KIND_FAREWELL, C.RID_KEY: rid,
                      C.ENDED_SESSIONS_KEY: len(ending), C.RUNNERS_FREE_KEY: free}
            try:
                await self.server.send_relay(peer, encode(answer), ref=ref, tag=tag)
            except ConnectionClosed:
                pass

        return end()

    async def notice(self, peer: Peer, reason: str) -> None:
        """Answer a worker with a relay notice: its client returns it as the reply, and the caller fails at once."""
        logger.info("! #%d relay notice: %s", peer.number, reason)
        await self.server.relay_notice(peer, **{C.NOTICE_REASON_KEY: reason})

    def _runner_reply(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        link = peer.link
        assert link is not None
        try:
            reply = decode(message.packed, self.max_unpacked)
        except PackError as error:
            logger.warning("! #%d dropped a runner reply: %s", peer.number, error)
            return None
        got = reply.get(C.RID_KEY) if isinstance(reply, Mapping) else None
        exchange = link.immediate
        if exchange is not None:
            rid = exchange.call.request.get(C.RID_KEY)
            if got is not None and rid is not None and got != rid:
                logger.info("! #%d dropped a stale runner reply (rid %s, waiting for %s)", peer.number, got, rid)
                return None
            self._end_immediate(link, exchange)
            return self._answer(exchange, reply, message.packed)
        waiting = link.waiting
        if waiting is None or waiting[0].done():
            logger.info("! #%d dropped a runner reply no request waits for", peer.number)
            return None
        future, rid = waiting
        if got is not None and rid is not None and got != rid:
            logger.info("! #%d dropped a stale runner reply (rid %s, waiting for %s)", peer.number, got, rid)
            return None
        future.set_result(reply)
        return None

    def _worker_request(self, peer: Peer, message: RelayMessage) -> Awaitable[None] | None:
        session = peer.session
        assert session is not None
        try:
            request = decode(message.packed, self.max_unpacked)
        except PackError as error:
            return self.notice(peer, f"unreadable request: {error}")
        if not isinstance(request, dict):
            return self.notice(peer, f"a request is a map, not {type(request).__name__}")
        kind = request.get(C.RELAY_KIND_KEY)
        if kind == C.KIND_FAREWELL:
            if request.get(C.FAREWELL_RUNNER_ID_KEY) is None and request.get(C.WORKER_ID_KEY) is not None:
                return self._end_worker(peer, message)
            key = routing.runner_key(request.get(C.FAREWELL_RUNNER_ID_KEY))
            peer.keys.discard(key)
            self.release(session, key)
            return None
        if session.session_id not in self.sessions.live:
            return self.notice(peer, f"session {session.session_id} has ended")
        if kind in C.SERVER_ONLY_KINDS:
            # A worker that sends end or clear would stop or wipe its runner behind the server's back.
            return self.notice(peer, f"{printable(kind, 40)} is sent to runners by the server only")
        if kind not in C.WORKER_KINDS:
            # A runner stops at a kind it does not serve: forwarded, one bad request would end the session.
            return self.notice(peer, f"{printable(kind, 40)} is not a kind of worker request")

        def slot_of(key: str) -> int:
            if key not in peer.keys:
                raise routing.RouteError(f"runner {key!r} is not assigned on this connection")
            return session.bindings[key]

        try:
            calls = routing.split(request, slot_of, relay_ref=f"{C.WORKER_RELAY_REF_PREFIX}{peer.number}")
        except routing.RouteError as error:
            return self.notice(peer, str(error))
        answered = routing.expects_reply(kind)
        if kind == C.KIND_STEP:
            key = (session.account, session.trainer_id)
            self.steps[key] = self.steps.get(key, 0) + sum(_env_count(call.request) for call in calls)
        ref = C.DEFAULT_REF if message.whole else message.ref
        tag = C.DEFAULT_TAG if message.whole else message.tag
        if answered and len(calls) == 1 and self._send_now(peer, session, calls[0], kind, request, ref, tag):
            return None
        return self._route(peer, session, calls, kind, request.get(C.RID_KEY), answered, ref, tag)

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

    async def _route(self, peer: Peer, session: Session, calls: list[routing.RunnerCall], kind: Any, rid: Any,
                     answered: bool, ref: object, tag: object) -> None:
        """A worker request that waits: runners asked one by one or at once, replies joined, faults applied."""
        results = await self._exchange_all(session, calls, answered)
        for result in results:
            if isinstance(result, asyncio.CancelledError):
                raise result
            if isinstance(result, BaseException):
                await self.notice(peer, str(result) or type(result).__name__)
                return
            if answered and not isinstance(result, Mapping):
                await self.notice(peer, f"a runner replied with {type(result).__name__}, not a map")
                return
        if not answered:
            return
        joined = routing.join(kind, rid, results)  # type: ignore[arg-type]
        if not await self.server.apply_faults(peer, RUNNER_REPLY):
            return
        await self.server.send_relay(peer, encode_to_send(joined), ref=ref, tag=tag)

    def _link(self, session: Session, slot: int) -> RunnerLink:
        key = (session.session_id, slot)
        link = self.links.get(key)
        if link is None:
            link = self.links[key] = RunnerLink()
        return link

    async def _exchange_all(self, session: Session, calls: list[routing.RunnerCall], answered: bool) -> list[Any]:
        """Each call's reply (or its failure), in order; runners are asked at once.

        A request for one runner is awaited in place: a task per request would cost a turn of the loop.
        """
        if len(calls) == 1:
            try:
                return [await self._exchange(session, calls[0], answered)]
            except asyncio.CancelledError:
                raise
            except Exception as error:
                return [error]
        return await asyncio.gather(*(self._exchange(session, call, answered) for call in calls), return_exceptions=True)

    async def _exchange(self, session: Session, call: routing.RunnerCall, expect_reply: bool) -> Any:
        """Send one runner request to its slot's runner and wait for the reply, resending after a reconnect."""
        link = self._link(session, call.slot)
        packed = encode(call.request)
        await link.take()
        try:
            timeout = self.settings.reply_timeout
            deadline = None if timeout is None else asyncio.get_running_loop().time() + timeout
            return await self._deliver(link, session, call, packed, expect_reply, deadline)
        finally:
            link.give()

    async def _deliver(self, link: RunnerLink, session: Session, call: routing.RunnerCall, packed: str,
                       expect_reply: bool, deadline: float | None) -> Any:
        """On a taken link: send to the slot's runner and wait for its reply until ``deadline``, resending after a reconnect."""
        try:
            async with asyncio.timeout_at(deadline):
                while True:
                    runner = await self._runner_of(link, session, call.slot)
                    future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
                    link.waiting = (future, call.request.get(C.RID_KEY))
                    try:
                        if await self.server.apply_faults(runner, RUNNER_REQUEST):
                            await self.server.send_relay(runner, packed)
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
            raise Undeliverable(self._no_reply_text(session, call.slot)) from None

    def _no_reply_text(self, session: Session, slot: int) -> str:
        return f"runner {slot} of session {session.session_id} gave no reply within {self.settings.reply_timeout} s"

    async def _runner_of(self, link: RunnerLink, session: Session, slot: int) -> Peer:
        def probe() -> Peer | None:
            p = link.peer
            return p if p is not None and not p.closed.is_set() else None

        try:
            return await self.server.wait_until(probe, self.settings.runner_grace)
        except TimeoutError:
            raise Undeliverable(
                f"runner {slot} of session {session.session_id} is not connected "
                f"(waited {self.settings.runner_grace} s)"
            ) from None


#: Packed size above which an unpaired worker's message cannot be a farewell (one kind, one id, one stamp).
_FAREWELL_MAX_PACKED = 4096


def _env_count(request: Mapping[str, Any]) -> int:
    """Environments one runner request steps: the entries of its action map."""
    actions = request.get(C.RUNNER_ACTIONS_KEY)
    return len(actions) if isinstance(actions, Mapping) else 1


def _is_farewell(peer: Peer, message: RelayMessage) -> bool:
    if peer.role != C.ROLE_WORKER_RELAY or not message.packed or len(message.packed) > _FAREWELL_MAX_PACKED:
        return False
    try:
        value = decode(message.packed)
    except PackError:
        return False
    return isinstance(value, Mapping) and value.get(C.RELAY_KIND_KEY) == C.KIND_FAREWELL


def _own_request(kind: str) -> dict[str, Any]:
    """A runner request the server sends on its own account."""
    return {C.RELAY_KIND_KEY: kind, C.RELAY_REF_KEY: C.SERVER_RELAY_REF}


def _active_runners(peer: Peer) -> int:
    value = peer.variables.get(C.ACTIVE_RUNNERS_KEY, 0)
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        return 0
