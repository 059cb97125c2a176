"""Plain websockets clients playing a simulator with its runners, a trainer and its workers against the local server."""

import asyncio
import contextlib
import contextvars
import itertools

from support import MS
from websockets.exceptions import ConnectionClosed

from localserver import constants as C
from localserver.packing import pack
from localserver.pytest_plugin import TEST_API_KEY
from localserver.testing import dial, recv_json, recv_packed, send_json, send_packed

# The client connections the scenario under way opened through open_client (run_scenario's list).
_opened = contextvars.ContextVar("kestrix_test_clients")


def run_scenario(coro):
    """Runs a scenario coroutine on a fresh loop and returns its result. Every client connection it opened through
    open_client (open_trainer and open_worker among them) is closed when it ends, however it ends: a failed scenario's
    sockets, left to the collector, would fail a later test with a ResourceWarning."""

    async def closing_its_clients():
        opened = []
        _opened.set(opened)
        try:
            return await coro
        finally:
            for ws in opened:
                with contextlib.suppress(Exception):
                    await ws.close()

    return asyncio.run(closing_its_clients())


async def open_client(url, role, key=TEST_API_KEY, **options):
    """A connection dialled with the identity headers (localserver.testing.dial), for the caller to use and close;
    run_scenario closes it at the end if the caller did not get to."""
    ws = await dial(url, role, key=key, **options)
    opened = _opened.get(None)
    if opened is not None:
        opened.append(ws)
    return ws


#: Keys under which each runner request kind carries its per-environment argument.
ARGUMENT_KEYS = ("actions", "seeds", "env_ids", "keys")


class FakeRunner:
    """One runner relay: dials, promotes with ``open_runner``, answers each request and reconnects when dropped.

    ``behaviour(request)`` may return ``"silent"`` (no reply), ``"drop"`` (close the connection without
    a reply, then reconnect), a number of seconds to wait before answering, or None to answer at once.
    Every request received is kept in ``requests``. ``packer`` makes the text of each reply.
    """

    packer = staticmethod(pack)

    def __init__(self, url, simulator_id, session_ref, index, behaviour=None, key=TEST_API_KEY):
        self.url, self.simulator_id, self.session_ref, self.index, self.key = url, simulator_id, session_ref, index, key
        self.behaviour = behaviour or (lambda request: None)
        self.requests = []
        self.runner_ids = []
        self.ended = asyncio.Event()
        self._seq = itertools.count()

    def replies(self, request):
        """What the runner sends, in order, for a request it answers: its reply."""
        return [self.reply(request)]

    def reply(self, request):
        kind = request["type"]
        shares = next((request[k] for k in ARGUMENT_KEYS if isinstance(request.get(k), dict)), {})
        body = {key: {"runner": self.index, "arg": value} for key, value in shares.items()}
        if kind == C.KIND_CLEAR:
            body = {"cleared": True}
        reply = {**body, "type": kind, "runner_id": self.runner_ids[-1], "seq": next(self._seq)}
        if "rid" in request:
            reply["rid"] = request["rid"]
        return reply

    async def run(self):
        while not self.ended.is_set():
            async with dial(self.url, C.ROLE_RUNNER_RELAY, key=self.key) as ws:
                await recv_json(ws)
                await send_json(
                    ws,
                    C.KIND_OPEN_RUNNER,
                    simulator_id=self.simulator_id,
                    session_ref=self.session_ref,
                    index=self.index,
                )
                self.runner_ids.append((await recv_json(ws))["data"]["runner_id"])
                with contextlib.suppress(ConnectionClosed):
                    await self._serve(ws)

    async def _serve(self, ws):
        while True:
            request = await recv_packed(ws, timeout=None)
            self.requests.append(request)
            if request.get("type") == C.KIND_END:
                self.ended.set()
                return
            action = self.behaviour(request)
            if action == "drop":
                return
            if isinstance(action, (int, float)):
                await asyncio.sleep(action)
            if action != "silent":
                for reply in self.replies(request):
                    await send_packed(ws, reply, packer=self.packer)


