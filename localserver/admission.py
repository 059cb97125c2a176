"""The opening handshake: an upgrade admitted only with a known account key and a role header.

The hazards: a key compared in a time that tells how much of it matched (every key is compared in constant
time), a repeated header read as whichever value came first (a repeated one counts as absent), and the
server's plain ws:// listening off loopback (every client's key would travel in clear).
"""

from __future__ import annotations

import hmac
import ipaddress
import logging
from http import HTTPStatus
from typing import Protocol

from websockets.datastructures import Headers
from websockets.http11 import Request, Response

from . import constants as C
from .connection import Connection
from .faults import Faults
from .frames import printable

logger = logging.getLogger("localserver")


def single_header(headers: Headers, name: str) -> str | None:
    """The one value of a request header; None when it is absent or repeated (which value counts would be a guess)."""
    values = headers.get_all(name)
    return values[0] if len(values) == 1 else None


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class AdmissionHost(Protocol):
    """What admission uses of the server: its fault switches, the list of refused upgrades it appends to, and
    ``changed`` (wakes what tests wait for)."""

    faults: Faults
    refusals: list[tuple[int, str | None]]

    def changed(self) -> None: ...


class Admission:
    """Decides each opening handshake, and which account a key belongs to."""

    def __init__(self, keys: list[bytes], host: AdmissionHost) -> None:
        #: The account keys admitted; an account is the position of its key here.
        self.keys = keys
        self.host = host

    # -- the opening handshake ---------------------------------------------------

    def account_of(self, key: str | None) -> int | None:
        """Position of the key among the server's keys; None for a missing or unknown key."""
        if not key:
            return None
        given = key.encode()
        # Compare against every key, in constant time per key, so timing tells nothing about a match.
        matches = [hmac.compare_digest(given, known) for known in self.keys]
        return matches.index(True) if True in matches else None

    def _refuse(self, connection: Connection, status: int, role: str | None, text: str) -> Response:
        self.host.refusals.append((status, role))
        self.host.changed()
        logger.info("x refused upgrade (%d, role %s)", status, printable(role))
        return connection.protocol.reject(HTTPStatus(status), text + "\n")

    def check_request(self, connection: Connection, request: Request) -> Response | None:
        headers: Headers = request.headers
        role = single_header(headers, C.ROLE_HEADER)
        if self.account_of(single_header(headers, C.KEY_HEADER)) is None:
            return self._refuse(connection, C.STATUS_UNKNOWN_KEY, role, C.UNKNOWN_KEY_TEXT)
        if not role:
            return self._refuse(connection, C.STATUS_NO_ROLE, role, f"Missing {C.ROLE_HEADER} header.")
        if self.host.faults.applies_to(role) and self.host.faults.take("refuse_upgrades"):
            return self._refuse(connection, self.host.faults.refuse_status, role, "Refused by a fault switch.")
        return None
