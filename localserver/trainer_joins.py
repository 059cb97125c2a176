"""Trainers joining: the ``join_trainer`` answer, an id granted again only with the secret its first join was given.

The hazards: a trainer id is shown on the trainer's console, so whoever knows it must not take it over, nor learn
from the answers which ids are live; and a trainer that has gone must leave nothing behind (its record ends at its
farewell, or ``release_grace`` after its control connection has gone). A part of ``Pairing`` (see pairing.py); of
the pairing's state it reads and writes ``sessions`` (its trainer records), ``join_refusals``; what it uses of the
others is ``JoinsNeeds``.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Coroutine
from typing import Any, Protocol

from websockets.protocol import State

from . import constants as C
from .frames import Received, printable
from .pairing_state import PairingState
from .peer import Peer
from .sessions import Session

logger = logging.getLogger("localserver")


class JoinsNeeds(Protocol):
    """What trainer joins use of the pairing's other parts (bound by ``Pairing``): ``end_session`` (session_end.py),
    ``spawn`` (pairing.py)."""

    async def end_session(self, session: Session) -> None: ...
    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None: ...


class TrainerJoins:
    """Grants trainer ids and refuses a join that could take over another's."""

    def __init__(self, state: PairingState, pairing: JoinsNeeds) -> None:
        self.state, self.pairing = state, pairing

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
        trainers = self.state.sessions.trainers
        if not named:
            reply = dict(self.state.server.registry.join_trainer(None))  # the registry keeps its record, not the secret
            reply[C.TRAINER_SECRET_KEY] = trainers.issue(peer.account, reply[C.GRANT_TRAINER_ID])
            return reply
        trainer_id = str(named)
        if not trainers.check(peer.account, trainer_id, frame.get(C.TRAINER_SECRET_KEY)):
            return self._join_refusal(
                peer,
                f"join_trainer under a trainer id needs the {C.TRAINER_SECRET_KEY} that trainer's first join was given",
                trainer_id,
            )
        holder = self._trainer_connection(peer.account, trainer_id, peer)
        if holder is not None:
            logger.info(
                "= #%d dropped: trainer %s rejoined with its secret on #%d",
                holder.number,
                printable(trainer_id, 80),
                peer.number,
            )
            holder.ws.abort()
        trainers.returned(trainer_id)
        return dict(self.state.server.registry.join_trainer(trainer_id))

    def _join_refusal(self, peer: Peer, detail: str, named: Any = None) -> dict[str, Any]:
        # Throttled: a client may repeat a refused join as fast as it can.
        self.state.join_refusals.warning(
            f"! #{peer.number} join_trainer refused"
            f"{'' if named is None else f' under {printable(named, 80)}'}: {detail}"
        )
        return {C.PROMOTION_DETAIL_KEY: detail}

    def trainer_left(self, peer: Peer) -> None:
        """A trainer's control connection has gone: after ``release_grace`` without a rejoin, its sessions end and
        its record is forgotten (its id and secret join no more)."""
        trainer_id = str(peer.identity)
        if self._trainer_connection(peer.account, trainer_id, peer) is not None:
            return  # its node rejoined on another connection, which holds the id now
        mark = self.state.sessions.trainers.departed(trainer_id)
        self.pairing.spawn(self._trainer_gone_later(peer.account, trainer_id, mark), f"end of trainer {trainer_id}")

    async def _trainer_gone_later(self, account: int | None, trainer_id: str, mark: int) -> None:
        await asyncio.sleep(self.state.settings.release_grace)  # a trainer node reconnects and rejoins under its id
        for p in self.state.server.peers:
            rejoined = C.KIND_JOIN_TRAINER in p.promotions and str(p.identity) == trainer_id
            if rejoined and p.account == account and not p.closed.is_set():
                return
        if self.state.sessions.trainers.gone_for_good(trainer_id, mark):
            self.state.trainer_gone(account, trainer_id)
        for session in self.state.sessions.of_trainer(account, trainer_id):  # type: ignore[arg-type]
            await self.pairing.end_session(session)

    def _trainer_connection(self, account: int | None, trainer_id: str, other_than: Peer) -> Peer | None:
        """The open connection of the account, other than ``other_than``, that joined as this trainer."""
        for p in self.state.server.peers:
            if (
                p is not other_than
                and p.account == account
                and C.KIND_JOIN_TRAINER in p.promotions
                and str(p.identity) == trainer_id
                and not p.closed.is_set()
                and p.ws.state is State.OPEN
            ):
                return p
        return None
