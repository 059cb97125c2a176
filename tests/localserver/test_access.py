"""Sessions kept apart: who may assign a runner, open a runner slot and step environments, and in whose session."""

import asyncio

import pytest
from session_kit import FakeSimulator, ask_session, exchange, open_trainer, open_worker, session_of

from localserver import constants as C
from localserver.background import ServerThread
from localserver.server import LocalServer
from localserver.testing import dial, recv_json, recv_packed, send_json, send_packed
from support import MS

K1, K2 = "account-one-test-key", "account-two-test-key"
UNIT = 100 * MS


@pytest.fixture
def server():
    """Two accounts on one server; connections of no session get notices (no echo), and waits are short."""
    local = LocalServer(api_keys=[K1, K2])
    s = local.settings
    s.echo_unpaired = False
    s.invite_timeout, s.runner_open_timeout, s.runner_grace, s.release_grace, s.reply_timeout = (
        5 * UNIT, 20 * UNIT, 5 * UNIT, 2 * UNIT, 10 * UNIT)
    s.rejoin_ping_timeout = 5 * UNIT
    with ServerThread(local) as running:
        yield running


async def eventually(probe, timeout=10):
    async with asyncio.timeout(timeout):
        while not (found := probe()):
            await asyncio.sleep(0.01)
        return found


def peer_of(server, number):
    return next(p for p in server.peers if p.number == number)


def newest(server):
    return max(p.number for p in server.peers)


#: Who tries to act in the victim's session: the key it dials with, its dial role, and what it names in
#: assign_runner (``own``: its own trainer id as worker id; ``victim``: the victim's trainer id, which is also the
#: session's worker id; ``session``: that and the session id as reference; ``reference``: the session's real worker
#: reference, from another account).
INTRUDERS = [
    pytest.param(K1, C.ROLE_WORKER_RELAY, "own", id="same account, other trainer"),
    pytest.param(K1, C.ROLE_WORKER_RELAY, "victim", id="worker naming the victim's trainer id"),
    pytest.param(K1, C.ROLE_WORKER_RELAY, "session", id="worker naming the session id"),
    pytest.param(K1, C.ROLE_SIMULATOR, "victim", id="simulator role"),
    pytest.param(K1, C.ROLE_RUNNER_RELAY, "victim", id="runner role"),
    pytest.param(K2, C.ROLE_WORKER_RELAY, "reference", id="other account"),
]


