"""Worker requests to runner requests and runner replies to one worker reply, without I/O.

A thread worker names its runner slot under ``runner_index`` and keys its maps by environment; the
whole request goes to that one runner. A process worker keys every map by runner id; the request is
split into one runner request per runner id, each keeping only its own entries (keyed by the runner
id, which is also the environment key on that runner). Either way the keys are renamed to the
runner's texts, ``relay_ref`` is added, and a request id ``rid`` becomes ``rid/<runner index>``.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from typing import Any

from . import constants as C
from .packing import NOT_FORWARDED as _NOT_FORWARDED


class RouteError(ValueError):
    """A worker request the server cannot deliver (no runner named, a runner not assigned to this worker)."""


@dataclasses.dataclass
class RunnerCall:
    """One runner request of a worker request: which runner slot, the request as the runner reads it, and the worker's
    time limit of one send of it as the worker request gives it (``...`` when it gives none)."""

    slot: int
    request: dict[str, Any]
    request_timeout: Any = ...


def runner_key(value: Any) -> str:
    """The text form under which a runner id (or a slot index) is assigned and looked up."""
    return value if isinstance(value, str) else str(value)


def expects_reply(kind: Any) -> bool:
    return kind not in C.UNANSWERED_KINDS


def own_request(kind: str) -> dict[str, Any]:
    """A runner request the server sends on its own account."""
    return {C.RELAY_KIND_KEY: kind, C.RELAY_REF_KEY: C.SERVER_RELAY_REF}


def runner_rid(rid: Any, slot: int) -> str:
    return f"{rid}{C.RID_SEP}{slot}"


def split(request: Mapping[str, Any], slot_of: Callable[[str], int], relay_ref: str) -> list[RunnerCall]:
    """The runner requests of one worker request, in the order their runners first appear.

    ``slot_of`` maps a runner key to the runner's slot index in the session, raising ``RouteError``
    for a runner the worker may not address.
    """
    bodies: dict[str, dict[str, Any]] = {}
    renamed = C.WORKER_TO_RUNNER_KEYS
    if C.RUNNER_INDEX_KEY in request:
        bodies[runner_key(request[C.RUNNER_INDEX_KEY])] = {
            renamed.get(k, k): v for k, v in request.items() if k not in _NOT_FORWARDED
        }
    else:
        for key, value in request.items():
            if key in _NOT_FORWARDED:
                continue
            if type(value) is not dict and not isinstance(value, Mapping):  # a dict told apart without the ABC
                raise RouteError(f"worker request entry {key!r} is not a map keyed by runner id")
            runner_entry = renamed.get(key, key)
            for rk, argument in value.items():
                key_text = rk if type(rk) is str else runner_key(rk)
                body = bodies.get(key_text)
                if body is None:
                    bodies[key_text] = {runner_entry: {rk: argument}}
                else:
                    body[runner_entry] = {rk: argument}
        if not bodies:
            raise RouteError("worker request names no runner (no runner_index, no map keyed by runner id)")
    kind, rid = request.get(C.RELAY_KIND_KEY), request.get(C.RID_KEY)
    request_timeout = request.get(C.REQUEST_TIMEOUT_KEY, ...)
    calls = []
    for key, body in bodies.items():
        slot = slot_of(key)
        runner_request: dict[str, Any] = {C.RELAY_KIND_KEY: kind, **body, C.RELAY_REF_KEY: relay_ref}
        if rid is not None:
            runner_request[C.RID_KEY] = runner_rid(rid, slot)
        calls.append(RunnerCall(slot, runner_request, request_timeout))
    return calls


def join(kind: Any, rid: Any, replies: list[Mapping[str, Any]]) -> dict[str, Any]:
    """One worker reply from the runner replies: every environment's share, the kind and the worker's ``rid``."""
    joined: dict[str, Any] = {}
    extras = C.RUNNER_REPLY_EXTRAS
    for reply in replies:
        for key, value in reply.items():
            if key not in extras:
                joined[key] = value
    joined.update(join_tail(kind, rid, replies))
    return joined


def join_tail(kind: Any, rid: Any, replies: list[Mapping[str, Any]]) -> dict[str, Any]:
    """The entries ``join`` adds after the environments' shares (the runner replies' own extras are left out)."""
    tail: dict[str, Any] = {C.RELAY_KIND_KEY: kind}
    if len(replies) == 1 and C.RUNNER_ID_KEY in replies[0]:
        tail[C.RUNNER_ID_KEY] = replies[0][C.RUNNER_ID_KEY]
    if rid is not None:
        tail[C.RID_KEY] = rid
    return tail
