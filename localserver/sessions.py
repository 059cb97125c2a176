"""Training sessions: which simulators serve a trainer, which runner fills each slot, which worker key
addresses which slot; without I/O.

A session has ``num_runners`` slots, spread over one or more simulators: each simulator serves a share of
consecutive slots (``Share``), opens its runners under a runner reference of its own and numbers them from 0 (the
``index`` of ``open_runner``), so that its runner ``i`` fills the share's slot ``first + i``. A worker assigns runner
ids; each id is bound to one slot for the life of the session: an id that is the text of a free slot's index takes
that slot, any other id takes the lowest free slot. Reassigning an id (every worker reconnect does) finds the same
slot.
"""

from __future__ import annotations

import collections
import dataclasses
import secrets
from collections.abc import Callable, Collection, Iterable, Mapping
from typing import Any

from .constants import SESSION_REF_SEP
from .trainer_records import TrainerRecords

#: Ended session ids remembered, so a runner that opens late for one is told to stop rather than kept idle.
ENDED_REMEMBERED = 1024


@dataclasses.dataclass
class SessionSettings:
    """Time limits and modes of sessions and request routing; set them before clients dial."""

    #: Relay messages on a connection that belongs to no session go back on that connection (the echo
    #: that transport tests and the relay benchmark use); False answers a worker with a relay notice.
    echo_unpaired: bool = True
    #: Seconds to wait for simulators' ``invite_reply`` before choosing among them.
    invite_timeout: float = 5.0
    #: Seconds for the chosen simulators to open every runner of a new session before the trainer is refused. With
    #: ``join_wait`` and ``invite_timeout`` it stays below the client's wait for its answer (30 s): a simulator held
    #: after it answered the invitation is named in the answer, not left to the trainer's own time limit.
    runner_open_timeout: float = 15.0
    #: Seconds a runner slot may stay without a connection (the runner reconnects) before its request fails.
    runner_grace: float = 5.0
    #: Seconds after a worker's (or trainer's) connection drops before its runners are released
    #: (its sessions ended): workers and nodes reconnect.
    release_grace: float = 5.0
    #: Seconds a runner may take to answer one request that names no finite time limit of its own before the worker
    #: gets a relay notice: the one bound of a worker that waits without limit. A request that names one
    #: (``request_timeout``, its worker's limit of one send) is waited for that long and ``reply_grace`` more: the
    #: worker's own time-out, which names its limit, always comes first, and a slow call within a raised limit is
    #: served.
    reply_timeout: float = 60.0
    reply_grace: float = 5.0
    #: Seconds a farewell that ended sessions (``end_sessions``, a farewell naming a worker) waits for their
    #: runners to be reported free before it is answered: the trainer's next request then finds them free.
    #: Kept below the client's bound of that wait (5 s), so that a slow simulator delays the answer, never loses it.
    free_timeout: float = 3.0
    #: Seconds a session request waits for runners still being freed (sessions ended whose simulator has not yet
    #: reported their runners gone, or sessions of a trainer that has left) when only they stand in its way.
    free_wait: float = 10.0
    #: Seconds a session request waits for a simulator to join when the account has none: right after a server
    #: restart a trainer's request races the simulators' own rejoin (they reconnect within a few seconds). Kept
    #: well below the client's wait for its answer (30 s), which still covers the invitation and the runners'
    #: opening after it.
    join_wait: float = 5.0
    #: Environment steps each trainer may have routed (its credit), and the seconds between ``heartbeat``
    #: frames that tell it how many are left (``count``) of that credit (``total``), sent when the count
    #: moved. Either None sends no heartbeats. The credit is shown, not enforced.
    step_budget: int | None = None
    heartbeat_interval: float | None = None
    #: Whether trainers and simulators get a ``service_log`` line when a session opens or ends.
    session_lines: bool = False
    #: Whether a runner relay naming a session this server does not hold (ended, or placed before a restart) is sent
    #: ``end``; tests that hand a simulator a session of their own turn it off to keep its runners serving.
    end_stray_runners: bool = True


def runners_text(count: int) -> str:
    return f"{count} env runner{'' if count == 1 else 's'}"


@dataclasses.dataclass
class SimulatorOffer:
    """What the server knows about one simulator when it places a session."""

    simulator_id: str
    runner_limit: int
    #: Runners the simulator last said it serves (``invite_reply`` or ``var_update``).
    reported_active: int


@dataclasses.dataclass
class Share:
    """The runners of a session one simulator serves: the session's slots ``first`` .. ``first + count - 1``."""

    simulator_id: str
    first: int
    count: int
    #: The reference this simulator's runners name in ``open_runner``: the session id and a random part that only
    #: this simulator is told. The session id alone is known to the trainer (and to anyone it shows it to), so a
    #: runner connection naming it could take a slot and answer for the runner; another simulator of the session
    #: knows only its own reference, so its runners fill only its own share.
    runner_ref: str = ""

    def __post_init__(self) -> None:
        if not self.runner_ref:
            raise ValueError("a share is made with its runner reference")


