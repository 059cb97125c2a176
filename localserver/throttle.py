"""Warnings a client can cause at will, written at a bounded rate.

The hazard: a client repeating a refused act as fast as it can (about 9,000 refused ``join_trainer`` a second
from one connection) would fill the server's log and disk with one line each.
"""

from __future__ import annotations

import logging
import time
from collections.abc import Callable

#: Seconds between two lines of one throttled warning.
THROTTLE_INTERVAL = 1.0


class ThrottledWarning:
    """One kind of warning, written at most once per ``interval`` seconds; the next line written says how many
    were held back since the last one."""

    def __init__(
        self, logger: logging.Logger, interval: float = THROTTLE_INTERVAL, clock: Callable[[], float] = time.monotonic
    ) -> None:
        self.logger, self.interval, self._clock = logger, interval, clock
        self._next = float("-inf")
        self._held = 0

    def warning(self, text: str) -> None:
        now = self._clock()
        if now < self._next:
            self._held += 1
            return
        self._next = now + self.interval
        if self._held:
            text += f" (and {self._held} more like it since the last such line)"
            self._held = 0
        self.logger.warning("%s", text)
