"""The trainer records: for each trainer id this server granted, its account and the digest of the secret its
first join was given, kept while the trainer may still come back; without I/O.

The hazards: a trainer id taken over by a peer that knows it (it is shown on the trainer's console), a record
kept after its trainer has gone (its id and secret would still join after the trainer's farewell, and a client
dialling and joining in a loop would grow the server without end), and a record dropped while its node may still
rejoin (a dropped connection comes back within ``release_grace``). The bound on departed records is kept per
account: one pool for every account would let one account's joins in a loop forget another account's trainer whose
connection is briefly down, and that trainer would be refused as if the server had been restarted.
"""

from __future__ import annotations

import collections
import hashlib
import hmac
import itertools
import logging
import secrets
from typing import Any

from .throttle import ThrottledWarning

logger = logging.getLogger("localserver")

#: Random bytes of a trainer's secret.
TRAINER_SECRET_BYTES = 32
#: Records of one account's trainers whose control connection has gone, kept for their node to rejoin within the
#: grace; past this count the account's oldest are forgotten at once, so that short connections joining in a loop
#: hold bounded memory (this many per key the server was started with).
MAX_DEPARTED_TRAINERS = 256


def _digest(secret: str) -> bytes:
    return hashlib.sha256(secret.encode("utf-8", "surrogatepass")).digest()


class TrainerRecords:
    """The secret each trainer id was issued at its first join, which rejoining under the id and ending its
    sessions must present; a record lives from the first join to the farewell, or to the end of the grace after
    the trainer's control connection has gone.

    A control connection may fall silent for seconds (a paused process, a long GC): that may not let another
    peer of the account take the id over. Only digests are kept, and a presented secret is compared in constant
    time, so neither a memory dump nor the time of a refusal tells a secret.
    """

    def __init__(self, max_departed: int = MAX_DEPARTED_TRAINERS) -> None:
        self.max_departed = max_departed
        #: Trainer id -> (account, digest of its secret).
        self._held: dict[str, tuple[int | None, bytes]] = {}
        #: Per account, its trainers whose control connection has gone, oldest first, each with the mark of its
        #: departure. An account's entry goes with its last departed trainer.
        self._departed: dict[int | None, collections.OrderedDict[str, int]] = {}
        self._marks = itertools.count(1)
        # Throttled: an account joining and leaving in a loop forgets one of its records per departure.
        self._forgotten = ThrottledWarning(logger)

    def __len__(self) -> int:
        return len(self._held)

    def issue(self, account: int | None, trainer_id: str) -> str:
        """A new secret for a trainer id granted by a first join; told once, to that connection alone."""
        secret = secrets.token_urlsafe(TRAINER_SECRET_BYTES)
        self._held[trainer_id] = (account, _digest(secret))
        return secret

    def check(self, account: int | None, trainer_id: Any, presented: Any) -> bool:
        """Whether ``presented`` is the secret of this trainer id in this account. An id this server never
        granted (or has forgotten) is refused like a wrong secret: a live id and a made-up one are told apart by
        nobody."""
        held = self._held.get(trainer_id) if isinstance(trainer_id, str) else None
        if held is None or not isinstance(presented, str):
            return False
        return hmac.compare_digest(held[1], _digest(presented)) and held[0] == account

    def forget(self, trainer_id: str) -> None:
        """The trainer has gone for good (its farewell, or its grace ran out): its id and secret join no more."""
        held = self._held.pop(trainer_id, None)
        if held is not None:
            self._undepart(held[0], trainer_id)

    def departed(self, trainer_id: str) -> int:
        """The trainer's control connection has gone; the mark that ``gone_for_good`` names this departure by.

        Beyond ``max_departed`` such records of the trainer's account the account's oldest are forgotten now rather
        than at the end of their grace; other accounts' records are untouched.
        """
        mark = next(self._marks)
        held = self._held.get(trainer_id)
        if held is None:
            return mark
        account = held[0]
        departed = self._departed.setdefault(account, collections.OrderedDict())
        departed[trainer_id] = mark
        departed.move_to_end(trainer_id)
        while len(departed) > self.max_departed:
            oldest, _ = departed.popitem(last=False)
            self._held.pop(oldest, None)
            self._forgotten.warning(
                f"! trainer {oldest} forgotten before its grace ended: more than {self.max_departed} trainers of its"
                " account left within it (its node joins again as a new trainer)"
            )
        return mark

    def returned(self, trainer_id: str) -> None:
        """The trainer's node rejoined under its id: its record lives on."""
        held = self._held.get(trainer_id)
        if held is not None:
            self._undepart(held[0], trainer_id)

    def gone_for_good(self, trainer_id: str, mark: int) -> bool:
        """At the end of the grace of that departure: whether the trainer has not come back since (its record may
        already be gone, forgotten past ``max_departed``)."""
        held = self._held.get(trainer_id)
        return held is None or self._departed.get(held[0], {}).get(trainer_id) == mark

    def departed_count(self, account: int | None) -> int:
        """How many of the account's trainers are departed and still remembered."""
        return len(self._departed.get(account, ()))

    def _undepart(self, account: int | None, trainer_id: str) -> None:
        departed = self._departed.get(account)
        if departed is None:
            return
        departed.pop(trainer_id, None)
        if not departed:
            del self._departed[account]
