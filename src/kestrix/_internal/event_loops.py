"""The local coordination server's event loop: uvloop's when it is installed (``pip install kestrix[fast]``),
asyncio's otherwise. Nodes keep asyncio's own loop: a simulator's env runners serve on the relay's native
path, which reads and writes asyncio's socket transport.

``KESTRIX_UVLOOP=0`` (or ``false``, ``no``, ``off``) keeps asyncio's loop where uvloop is installed: the way
back when a problem is suspected of the faster loop. The setting is read each time a loop is made.
"""

from __future__ import annotations

import asyncio
import os

SWITCH = "KESTRIX_UVLOOP"
OFF_VALUES = frozenset({"0", "false", "no", "off"})


def uvloop_allowed() -> bool:
    """False when the switch turns uvloop off."""
    return os.environ.get(SWITCH, "").strip().lower() not in OFF_VALUES


def new_event_loop() -> asyncio.AbstractEventLoop:
    """A new event loop: uvloop's when it is installed and allowed, else asyncio's."""
    if uvloop_allowed():
        try:
            import uvloop
        except ImportError:
            pass
        else:
            return uvloop.new_event_loop()
    return asyncio.new_event_loop()
