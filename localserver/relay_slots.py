"""Relay connections paired: a runner relay fills the session slot it opened, a worker relay binds the runner
ids it assigns, and each is let go when its connection leaves.

The hazards: a connection that took a slot or a runner id of another trainer's session would answer or step it (only
the references the right peer alone was told pair anything), and a runner released while its worker reconnects (the
release waits ``release_grace``). A part of ``Pairing`` (see pairing.py); of the pairing's state it reads and writes
``sessions``; what it uses of the others is ``SlotsNeeds``.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Coroutine
from typing import Any, Protocol

from . import constants as C
from . import routing
from .frames import Received, printable
from .packing import encode
from .pairing_state import PairingState
from .peer import Peer, RunnerLink
from .routed import RunnerDropped
from .routing import RunnerCall
from .sessions import Session

logger = logging.getLogger("localserver")


class SlotsNeeds(Protocol):
    """What relay slots use of the pairing's other parts (bound by ``Pairing``): ``ask_runner`` (routed.py),
    ``fail_link`` (immediate.py), ``link_of`` (routed.py), ``spawn`` (pairing.py), ``trainer_left``
    (trainer_joins.py)."""

    async def ask_runner(self, session: Session, call: RunnerCall, expect_reply: bool) -> Any: ...
    def fail_link(self, link: RunnerLink, error: Exception) -> None: ...
    def link_of(self, session: Session, slot: int) -> RunnerLink: ...
    def spawn(self, coro: Coroutine[Any, Any, Any], what: str) -> None: ...
    def trainer_left(self, peer: Peer) -> None: ...


class RelaySlots:
    """Pairs runner and worker relay connections with session slots, and lets them go."""

    def __init__(self, state: PairingState, pairing: SlotsNeeds) -> None:
        self.state, self.pairing = state, pairing

    # -- promotions of relay connections -------------------------------------------

    async def runner_opened(self, peer: Peer, frame: Received) -> None:
        """After ``open_runner`` was answered: fill the session slot it names (a reconnect replaces the old connection).

        Only a runner relay of a simulator the session was placed on fills a slot, of that simulator's share: it
        names the session by the runner reference only that simulator was sent, and that simulator's id. Anything else is refused (the
        connection stays unpaired): a runner connection that took a slot would answer the trainer's requests.
        """
        session_ref = frame.get(C.OPEN_RUNNER_SESSION_REF_KEY)
        session = self.state.sessions.by_runner_ref(session_ref)
        if session is None or session.account != peer.account:
            if self.state.sessions.ended(session_ref):
                # Opened too late for a session that was given up: tell it to stop rather than leave it idle.
                await self.state.server.send_relay(peer, encode(routing.own_request(C.KIND_END)))
            elif self.state.sessions.get(session_ref) is not None:
                logger.warning(
                    "! #%d open_runner refused: session %s named by its id, not its runner reference",
                    peer.number,
                    session_ref,
                )
            return
        slot = session.open_slot(
            session_ref, frame.get(C.OPEN_RUNNER_SIMULATOR_ID_KEY), frame.get(C.OPEN_RUNNER_INDEX_KEY)
        )
        if slot is None:
            logger.warning(
                "! #%d open_runner names no slot of session %s on its simulator", peer.number, session.session_id
            )
            return
        link = self.pairing.link_of(session, slot)
        if link.peer is not None and link.peer is not peer:
            link.peer.link = None
            self.pairing.fail_link(link, RunnerDropped())  # the old connection will not answer; resend on the new one
        link.peer = peer
        peer.link = link
        self.state.server.changed()

    def bind_worker(self, peer: Peer, frame: Received) -> None:
        """On ``assign_runner`` from a worker relay: bind the runner id to a slot of the session it names.

        The session is the one whose worker reference the frame names (``session_ref``), which only the trainer's
        own control connection was told: a worker id, a trainer id or a session id binds to nothing, so nobody
        steps another trainer's environments by naming it. A connection stays with the session it was first
        bound to while that lives, so it never addresses two sessions' runners.
        """
        named = self.state.sessions.for_worker(peer.account, frame.get(C.ASSIGN_SESSION_REF_KEY))
        live = peer.session is not None and peer.session.session_id in self.state.sessions.live
        session = peer.session if live else None
        if session is not None and named is not session:
            logger.warning(
                "! #%d runner not assigned: it names another session than session %s of this connection",
                peer.number,
                session.session_id,
            )
            return
        if named is None:
            logger.warning(
                "! #%d runner %s not assigned: the frame names no live session of the account by its worker reference",
                peer.number,
                printable(frame.get(C.ASSIGN_RUNNER_ID_KEY), 40),
            )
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
            self.pairing.fail_link(link, RunnerDropped())
        peer.link = None
        if peer.session is not None and peer.keys:
            self.pairing.spawn(
                self._release_later(peer.session, set(peer.keys)), f"release of #{peer.number}'s runners"
            )
        if C.KIND_JOIN_TRAINER in peer.promotions and peer.identity is not None:
            self.pairing.trainer_left(peer)

    async def _release_later(self, session: Session, keys: set[str]) -> None:
        await asyncio.sleep(self.state.settings.release_grace)  # a worker reconnects and reassigns its runners
        for key in keys:
            self.release(session, key)

    def release(self, session: Session, key: str) -> None:
        """Free a runner no open worker connection holds any more: its environments are cleared."""
        if session.session_id not in self.state.sessions.live or key not in session.bindings:
            return
        for p in self.state.server.peers:
            if p.session is session and key in p.keys and not p.closed.is_set():
                return
        call = routing.RunnerCall(session.bindings[key], routing.own_request(C.KIND_CLEAR))
        self.pairing.spawn(self.pairing.ask_runner(session, call, expect_reply=True), f"release of runner {key}")
