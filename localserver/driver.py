"""A trainer and its workers as tests need them, built on the package's own control and relay clients.

``TrainerDriver`` dials the server as a trainer node (``join_trainer``), opens sessions with
``open_session`` and opens worker relays; a ``WorkerDriver`` assigns runner slots and exchanges relay
messages with the runners of its session, through ``VorelRelay`` exactly as the package's workers do::

    async with TrainerDriver(server.url, TEST_API_KEY) as trainer:
        session_id = await trainer.open_session(2)
        worker = await trainer.worker(0, 1)
        reply = await worker.request("make", runner_index=0, env_id={"0": "CartPole-v1"})

Requests use the worker's key texts (``action``, ``env_id``, ``runner_index``, ...); the server translates
them for the runners. Every request gets a request id (``rid``) unless one is given.
"""

from __future__ import annotations

import asyncio
import itertools
import secrets
from typing import Any

from kestrix._internal.control_link import VorelControl
from kestrix._internal.relay_link import VorelRelay

from . import constants as C

#: Seconds a driver waits for a session answer, a promotion or a reply unless told otherwise.
DEFAULT_TIMEOUT = 30.0


class SessionRefused(Exception):
    """The server answered ``open_session`` without a session id; ``detail`` says why."""

    def __init__(self, detail: Any) -> None:
        super().__init__(f"session refused: {detail}")
        self.detail = detail


class WorkerDriver:
    """One worker relay connection: assigns runner slots, sends requests and reads their replies."""

    def __init__(self, relay: VorelRelay, worker_id: Any, timeout: float, session_ref: Any = None) -> None:
        self.relay = relay
        self.worker_id = worker_id
        #: The session's worker reference (the id its ``open_session`` returned), which binds the slots.
        self.session_ref = session_ref
        self.timeout = timeout
        self.assigned: list[Any] = []
        self._rid_prefix = secrets.token_hex(4)
        self._rids = itertools.count()

    def new_rid(self) -> str:
        """A request id of this worker: its random prefix and a counter."""
        return f"{self._rid_prefix}-{next(self._rids)}"

    async def assign(self, runner_id: Any) -> None:
        """Bind a runner slot (an index, or a process worker's runner id) to this connection."""
        await self.relay.promote(
            C.KIND_ASSIGN_RUNNER,
            payload={
                C.ASSIGN_WORKER_ID_KEY: self.worker_id,
                C.ASSIGN_RUNNER_ID_KEY: runner_id,
                C.ASSIGN_SESSION_REF_KEY: self.session_ref,
            },
            wanted=[C.ASSIGN_GRANT_KEY],
            timeout=self.timeout,
        )
        self.assigned.append(runner_id)

    async def send(self, message: dict[str, Any]) -> None:
        await self.relay.send_relay(message)

    async def receive(self, timeout: float | None = None) -> Any:
        """The next relay message on this connection (a reply, or a relay notice the server sent)."""
        async with asyncio.timeout(self.timeout if timeout is None else timeout):
            return await self.relay.receive_relay()

    async def request(self, kind: str, *, rid: Any = ..., timeout: float | None = None, **fields: Any) -> Any:
        """Send one worker request ``{"type": kind, **fields, "rid": ...}`` and return its reply."""
        message: dict[str, Any] = {C.RELAY_KIND_KEY: kind, **fields}
        rid = self.new_rid() if rid is ... else rid
        if rid is not None:
            message[C.RID_KEY] = rid
        await self.send(message)
        return await self.receive(timeout)

    async def farewell(self, runner_id: Any) -> None:
        """Tell the server this worker is done with a runner (no reply)."""
        await self.send({C.RELAY_KIND_KEY: C.KIND_FAREWELL, C.FAREWELL_RUNNER_ID_KEY: runner_id})

    async def close(self) -> None:
        await self.relay.close()


class TrainerDriver:
    """A trainer node's control connection, promoted as ``join_trainer``, and the worker relays it opens."""

    def __init__(self, url: str, api_key: str, *, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.url = url
        self.api_key = api_key
        self.timeout = timeout
        self.control = VorelControl(api_key)
        self.trainer_id: Any = None
        self.workers: list[WorkerDriver] = []
        #: The newest session's worker reference per worker id, as the package's trainer keeps it.
        self.session_refs: dict[Any, str] = {}

    async def open(self) -> TrainerDriver:
        await self.control.dial(self.url, C.ROLE_TRAINER, timeout=self.timeout)
        await self.control.promote(
            C.KIND_JOIN_TRAINER,
            payload={C.SESSION_TRAINER_ID_KEY: None},
            wanted=[C.GRANT_TRAINER_ID, C.GRANT_WORKER_LIMIT, C.GRANT_ENV_RUNNER_LIMIT],
            timeout=self.timeout,
        )
        self.trainer_id = self.control.role_keys[C.GRANT_TRAINER_ID]
        return self

    async def open_session(
        self, num_env_runners: int, *, worker_id: Any = None, framework: str = "gym", timeout: float | None = None
    ) -> str:
        """Ask for a session of ``num_env_runners`` runners; its id as the server answers it (the session's worker
        reference), or ``SessionRefused`` with the server's detail.

        The session's worker id is the trainer id unless one is given, as the package's trainers do.
        """
        worker_id = self.trainer_id if worker_id is None else worker_id
        data = {
            C.SESSION_NUM_ENV_RUNNERS_KEY: num_env_runners,
            C.SESSION_FRAMEWORK_KEY: framework,
            C.SESSION_CONFIG_KEY: {C.CONFIG_WORKER_ID_KEY: worker_id},
        }
        await self.control.send_control(
            C.KIND_OPEN_SESSION, payload={C.SESSION_TRAINER_ID_KEY: self.trainer_id}, data=data
        )
        got = await self.control.receive_control([C.KIND_SESSION], self.timeout if timeout is None else timeout)
        if got is None:
            raise ConnectionError("the server closed the trainer's connection before answering open_session")
        _, answer = got
        answer = answer if isinstance(answer, dict) else {}
        if answer.get(C.SESSION_ID_KEY) is None:
            raise SessionRefused(answer.get(C.SESSION_DETAIL_KEY))
        self.session_refs[worker_id] = answer[C.SESSION_ID_KEY]
        return answer[C.SESSION_ID_KEY]

    async def worker(self, *runner_ids: Any, worker_id: Any = None, session_ref: Any = None) -> WorkerDriver:
        """A new worker relay connection with these runner slots assigned to it, in order (under the trainer id
        unless a worker id is given), in the session ``session_ref`` names (by default the newest session opened
        under that worker id)."""
        relay = VorelRelay(self.api_key)
        await relay.dial(self.url, C.ROLE_WORKER_RELAY, timeout=self.timeout)
        worker_id = self.trainer_id if worker_id is None else worker_id
        if session_ref is None:
            session_ref = self.session_refs.get(worker_id)
        worker = WorkerDriver(relay, worker_id, self.timeout, session_ref)
        self.workers.append(worker)
        for runner_id in runner_ids:
            await worker.assign(runner_id)
        return worker

    async def close(self) -> None:
        for worker in self.workers:
            await worker.close()
        await self.control.close()

    async def __aenter__(self) -> TrainerDriver:
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()
