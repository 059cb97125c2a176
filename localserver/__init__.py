"""Local coordination server for kestrix development, tests and the demo (see PROTOCOL.md)."""

from .background import ServerThread
from .faults import (
    FOREVER,
    MALFORMED_FRAME,
    NON_OBJECT_FRAME,
    RELAY,
    RUNNER_REPLY,
    RUNNER_REQUEST,
    Faults,
    oversize_frame,
)
from .frames import Received
from .peer import Peer
from .registry import Grants
from .server import LocalServer
from .sessions import SessionSettings
from .slices import RelayMessage, SliceAssembler, SliceError, slice_message

__all__ = [
    "FOREVER",
    "MALFORMED_FRAME",
    "NON_OBJECT_FRAME",
    "RELAY",
    "RUNNER_REPLY",
    "RUNNER_REQUEST",
    "Faults",
    "Grants",
    "LocalServer",
    "Peer",
    "Received",
    "RelayMessage",
    "ServerThread",
    "SessionSettings",
    "SliceAssembler",
    "SliceError",
    "oversize_frame",
    "slice_message",
]
