"""Fault switches: what the local server does wrong, by name, so client failure paths meet a real socket."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Collection

#: A count that never runs out (``faults.redirect = FOREVER``).
FOREVER = math.inf

#: Reply kind of the echo on relay connections, for the per-kind switches.
RELAY = "relay"

#: Fault-switch kinds of the routed relay: a runner request about to go to a runner (``cut`` drops the
#: runner's connection, ``omit`` loses the request), and a joined reply about to go to a worker
#: (``delay``/``omit`` hold back or lose it, ``cut`` drops the worker's connection).
RUNNER_REQUEST = "runner_request"
RUNNER_REPLY = "runner_reply"

#: Ready-made bad frames for ``Faults.inject`` and ``Peer.send_raw``.
MALFORMED_FRAME = "{this is not json"
NON_OBJECT_FRAME = "[1, 2, 3]"


def oversize_frame(size: int = 2**20 + 1) -> str:
    """A text frame larger than a client's default ``max_size`` (1 MiB); the client closes with 1009."""
    return "x" * size


@dataclasses.dataclass
class Faults:
    """Switches read by the server at the moment each decision is made; set them before the client dials.

    Counts are numbers of occurrences still to come; each use takes one, ``FOREVER`` never runs out.
    Per-kind switches are keyed by the kind of the reply the server is about to send: ``accept``,
    ``redirect``, ``reject``, a promotion kind (``join_trainer``, ``join_simulator``, ``open_runner``,
    ``assign_runner``), ``RELAY`` for a relay echo, or any kind the server pushes.
    """

    #: Roles the switches apply to (dial role header); None means every connection.
    roles: Collection[str] | None = None

    #: Opening handshakes to refuse with ``refuse_status``.
    refuse_upgrades: float = 0
    refuse_status: int = 503
    #: First replies to send as ``reject`` (with ``reject_detail``; None sends no ``detail`` entry).
    reject: float = 0
    reject_detail: str | None = "rejected by a fault switch"
    #: First replies to send as ``redirect`` to ``redirect_url`` (None: the server's own url).
    redirect: float = 0
    redirect_url: str | None = None

    #: Seconds to wait before every reply of the kind.
    delay: dict[str, float] = dataclasses.field(default_factory=dict)
    #: Replies of the kind never sent.
    omit: dict[str, float] = dataclasses.field(default_factory=dict)
    #: Keys dropped from the ``data`` of every reply of the kind.
    omit_keys: dict[str, Collection[str]] = dataclasses.field(default_factory=dict)
    #: Raw frames (text or bytes) sent right before the next reply of the kind, each once.
    inject: dict[str, list[str | bytes]] = dataclasses.field(default_factory=dict)
    #: Replies of the kind replaced by an abrupt end of the connection (no close frame).
    cut: dict[str, float] = dataclasses.field(default_factory=dict)
    #: Replies of the kind replaced by a normal close (1000).
    close: dict[str, float] = dataclasses.field(default_factory=dict)

    def applies_to(self, role: str | None) -> bool:
        return self.roles is None or role in self.roles

    def armed(self, kind: str) -> bool:
        """Whether any per-kind switch may act on a reply of ``kind`` (the cheap test made before every reply)."""
        if not (self.cut or self.close or self.omit or self.delay or self.inject):
            return False  # no switch set at all: the usual case, tested before every relayed message
        return bool(
            self.cut.get(kind)
            or self.close.get(kind)
            or self.omit.get(kind)
            or self.delay.get(kind)
            or self.inject.get(kind)
        )

    def take(self, name: str, kind: str | None = None) -> bool:
        """Use one occurrence of a counted switch (``take("reject")``, ``take("omit", "accept")``)."""
        if kind is None:
            left = getattr(self, name)
            if left <= 0:
                return False
            setattr(self, name, left - 1)
            return True
        table: dict[str, float] = getattr(self, name)
        left = table.get(kind, 0)
        if left <= 0:
            return False
        table[kind] = left - 1
        return True

    def take_injected(self, kind: str) -> list[str | bytes]:
        return self.inject.pop(kind, [])
