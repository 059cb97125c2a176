"""Who is connected as what: identities and limits the server grants, without I/O.

Pairing of worker relays with runner relays and session bookkeeping build on these records.
"""

from __future__ import annotations

import dataclasses
import itertools
import secrets
from typing import Any

from .constants import (
    GRANT_ENV_RUNNER_LIMIT,
    GRANT_LINK_ID,
    GRANT_RUNNER_ID,
    GRANT_RUNNER_LIMIT,
    GRANT_SIMULATOR_ID,
    GRANT_TRAINER_ID,
    GRANT_WORKER_LIMIT,
    LINK_ID_PREFIX,
    RUNNER_ID_PREFIX,
    SESSION_ID_PREFIX,
    SIMULATOR_ID_PREFIX,
    TRAINER_ID_PREFIX,
    TRAINER_ID_RANDOM_BYTES,
)


@dataclasses.dataclass
class Grants:
    """Limits the server grants; the defaults suit tests and the demo."""

    #: ``accept`` grants for the trainer role.
    max_workers: int = 4
    max_env_runners: int = 4
    #: ``join_trainer`` reply.
    worker_limit: int = 4
    env_runner_limit: int = 4
    #: ``join_simulator`` reply when the simulator asks for no particular count.
    runner_limit: int = 4


@dataclasses.dataclass
class RunnerRecord:
    runner_id: str
    link_id: str
    simulator_id: Any
    session_ref: Any
    index: Any


class Registry:
    """Identities handed out by this server. Reconnecting nodes are re-admitted under the id they send."""

    def __init__(self, grants: Grants | None = None) -> None:
        self.grants = grants or Grants()
        self.simulators: dict[str, dict[str, Any]] = {}
        self._simulator_accounts: dict[str, Any] = {}
        self.runners: dict[str, RunnerRecord] = {}
        self._serial = itertools.count(1)

    def new_id(self, prefix: str, random_bytes: int = 3) -> str:
        """``<prefix>-<serial><random hex>``: unique per server, short enough to show in full."""
        return f"{prefix}-{next(self._serial):02d}{secrets.token_hex(random_bytes)}"

    def join_trainer(self, trainer_id: Any) -> dict[str, Any]:
        """The grant of a trainer join. Nothing is kept here: a trainer's record is the pairing's (its secret),
        and it ends with the trainer."""
        # A trainer id names the sessions it opens: random enough that no peer of the account guesses one.
        trainer_id = str(trainer_id) if trainer_id else self.new_id(TRAINER_ID_PREFIX, TRAINER_ID_RANDOM_BYTES)
        return {
            GRANT_TRAINER_ID: trainer_id,
            GRANT_WORKER_LIMIT: self.grants.worker_limit,
            GRANT_ENV_RUNNER_LIMIT: self.grants.env_runner_limit,
        }

    def join_simulator(self, simulator_id: Any, runner_limit: Any, account: Any = None) -> dict[str, Any] | None:
        """The grant; None for an id another account's simulator holds. A simulator rejoins under its own id, but
        the record under an id (the runner count its account's sessions are placed by) is its account's alone."""
        simulator_id = str(simulator_id) if simulator_id else self.new_id(SIMULATOR_ID_PREFIX)
        if self._simulator_accounts.setdefault(simulator_id, account) != account:
            return None
        limit = runner_limit if isinstance(runner_limit, int) and runner_limit > 0 else self.grants.runner_limit
        reply = {GRANT_SIMULATOR_ID: simulator_id, GRANT_RUNNER_LIMIT: limit}
        self.simulators[simulator_id] = reply
        return reply

    def open_runner(self, simulator_id: Any, session_ref: Any, index: Any) -> dict[str, Any]:
        """A fresh link and runner id on every call: a reconnecting runner gets new ones."""
        record = RunnerRecord(
            self.new_id(RUNNER_ID_PREFIX), self.new_id(LINK_ID_PREFIX), simulator_id, session_ref, index
        )
        self.runners[record.runner_id] = record
        return {GRANT_LINK_ID: record.link_id, GRANT_RUNNER_ID: record.runner_id}

    def new_session_id(self) -> str:
        return self.new_id(SESSION_ID_PREFIX)