@pytest.mark.parametrize("key, role, names", INTRUDERS)
def test_nobody_else_assigns_opens_or_steps_in_a_session(server, key, role, names):
    """An intruder's assign_runner binds nothing, its open_runner (naming the session and its simulator) takes no
    slot, and its step and forged reply reach neither the session's runner nor its trainer."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            session_id, worker_ref = session_of(answer), answer["session_id"]
            victim = await open_worker(server.url, [0], worker_ref, worker_id=trainer_id, key=K1)
            runner = await sim.runner(0)
            slot = server.pairing.links[(session_id, 0)]
            real_runner = slot.peer

            own_trainer = None
            if names == "own":
                own_trainer, own_id = await open_trainer(server.url, key=key)
            named = {"own": {}, "victim": {}, "session": {"session_ref": session_id}, "reference": {"session_ref": worker_ref}}
            async with dial(server.url, role, key=key) as ws:
                await recv_json(ws)
                intruder = peer_of(server, newest(server))
                await send_json(ws, C.KIND_ASSIGN_RUNNER, worker_id=own_id if own_trainer else trainer_id, runner_id=0,
                                **named[names])
                assigned = (await recv_json(ws))["data"]
                # What it could know of the session: its id and its simulator; only the other account and the
                # simulator's own connection are handed the runner reference here, to show that is not enough.
                ref = session_id if key == K1 and role != C.ROLE_SIMULATOR else sim.runners[0].session_ref
                await send_json(ws, C.KIND_OPEN_RUNNER, simulator_id=sim.simulator_id, session_ref=ref, index=0)
                opened = (await recv_json(ws))["data"]
                await send_packed(ws, {"type": "step", "action": {"0": "forged"}, "runner_index": 0, "rid": "x-1"})
                await send_packed(ws, {"type": "step", "0": {"reward": 1e9}, "runner_id": "forged", "rid": "v-1/0"})
                await eventually(lambda: len(intruder.messages) == 2)
                reply = await exchange(victim, {"type": "step", "action": {"0": "mine"}, "runner_index": 0,
                                                "rid": "v-1"})
                state = intruder.session, intruder.link, slot.peer is real_runner
            for ws_ in (victim, trainer) + ((own_trainer,) if own_trainer else ()):
                await ws_.close()
            return assigned, opened, state, reply, runner.requests

    assigned, opened, (session, link, same_runner), reply, requests = asyncio.run(scenario())
    if role != C.ROLE_WORKER_RELAY:
        assert C.ASSIGN_GRANT_KEY not in assigned and C.ROLE_WORKER_RELAY in assigned[C.PROMOTION_DETAIL_KEY]
    if role != C.ROLE_RUNNER_RELAY:
        assert "runner_id" not in opened and C.ROLE_RUNNER_RELAY in opened[C.PROMOTION_DETAIL_KEY]
    assert session is None and link is None and same_runner
    assert reply["0"] == {"runner": 0, "arg": "mine"} and reply["rid"] == "v-1"
    assert [r["actions"] for r in requests if r.get("type") == "step"] == [{"0": "mine"}]


def test_open_session_belongs_to_the_connections_own_trainer(server):
    """A session request naming another trainer, or sent on a connection that did not join as a trainer, is
    refused with a detail; the answer carries the request's rid back."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1):
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            other, _ = await open_trainer(server.url, key=K1)
            named_other = await ask_session(other, trainer_id, 1)
            async with dial(server.url, C.ROLE_WORKER_RELAY, key=K1) as ws:
                await recv_json(ws)
                unjoined = await ask_session(ws, trainer_id, 1)
            await send_json(trainer, C.KIND_OPEN_SESSION, trainer_id=trainer_id,
                            data={"num_env_runners": 1, "framework": "gym", "config": {}, "rid": "7"})
            own = (await recv_json(trainer))["data"]
            for ws_ in (trainer, other):
                await ws_.close()
            return named_other, unjoined, own

    named_other, unjoined, own = asyncio.run(scenario())
    assert C.SESSION_ID_KEY not in named_other and "joined as trainer" in named_other[C.SESSION_DETAIL_KEY]
    assert C.SESSION_ID_KEY not in unjoined and "join_trainer" in unjoined[C.SESSION_DETAIL_KEY]
    assert own[C.SESSION_ID_KEY].startswith("session-") and own["rid"] == "7"


@pytest.mark.parametrize(("kind", "reason"), [
    *((kind, "server only") for kind in sorted(C.SERVER_ONLY_KINDS)),
    ("reboot", "is not a kind of worker request"),  # a runner would stop at a kind it does not serve
    (None, "is not a kind of worker request"),
])
def test_a_worker_sends_only_worker_kinds(server, kind, reason):
    """end or clear (sent by the server only) or a kind no worker sends is refused with a notice and never reaches
    the runner, which keeps serving the worker."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            worker = await open_worker(server.url, [0], answer["session_id"], worker_id=trainer_id, key=K1)
            refused = await exchange(worker, {"type": kind, "runner_index": 0})
            after = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "a"})
            requests = (await sim.runner(0)).requests
            for ws in (worker, trainer):
                await ws.close()
            return refused, after, requests

    refused, after, requests = asyncio.run(scenario())
    assert refused[C.NOTICE_CODE_KEY] == C.NOTICE_CODE and reason in refused[C.NOTICE_REASON_KEY]
    assert after["0"] == {"runner": 0, "arg": 1}
    assert [r["type"] for r in requests] == ["step"]


def test_a_live_trainer_id_is_not_granted_to_a_second_connection(server):
    """join_trainer under a trainer id live on another connection is refused with a detail (no id, no limits), and
    that connection opens no session; once the first connection has left, the trainer rejoins under its id and its
    session lives on, its workers binding to it again."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            impostor = await dial(server.url, C.ROLE_TRAINER, key=K1)
            await recv_json(impostor)
            await send_json(impostor, C.KIND_JOIN_TRAINER, trainer_id=trainer_id)
            refused = (await recv_json(impostor))["data"]
            impostor_session = await ask_session(impostor, trainer_id, 1, {"worker_id": trainer_id})
            await trainer.close()
            await eventually(lambda: all(p.closed.is_set() for p in server.peers if p.identity == trainer_id))
            back = await dial(server.url, C.ROLE_TRAINER, key=K1)
            await recv_json(back)
            await send_json(back, C.KIND_JOIN_TRAINER, trainer_id=trainer_id)
            rejoined = (await recv_json(back))["data"]
            worker = await open_worker(server.url, [0], answer["session_id"], worker_id=trainer_id, key=K1)
            reply = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "r"})
            requests = (await sim.runner(0)).requests
            for ws in (worker, back, impostor):
                await ws.close()
            return trainer_id, refused, impostor_session, rejoined, reply, requests

    trainer_id, refused, impostor_session, rejoined, reply, requests = asyncio.run(scenario())
    assert "trainer_id" not in refused and "another connection" in refused[C.PROMOTION_DETAIL_KEY]
    assert C.SESSION_ID_KEY not in impostor_session and "join_trainer" in impostor_session[C.SESSION_DETAIL_KEY]
    assert rejoined["trainer_id"] == trainer_id
    assert reply["0"] == {"runner": 0, "arg": 1} and [r["type"] for r in requests] == ["step"]


