"""The pairing's state, declared once: what its parts (trainer_joins.py, trainer_totals.py, placement.py,
session_end.py, relay_slots.py, relay_dispatch.py, routed.py, immediate.py) share, each part given this one record.

The hazard it answers: state set up in one place and read under other names in eight others, with nothing saying
which part keeps what. A part's file says in its docstring which entries it reads and writes.
"""

from __future__ import annotations

import dataclasses
import logging
from typing import Any

from .packing import DEFAULT_MAX_UNPACKED
from .peer import RunnerLink, ServerSide
from .sessions import Sessions, SessionSettings
from .throttle import ThrottledWarning

logger = logging.getLogger("localserver")


@dataclasses.dataclass(eq=False)
class PairingState:
    """Sessions, runner links and the counts the pairing keeps, with the server and the settings it serves under."""

    #: What the pairing uses of the server (its connections, registry, fault switches and senders).
    server: ServerSide
    #: Time limits and modes of sessions and routing.
    settings: SessionSettings
    #: Largest unpacked size of a relay message the server reads.
    max_unpacked: int = DEFAULT_MAX_UNPACKED
    #: Live sessions, session requests being served, and the trainer records.
    sessions: Sessions = dataclasses.field(default_factory=Sessions)
    #: Runner slots by (session id, slot index): each slot's current runner connection and its one request.
    links: dict[tuple[str, int], RunnerLink] = dataclasses.field(default_factory=dict)
    #: Invitations being answered: (invitation reference, simulator ids that answered).
    rounds: list[tuple[Any, set[str]]] = dataclasses.field(default_factory=list)
    #: Per simulator, runners of sessions ended here that it may still report (see placement.py's ``being_freed``).
    ending: dict[str, int] = dataclasses.field(default_factory=dict)
    #: Environment steps routed per trainer (account, trainer id), and the figure its last heartbeat told.
    steps: dict[tuple[Any, str], int] = dataclasses.field(default_factory=dict)
    beaten: dict[tuple[Any, str], int] = dataclasses.field(default_factory=dict)
    #: Refused trainer joins, logged at a bounded rate.
    join_refusals: ThrottledWarning = dataclasses.field(default_factory=lambda: ThrottledWarning(logger))

    def trainer_gone(self, account: int | None, trainer_id: str) -> None:
        """A trainer gone for good (its farewell, or the end of its grace): nothing of it is kept, neither its
        record (its id and secret join no more) nor its step counts."""
        self.sessions.trainers.forget(trainer_id)
        self.steps.pop((account, trainer_id), None)
        self.beaten.pop((account, trainer_id), None)