class FakeSimulator:
    """A simulator node: answers ``invite`` with its load and opens the runners each ``session`` asks for."""

    def __init__(
        self, url, runner_limit=4, active=0, behaviour=None, open_runners=True, key=TEST_API_KEY, answers=True
    ):
        self.url, self.runner_limit, self.active, self.key = url, runner_limit, active, key
        self.behaviour, self.open_runners = behaviour, open_runners
        #: False plays a simulator whose loop an environment's call holds: it answers no invitation meanwhile.
        self.answers = answers
        self.frames = []
        #: The ``session`` frames' data, in order; ``runners`` the runners of the latest (by index on this simulator).
        self.sessions = []
        self.runners = {}
        self._tasks = []

    async def __aenter__(self):
        self._dial = dial(self.url, C.ROLE_SIMULATOR, key=self.key)
        self.ws = await self._dial.__aenter__()
        await recv_json(self.ws)
        await send_json(self.ws, C.KIND_JOIN_SIMULATOR, simulator_id=None, runner_limit=self.runner_limit)
        self.simulator_id = (await recv_json(self.ws))["data"]["simulator_id"]
        self._tasks.append(asyncio.create_task(self._listen()))
        return self

    async def __aexit__(self, *exc):
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._dial.__aexit__(*exc)

    async def _listen(self):
        with contextlib.suppress(ConnectionClosed):
            while True:
                frame = await recv_json(self.ws, timeout=None)
                self.frames.append(frame)
                data = frame.get("data", {})
                if frame["type"] == C.KIND_INVITE and self.answers:
                    await send_json(
                        self.ws,
                        C.KIND_INVITE_REPLY,
                        invited_trainer=data["trainer_ref"],
                        simulator_id=self.simulator_id,
                        data={"active_runners": self.active},
                    )
                elif frame["type"] == C.KIND_SESSION and self.open_runners:
                    self.sessions.append(data)
                    for index in range(int(data["num_runners"])):
                        runner = FakeRunner(
                            self.url, self.simulator_id, data["session_id"], index, self.behaviour, self.key
                        )
                        self.runners[index] = runner
                        self._tasks.append(asyncio.create_task(runner.run()))

    async def runner(self, index, timeout=10_000 * MS):
        async with asyncio.timeout(timeout):
            while index not in self.runners or not self.runners[index].runner_ids:
                await asyncio.sleep(0.005)
        return self.runners[index]


async def open_trainer(url, key=TEST_API_KEY):
    """A promoted trainer control connection (open_client's) and its trainer id; the secret its join was given is
    kept as the connection's ``trainer_secret``."""
    ws = await open_client(url, C.ROLE_TRAINER, key=key)
    await recv_json(ws)
    await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=None)
    granted = (await recv_json(ws))["data"]
    ws.trainer_secret = granted[C.TRAINER_SECRET_KEY]
    return ws, granted["trainer_id"]


async def ask_session(ws, trainer_id, num_env_runners, config=None):
    """Send ``open_session`` as a trainer does; the ``session`` answer's data."""
    await send_json(
        ws,
        C.KIND_OPEN_SESSION,
        trainer_id=trainer_id,
        data={"num_env_runners": num_env_runners, "framework": "gym", "config": config or {"worker_id": "w"}},
    )
    while True:
        frame = await recv_json(ws, timeout=20_000 * MS)
        if frame["type"] == C.KIND_SESSION:
            return frame["data"]


def session_of(answer):
    """The session id of a trainer's session answer, whose ``session_id`` is the session's worker reference."""
    return answer[C.SESSION_ID_KEY].rsplit(C.SESSION_REF_SEP, 1)[0]


async def open_worker(url, runner_ids, session_ref=None, worker_id="w", key=TEST_API_KEY):
    """A worker relay connection (open_client's) that assigned these runner ids in the session ``session_ref``
    names (the ``session_id`` of the trainer's answer)."""
    ws = await open_client(url, C.ROLE_WORKER_RELAY, key=key)
    await recv_json(ws)
    for runner_id in runner_ids:
        await send_json(ws, C.KIND_ASSIGN_RUNNER, worker_id=worker_id, runner_id=runner_id, session_ref=session_ref)
        assert (await recv_json(ws))["data"] == {C.ASSIGN_GRANT_KEY: runner_id}
    return ws


async def exchange(ws, request, timeout=10_000 * MS):
    await send_packed(ws, request)
    return await recv_packed(ws, timeout=timeout)
