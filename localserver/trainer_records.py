"""The trainer records: for each trainer id this server granted, its account and the digest of the secret its
first join was given, kept while the trainer may still come back; without I/O.

The hazards: a trainer id taken over by a peer that knows it (it is shown on the trainer's console), a record
kept after its trainer has gone (its id and secret would still join after the trainer's farewell, and a client
dialling and joining in a loop would grow the server without end), and a record dropped while its node may still
rejoin (a dropped connection comes back within ``release_grace``).
"""

from __future__ import annotations

import collections
import hashlib
import hmac
import itertools
import secrets
from typing import Any

#: Random bytes of a trainer's secret.
TRAINER_SECRET_BYTES = 32
#: Records of trainers whose control connection has gone, kept for their node to rejoin within the grace; past
#: this count the oldest are forgotten at once, so that short connections joining in a loop hold bounded memory.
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
        #: Trainers whose control connection has gone, oldest first, each with the mark of its departure.
        self._departed: collections.OrderedDict[str, int] = collections.OrderedDict()
        self._marks = itertools.count(1)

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
        self._held.pop(trainer_id, None)
        self._departed.pop(trainer_id, None)

    def departed(self, trainer_id: str) -> int:
        """The trainer's control connection has gone; the mark that ``gone_for_good`` names this departure by.

        Beyond ``max_departed`` such records the oldest are forgotten now rather than at the end of their grace.
        """
        mark = next(self._marks)
        if trainer_id in self._held:
            self._departed[trainer_id] = mark
            self._departed.move_to_end(trainer_id)
        while len(self._departed) > self.max_departed:
            oldest, _ = self._departed.popitem(last=False)
            self._held.pop(oldest, None)
        return mark

    def returned(self, trainer_id: str) -> None:
        """The trainer's node rejoined under its id: its record lives on."""
        self._departed.pop(trainer_id, None)

    def gone_for_good(self, trainer_id: str, mark: int) -> bool:
        """At the end of the grace of that departure: whether the trainer has not come back since (its record may
        already be gone, forgotten past ``max_departed``)."""
        return trainer_id not in self._held or self._departed.get(trainer_id) == mark