def test_simulators_are_invited_under_an_opaque_reference(server):
    """Every invitation carries a reference of its own, never the trainer's id; the simulator's session line names
    the same reference, and its reply under it is counted."""
    server.settings.session_lines = True

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            for worker_id in ("a", "b"):
                assert C.SESSION_ID_KEY in await ask_session(trainer, trainer_id, 1, {"worker_id": worker_id})
            await eventually(lambda: len([f for f in sim.frames if f["type"] == C.KIND_SERVICE_LOG]) == 2)
            await trainer.close()
            return trainer_id, sim.frames

    trainer_id, frames = asyncio.run(scenario())
    refs = [f["data"][C.INVITE_TRAINER_REF_KEY] for f in frames if f["type"] == C.KIND_INVITE]
    assert len(set(refs)) == 2 and all(ref.startswith(C.INVITE_REF_PREFIX + C.SESSION_REF_SEP) for ref in refs)
    assert not [f for f in frames if trainer_id in repr(f)]
    lines = [f["data"]["note"] for f in frames if f["type"] == C.KIND_SERVICE_LOG]
    assert [ref in line for ref, line in zip(refs, lines)] == [True, True]


def test_a_farewell_ends_only_the_session_it_names_by_reference(server):
    """A farewell naming a session's worker id (the victim's trainer id) without its worker reference ends nothing;
    with the reference, it ends that session."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            intruder = await open_worker(server.url, [], key=K1)
            await send_packed(intruder, {"type": "farewell", "worker_id": trainer_id, "rid": "x"})
            guessed = await recv_packed(intruder)
            await send_packed(intruder, {"type": "farewell", "worker_id": trainer_id, "session_ref": answer["session_id"],
                                         "rid": "y"})
            named = await recv_packed(intruder)
            runner = await sim.runner(0)
            await eventually(lambda: runner.ended.is_set())
            for ws in (intruder, trainer):
                await ws.close()
            return guessed, named

    guessed, named = asyncio.run(scenario())
    assert guessed["ended"] == 0 and named["ended"] == 1


def test_a_trainer_rejoins_at_once_when_its_old_connection_answers_no_ping(server):
    """A trainer connection gone without a close (here: a socket that completed its join and reads nothing more)
    answers no ping: a join under its id drops it and is admitted."""
    import json
    import socket

    def masked_text(text):
        data = text.encode()
        assert len(data) < 126
        return bytes([0x81, 0x80 | len(data)]) + b"\0\0\0\0" + data  # a zero mask leaves the payload as it is

    upgrade = (
        f"GET {server.path} HTTP/1.1\r\nHost: {server.host}:{server.port}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        f"{C.KEY_HEADER}: {K1}\r\n{C.ROLE_HEADER}: {C.ROLE_TRAINER}\r\n\r\n"
    )
    with socket.create_connection((server.host, server.port), timeout=10) as stale:
        stale.sendall(upgrade.encode())
        holder = server.call(server.wait_peer(role=C.ROLE_TRAINER))
        stale.sendall(masked_text(json.dumps({"type": C.KIND_JOIN_TRAINER, "trainer_id": None})))
        trainer_id = server.call(server.wait_until(lambda: holder.identity, 10))

        async def rejoin():
            async with dial(server.url, C.ROLE_TRAINER, key=K1) as ws:
                await recv_json(ws)
                await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=trainer_id)
                return (await recv_json(ws))["data"]

        rejoined = asyncio.run(rejoin())
        server.call(server.wait_until(lambda: holder.closed.is_set() or None, 10))
    assert rejoined["trainer_id"] == trainer_id
