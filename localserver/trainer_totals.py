"""What a trainer is told its sessions hold: the env runners and workers of its live sessions.

The hazard: a trainer's own totals only grow (it adds each session it opens), so after a session ends its line
for the next one ("Training session … open: env runners in use N") would count runners long given back. When a
session ends, the trainer is sent ``variables`` setting both totals to what its live sessions hold. Part of
``Pairing`` (see pairing.py).

A part of ``Pairing`` (see pairing.py); of the pairing's state it reads and writes ``sessions``; it uses none of the
others.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from websockets.exceptions import ConnectionClosed

from . import constants as C
from .pairing_state import PairingState
from .peer import Peer


class TrainerTotals:
    """Learns each session's worker count from the trainer's totals, and sets the totals when a session ends."""

    def __init__(self, state: PairingState) -> None:
        self.state = state

    def totals_reported(self, peer: Peer, update: Mapping[str, Any]) -> None:
        """A trainer's ``var_update``, before it is merged: the growth of its worker total is the worker count of
        its newest session (the trainer sends its totals right after each session's answer)."""
        if C.KIND_JOIN_TRAINER not in peer.promotions or peer.identity is None:
            return
        new, old = update.get(C.VAR_WORKER_TOTAL), peer.variables.get(C.VAR_WORKER_TOTAL, 0)
        if not (_count(new) and _count(old)):
            return
        sessions = self.state.sessions.of_trainer(peer.account, str(peer.identity))  # type: ignore[arg-type]
        unknown = [s for s in sessions if s.workers is None]
        if unknown:
            unknown[-1].workers = max(new - old, 0)

    async def tell_in_use(self, account: int | None, trainer_id: str) -> None:
        """Set the trainer's totals to what its live sessions hold (a session of unknown worker count counts as
        many workers as env runners, the most it can have)."""
        live = self.state.sessions.of_trainer(account, trainer_id)  # type: ignore[arg-type]
        totals = {
            C.VAR_ENV_RUNNER_TOTAL: sum(s.num_runners for s in live),
            C.VAR_WORKER_TOTAL: sum(s.num_runners if s.workers is None else s.workers for s in live),
        }
        for peer in list(self.state.server.peers):
            if (
                peer.account == account
                and C.KIND_JOIN_TRAINER in peer.promotions
                and str(peer.identity) == trainer_id
                and not peer.closed.is_set()
            ):
                peer.variables.update(totals)
                try:
                    await self.state.server.send(peer, C.KIND_VARIABLES, totals)
                except ConnectionClosed:
                    pass


def _count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)
