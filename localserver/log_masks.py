"""Secrets kept out of the server's logs: the account key in websockets' header records, and the control
frames that carry a trainer's configuration or secret, logged by kind only.

The hazard: a log shows every line to whoever reads it, at whatever level a user chooses; a key or secret
written there is no longer one.
"""

from __future__ import annotations

import logging

from . import constants as C


class KeyHeaderMask(logging.Filter):
    """Masks the account key header's value in websockets' records, which log every request header at DEBUG.

    websockets logs a header as ``("< %s: %s", name, value)``: the argument after one that names the key
    header is replaced. Records are kept, never dropped, so a user who lowers the level still sees the rest.
    """

    def filter(self, record: logging.LogRecord) -> bool:
        args = record.args
        if isinstance(args, tuple) and any(isinstance(a, str) and a.lower() == _KEY_HEADER_LOWER for a in args):
            record.args = tuple(
                C.KEY_MASK if i and isinstance(args[i - 1], str) and args[i - 1].lower() == _KEY_HEADER_LOWER else a
                for i, a in enumerate(args)
            )
        return True


_KEY_HEADER_LOWER = C.KEY_HEADER.lower()

# websockets logs request headers at DEBUG, and the key travels in one of them: its own logger for this
# server starts at INFO whatever the root level is, and masks the key when someone lowers it.
websockets_logger = logging.getLogger("localserver.websockets")
websockets_logger.setLevel(logging.INFO)
websockets_logger.addFilter(KeyHeaderMask())

#: Control kinds whose frames are logged by kind only: ``open_session`` carries the trainer configuration,
#: ``join_trainer`` (both ways) and ``end_sessions`` the trainer's secret.
UNSHOWN_KINDS = frozenset({C.KIND_OPEN_SESSION, C.KIND_JOIN_TRAINER, C.KIND_END_SESSIONS})
