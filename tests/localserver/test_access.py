"""Sessions kept apart: who may assign a runner, open a runner slot and step environments, and in whose session."""

import asyncio

import pytest
from session_kit import FakeSimulator, ask_session, exchange, open_trainer, open_worker

from localserver import constants as C
from localserver.background import ServerThread
from localserver.server import LocalServer
from localserver.testing import dial, recv_json, send_json, send_packed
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


#: Who tries to act in the victim's session: the key it dials with, its dial role, and which worker id it
#: assigns under (``own``: the trainer id it joined under; ``victim``: the victim's).
INTRUDERS = [
    pytest.param(K1, C.ROLE_WORKER_RELAY, "own", id="same account, other trainer"),
    pytest.param(K1, C.ROLE_SIMULATOR, "victim", id="simulator role"),
    pytest.param(K1, C.ROLE_RUNNER_RELAY, "victim", id="runner role"),
    pytest.param(K2, C.ROLE_WORKER_RELAY, "victim", id="other account"),
]


@pytest.mark.parametrize("key, role, worker_id", INTRUDERS)
def test_nobody_else_assigns_opens_or_steps_in_a_session(server, key, role, worker_id):
    """An intruder's assign_runner binds nothing, its open_runner (naming the session and its simulator) takes no
    slot, and its step and forged reply reach neither the session's runner nor its trainer."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            session_id = answer["session_id"]
            victim = await open_worker(server.url, [0], worker_id=trainer_id, key=K1)
            runner = await sim.runner(0)
            slot = server.pairing.links[(session_id, 0)]
            real_runner = slot.peer

            own_trainer = None
            if worker_id == "own":
                own_trainer, own_id = await open_trainer(server.url, key=key)
            async with dial(server.url, role, key=key) as ws:
                await recv_json(ws)
                intruder = peer_of(server, newest(server))
                await send_json(ws, C.KIND_ASSIGN_RUNNER, worker_id=own_id if own_trainer else trainer_id, runner_id=0)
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


@pytest.mark.parametrize("kind", sorted(C.SERVER_ONLY_KINDS))
def test_a_worker_cannot_send_what_only_the_server_sends(server, kind):
    """end or clear from a worker is refused with a notice; its runner keeps serving it."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            worker = await open_worker(server.url, [0], worker_id=trainer_id, key=K1)
            refused = await exchange(worker, {"type": kind, "runner_index": 0})
            after = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "a"})
            requests = (await sim.runner(0)).requests
            for ws in (worker, trainer):
                await ws.close()
            return refused, after, requests

    refused, after, requests = asyncio.run(scenario())
    assert refused[C.NOTICE_CODE_KEY] == C.NOTICE_CODE and "server only" in refused[C.NOTICE_REASON_KEY]
    assert after["0"] == {"runner": 0, "arg": 1}
    assert [r["type"] for r in requests] == ["step"]