@dataclasses.dataclass
class Session:
    session_id: str
    account: int
    trainer_id: str
    #: The trainer configuration's worker id (None when it has none); no other configuration entry is kept.
    worker_id: Any
    #: Simulator id → the runners it serves, in slot order (a simulator id alone: it serves them all).
    placed: Mapping[str, int] | str
    num_runners: int
    #: Runner key → slot index.
    bindings: dict[str, int] = dataclasses.field(default_factory=dict)
    #: Slots whose runner has opened at least once.
    opened: set[int] = dataclasses.field(default_factory=set)
    #: Each simulator's share, in slot order, with the runner reference only that simulator is told.
    shares: list[Share] = dataclasses.field(default_factory=list)
    #: The reference the trainer's workers name in ``assign_runner``: the session id and a random part that only
    #: the trainer's own control connection is told (in its ``session`` answer). A trainer's id is no secret (its
    #: console shows it), so a worker naming it, or the session id, must not be drawn into the session.
    worker_ref: str = ""
    #: Workers the trainer counts for the session (from its ``var_update`` after the answer); None until then.
    workers: int | None = None

    def __post_init__(self) -> None:
        placed = {self.placed: self.num_runners} if isinstance(self.placed, str) else dict(self.placed)
        if sum(placed.values()) != self.num_runners or any(n <= 0 for n in placed.values()):
            raise ValueError(f"a session of {self.num_runners} runners placed as {placed}")
        self.placed = placed
        if not self.shares:
            first = 0
            for simulator_id, count in placed.items():
                ref = f"{self.session_id}{SESSION_REF_SEP}{secrets.token_hex(16)}"
                self.shares.append(Share(simulator_id, first, count, ref))
                first += count
        if not self.worker_ref:
            self.worker_ref = f"{self.session_id}{SESSION_REF_SEP}{secrets.token_hex(16)}"

    @property
    def simulator_ids(self) -> list[str]:
        return [share.simulator_id for share in self.shares]

    def runners_on(self, simulator_id: str) -> int:
        """The runners of this session that a simulator serves (0 when it serves none)."""
        return sum(share.count for share in self.shares if share.simulator_id == simulator_id)

    def share_of(self, slot: int) -> Share | None:
        """The share a slot belongs to (None for a slot outside the session)."""
        return next((share for share in self.shares if share.first <= slot < share.first + share.count), None)

    def opened_of(self, share: Share) -> int:
        """How many of a share's runners have opened."""
        return sum(1 for slot in self.opened if share.first <= slot < share.first + share.count)

    @property
    def complete(self) -> bool:
        return len(self.opened) == self.num_runners

    def open_slot(self, runner_ref: Any, simulator_id: Any, index: Any) -> int | None:
        """The slot an ``open_runner`` fills, or None when it names another simulator or no slot of the share its
        runner reference names."""
        share = next((s for s in self.shares if s.runner_ref == runner_ref), None)
        if share is None or str(simulator_id) != share.simulator_id:
            return None
        try:
            local = int(index)
        except (TypeError, ValueError):
            return None
        if not 0 <= local < share.count or isinstance(index, bool):
            return None
        slot = share.first + local
        self.opened.add(slot)
        return slot

    def bind(self, key: str) -> int | None:
        """The slot of a runner key, binding it on first use; None when every slot is bound to another key."""
        if key in self.bindings:
            return self.bindings[key]
        taken = set(self.bindings.values())
        try:
            wanted = int(key)
        except ValueError:
            wanted = -1
        if 0 <= wanted < self.num_runners and wanted not in taken:
            slot = wanted
        else:
            free = [s for s in range(self.num_runners) if s not in taken]
            if not free:
                return None
            slot = free[0]
        self.bindings[key] = slot
        return slot


@dataclasses.dataclass(eq=False)
class SessionRequest:
    """A trainer's ``open_session`` being served (inviting, waiting for runners): its trainer's farewell
    withdraws it, so no session is granted after the trainer said it has ended them all."""

    account: int | None
    trainer_id: str
    withdrawn: bool = False


