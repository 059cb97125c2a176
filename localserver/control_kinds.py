"""Control frames the server acts on itself: the promotions (``join_trainer``, ``join_simulator``,
``open_runner``, ``assign_runner``) and ``var_update``; sessions are the pairing's.

The hazard: a promotion served on a connection of another role (one that opened a runner would answer for
it, one that assigned a runner could step it): ``open_runner`` is served on runner relays only and
``assign_runner`` on worker relays only.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any, Protocol

from . import constants as C
from .frames import Received, printable
from .pairing import Pairing
from .peer import Peer
from .registry import Registry

logger = logging.getLogger("localserver")


class ControlHost(Protocol):
    """What the control kinds use of the server: its registry, its pairing, ``send`` (through the fault switches),
    and ``changed`` (wakes what tests wait for)."""

    registry: Registry
    pairing: Pairing

    def changed(self) -> None: ...

    async def send(self, peer: Peer, kind: str, data: Any = None) -> bool: ...


class ControlKinds:
    """Answers the promotions and records shared variables."""

    def __init__(self, host: ControlHost) -> None:
        self.host = host

    # -- control kinds -------------------------------------------------------------

    async def _promoted(self, peer: Peer, kind: str, reply: dict[str, Any], identity: Any) -> None:
        peer.promotions.append(kind)
        peer.identity = identity
        self.host.changed()
        await self.host.send(peer, kind, reply)

    async def on_join_trainer(self, peer: Peer, frame: Received) -> None:
        reply = self.host.pairing.join_trainer(peer, frame)
        if C.PROMOTION_DETAIL_KEY in reply:
            await self.host.send(peer, C.KIND_JOIN_TRAINER, reply)  # refused: the connection joins as no trainer
            return
        await self._promoted(peer, C.KIND_JOIN_TRAINER, reply, reply[C.GRANT_TRAINER_ID])

    async def on_join_simulator(self, peer: Peer, frame: Received) -> None:
        reply = self.host.registry.join_simulator(
            frame.get(C.GRANT_SIMULATOR_ID), frame.get(C.GRANT_RUNNER_LIMIT), peer.account
        )
        if reply is None:
            detail = "join_simulator under a simulator id another account's simulator holds"
            logger.warning("! #%d %s: %s", peer.number, detail, printable(frame.get(C.GRANT_SIMULATOR_ID), 80))
            await self.host.send(peer, C.KIND_JOIN_SIMULATOR, {C.PROMOTION_DETAIL_KEY: detail})
            return
        await self._promoted(peer, C.KIND_JOIN_SIMULATOR, reply, reply[C.GRANT_SIMULATOR_ID])

    async def _refused_role(self, peer: Peer, kind: str, role: str) -> bool:
        """Whether ``kind`` is refused on this connection because its dial role is not ``role``; the refusal
        (``detail`` alone, nothing granted) is sent."""
        if peer.role == role:
            return False
        logger.warning("! #%d %s refused: role %s is not %s", peer.number, kind, printable(peer.role), role)
        await self.host.send(peer, kind, {C.PROMOTION_DETAIL_KEY: f"{kind} is served on {role} connections only"})
        return True

    async def on_open_runner(self, peer: Peer, frame: Received) -> None:
        # Only runner relays serve as runners: another connection that filled a slot would answer for it.
        if await self._refused_role(peer, C.KIND_OPEN_RUNNER, C.ROLE_RUNNER_RELAY):
            return
        reply = self.host.registry.open_runner(
            frame.get(C.OPEN_RUNNER_SIMULATOR_ID_KEY),
            frame.get(C.OPEN_RUNNER_SESSION_REF_KEY),
            frame.get(C.OPEN_RUNNER_INDEX_KEY),
        )
        await self._promoted(peer, C.KIND_OPEN_RUNNER, reply, reply[C.GRANT_RUNNER_ID])
        await self.host.pairing.runner_opened(peer, frame)

    async def on_assign_runner(self, peer: Peer, frame: Received) -> None:
        # Only worker relays act as workers: a node or runner connection that assigned a runner could step it.
        if await self._refused_role(peer, C.KIND_ASSIGN_RUNNER, C.ROLE_WORKER_RELAY):
            return
        # Idempotent: a worker re-assigns the same runner after every reconnect and sometimes twice in a row.
        runner_id = frame.get(C.ASSIGN_RUNNER_ID_KEY)
        if runner_id not in peer.assigned:
            peer.assigned.append(runner_id)
        self.host.pairing.bind_worker(peer, frame)
        await self._promoted(
            peer, C.KIND_ASSIGN_RUNNER, {C.ASSIGN_GRANT_KEY: runner_id}, frame.get(C.ASSIGN_WORKER_ID_KEY)
        )

    async def on_var_update(self, peer: Peer, frame: Received) -> None:
        data = frame.data
        update = data.get(C.VAR_UPDATE_KEY) if isinstance(data, Mapping) else None
        if isinstance(update, Mapping):
            self.host.pairing.totals_reported(peer, update)
            peer.variables.update(update)
            self.host.changed()