class Sessions:
    """Live sessions by id, and the placement of new ones."""

    def __init__(self) -> None:
        self.live: dict[str, Session] = {}
        #: Live sessions by the references their runners name (each share's ``runner_ref``) and the one their
        #: workers name (``Session.worker_ref``).
        self._by_ref: dict[str, Session] = {}
        self._by_worker_ref: dict[str, Session] = {}
        #: Runner references of sessions that have ended (each share's).
        self._ended: collections.deque[str] = collections.deque(maxlen=ENDED_REMEMBERED)
        #: Why sessions failed (a share lost), by session id, the oldest forgotten first: a worker request that
        #: arrives after the failure is told the cause, not only that the session has ended.
        self._causes: collections.OrderedDict[str, str] = collections.OrderedDict()
        #: Session requests being served.
        self.requests: set[SessionRequest] = set()
        #: The trainer ids granted here and their secrets, while their trainers may come back.
        self.trainers = TrainerRecords()

    def add(self, session: Session) -> None:
        self.live[session.session_id] = session
        for share in session.shares:
            self._by_ref[share.runner_ref] = session
        self._by_worker_ref[session.worker_ref] = session

    def end(self, session_id: str, cause: str | None = None) -> Session | None:
        """End a live session (None when it is not live); ``cause``: why it failed, when it did."""
        session = self.live.pop(session_id, None)
        if session is not None:
            for share in session.shares:
                self._by_ref.pop(share.runner_ref, None)
                self._ended.append(share.runner_ref)
            self._by_worker_ref.pop(session.worker_ref, None)
            if cause:
                self._causes[session_id] = cause
                while len(self._causes) > ENDED_REMEMBERED:
                    self._causes.popitem(last=False)
        return session

    def ended_text(self, session_id: str) -> str:
        """What a request of an ended session is told: that it has ended, and why when it failed."""
        cause = self._causes.get(session_id)
        return f"session {session_id} has ended" + (f": {cause}" if cause else "")

    def withdraw(self, account: int | None, trainer_id: str) -> int:
        """Withdraw the trainer's session requests being served; how many there were."""
        withdrawn = [r for r in self.requests if r.account == account and r.trainer_id == trainer_id]
        for request in withdrawn:
            request.withdrawn = True
        return len(withdrawn)

    def ended(self, runner_ref: Any) -> bool:
        return runner_ref in self._ended

    def get(self, session_id: Any) -> Session | None:
        return self.live.get(session_id) if isinstance(session_id, str) else None

    def by_runner_ref(self, runner_ref: Any) -> Session | None:
        return self._by_ref.get(runner_ref) if isinstance(runner_ref, str) else None

    def of_trainer(self, account: int, trainer_id: str) -> list[Session]:
        return [s for s in self.live.values() if s.account == account and s.trainer_id == trainer_id]

    def for_worker(self, account: int | None, worker_ref: Any) -> Session | None:
        """The live session of the account whose worker reference a worker names (``assign_runner``'s
        ``session_ref``), None for any other value: a worker id, a trainer id or a session id binds to nothing."""
        session = self._by_worker_ref.get(worker_ref) if isinstance(worker_ref, str) else None
        return session if session is not None and session.account == account else None

    def runners_on(self, simulator_id: str, staying: Callable[[Session], bool] | None = None) -> int:
        """Runners of the live sessions placed on a simulator (only of those ``staying`` keeps, when given)."""
        return sum(s.runners_on(simulator_id) for s in self.live.values() if staying is None or staying(s))

    def held_on(self, offer: SimulatorOffer, freed: int = 0, staying: Callable[[Session], bool] | None = None) -> int:
        """A simulator's runners counted as held: the larger of what it reported and what this server placed on it
        (reports lag behind sessions just placed, and a simulator may serve runners this server does not know of).

        ``freed``: runners it still reports that are on their way out, taken off its report; ``staying``: only the
        placed sessions it keeps count (the others are on their way out too). Every count of free runners goes
        through here, so that a request's placement, its refusal and its wait for runners being freed agree.
        """
        return max(offer.reported_active - freed, self.runners_on(offer.simulator_id, staying))

    def free_on(self, offer: SimulatorOffer, freed: int = 0, staying: Callable[[Session], bool] | None = None) -> int:
        """A simulator's free runners: its limit less what ``held_on`` counts held (never below 0)."""
        return max(offer.runner_limit - self.held_on(offer, freed, staying), 0)

    def choose(
        self, num_runners: int, offers: Iterable[SimulatorOffer], passed_over: Collection[str] = ()
    ) -> dict[str, int] | None:
        """Where ``num_runners`` runners go: simulator id → its share, in the order the simulators were first
        chosen; None when the simulators' free runners together fall short.

        Each runner goes where the most are free (the first such simulator of ``offers`` on a tie): one simulator
        with room takes them all while it has more free than any other, and runners of one session spread over
        simulator processes, which step side by side (a simulator steps its runners one after another).
        The ``passed_over`` simulators (their last share did not open) take runners only when the others together
        have too few free.
        """
        offers = list(offers)
        if passed_over:
            preferred = self.choose(num_runners, [o for o in offers if o.simulator_id not in passed_over])
            if preferred is not None:
                return preferred
        free = {offer.simulator_id: self.free_on(offer) for offer in offers}
        if sum(free.values()) < num_runners:
            return None
        placed: dict[str, int] = {}
        for _ in range(num_runners):
            chosen = max(free, key=free.__getitem__)
            free[chosen] -= 1
            placed[chosen] = placed.get(chosen, 0) + 1
        return placed
