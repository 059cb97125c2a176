"""A trainer leaves nothing behind: its record (id and secret) ends at its farewell or after the grace that follows
its control connection's end, records stay bounded under joins in a loop, refused joins are logged at a bounded
rate, and the totals a trainer is told count only the sessions it holds now."""

import asyncio
import logging
import time

import pytest
from session_kit import FakeSimulator, ask_session, open_client, open_trainer, open_worker, run_scenario
from support import MS, async_eventually

from localserver import constants as C
from localserver.background import ServerThread
from localserver.pytest_plugin import TEST_API_KEY
from localserver.server import LocalServer
from localserver.testing import dial, recv_json, recv_packed, send_json, send_packed
from localserver.throttle import THROTTLE_INTERVAL

UNIT = 100 * MS
SECRET_NEEDED = f"needs the {C.TRAINER_SECRET_KEY}"
OTHER_KEY = "another-account-test-key"


@pytest.fixture
def server():
    local = LocalServer(api_keys=[TEST_API_KEY, OTHER_KEY])
    s = local.settings
    s.invite_timeout, s.runner_open_timeout, s.runner_grace, s.release_grace = 5 * UNIT, 20 * UNIT, 5 * UNIT, 3 * UNIT
    with ServerThread(local) as running:
        yield running


def records(server):
    return len(server.pairing.sessions.trainers)


async def rejoin(url, trainer_id, secret):
    """A new connection's join under the id with its secret: the answer's data."""
    async with dial(url, C.ROLE_TRAINER, key=TEST_API_KEY) as ws:
        await recv_json(ws)
        await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=trainer_id, trainer_secret=secret)
        return (await recv_json(ws))["data"]


async def farewell_then_close(server, ws, trainer_id):
    await send_json(ws, C.KIND_END_SESSIONS, trainer_id=trainer_id, trainer_secret=ws.trainer_secret, data={})
    while (await recv_json(ws))["type"] != C.KIND_END_SESSIONS:
        pass
    await ws.close()


async def close_and_outwait_the_grace(server, ws, trainer_id):
    await ws.close()
    await async_eventually(lambda: records(server) == 0 and not server.pairing.sessions.live)


@pytest.mark.parametrize(
    "leave",
    [farewell_then_close, close_and_outwait_the_grace],
    ids=["after its farewell", "after the grace once its connection is gone"],
)
def test_a_trainer_leaves_nothing_behind_once_it_has_gone(server, leave):
    """Its id and secret join no more, and neither its record nor its step count is kept."""

    async def scenario():
        async with FakeSimulator(server.url):
            ws, trainer_id = await open_trainer(server.url)
            secret = ws.trainer_secret
            answer = await ask_session(ws, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            await send_packed(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "s"})
            await recv_packed(worker)
            counted = dict(server.pairing.steps)
            await worker.close()
            await leave(server, ws, trainer_id)
            left = records(server), dict(server.pairing.steps)
            answer = await rejoin(server.url, trainer_id, secret)
            fresh, fresh_id = await open_trainer(server.url)  # the server goes on granting new trainers
            await fresh.close()
            return counted, left, answer, fresh_id

    counted, left, answer, fresh_id = run_scenario(scenario())
    assert list(counted.values()) == [1] and left == (0, {})
    assert list(answer) == [C.PROMOTION_DETAIL_KEY] and SECRET_NEEDED in answer[C.PROMOTION_DETAIL_KEY]
    assert fresh_id.startswith(C.TRAINER_ID_PREFIX)


def test_a_trainer_that_rejoins_within_the_grace_keeps_its_record(server):
    """A node whose connection dropped rejoins under its id within the grace and keeps it past that grace; its
    record ends only once it has gone again."""

    async def scenario():
        ws, trainer_id = await open_trainer(server.url)
        await ws.close()
        again = await open_client(server.url, C.ROLE_TRAINER, key=TEST_API_KEY)
        await recv_json(again)
        await send_json(again, C.KIND_JOIN_TRAINER, trainer_id=trainer_id, trainer_secret=ws.trainer_secret)
        rejoined = (await recv_json(again))["data"]
        await asyncio.sleep(2 * server.settings.release_grace)  # past the first departure's grace
        kept = records(server)
        await again.close()
        await async_eventually(lambda: records(server) == 0)
        return trainer_id, rejoined, kept

    trainer_id, rejoined, kept = run_scenario(scenario())
    assert rejoined["trainer_id"] == trainer_id and kept == 1


def test_records_stay_bounded_under_a_loop_of_first_joins(server):
    """Short connections each doing a first join, faster than their grace runs out, hold at most the bounded number
    of departed records (here 8), not one per connection."""
    server.settings.release_grace = 600.0  # no grace ends during the loop: only the bound keeps records down
    server.pairing.sessions.trainers.max_departed = 8

    async def scenario():
        for _ in range(40):
            ws, _ = await open_trainer(server.url)
            await ws.close()
        await async_eventually(lambda: sum(p.role == C.ROLE_TRAINER and p.closed.is_set() for p in server.peers) == 40)
        held = records(server)
        ws, trainer_id = await open_trainer(server.url)  # and the server still serves
        await ws.close()
        return held, trainer_id

    held, trainer_id = run_scenario(scenario())
    assert held == 8 and trainer_id


@pytest.mark.parametrize(
    "churn_key, kept", [(OTHER_KEY, True), (TEST_API_KEY, False)], ids=["another account", "its own account"]
)
def test_joins_in_a_loop_forget_only_their_own_accounts_departed_trainers(server, churn_key, kept):
    """While a trainer's control connection is down, more short connections than the bound (here 8) join and leave.
    Another account's leave the trainer's record alone: its node rejoins under its id, past the grace its session
    lives on and its worker is answered. Its own account's are held to the bound as before: its record is forgotten
    and its rejoin refused like any id the server does not know."""
    server.settings.release_grace = 20 * UNIT  # the cut and the loop fit in it; its end is then waited for
    server.pairing.sessions.trainers.max_departed = 8

    async def scenario():
        async with FakeSimulator(server.url):
            ws, trainer_id = await open_trainer(server.url)
            answer = await ask_session(ws, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            await ws.close()  # the short cut
            await async_eventually(lambda: server.pairing.sessions.trainers.departed_count(0) == 1)
            for _ in range(12):
                churner, _ = await open_trainer(server.url, key=churn_key)
                await churner.close()
            churn_account = 1 if churn_key == OTHER_KEY else 0
            await async_eventually(lambda: server.pairing.sessions.trainers.departed_count(churn_account) == 8)
            back = await open_client(server.url, C.ROLE_TRAINER, key=TEST_API_KEY)  # the node, its connection back
            await recv_json(back)
            await send_json(back, C.KIND_JOIN_TRAINER, trainer_id=trainer_id, trainer_secret=ws.trainer_secret)
            again = (await recv_json(back))["data"]
            await asyncio.sleep(2 * server.settings.release_grace)  # past the cut's grace
            live = bool(server.pairing.sessions.live)
            await send_packed(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "s"})
            reply = await recv_packed(worker)
            for connection in (worker, back):
                await connection.close()
            return trainer_id, again, live, reply

    trainer_id, again, live, reply = run_scenario(scenario())
    if kept:
        assert again["trainer_id"] == trainer_id
        assert live and reply["0"] == {"runner": 0, "arg": 1}
    else:
        assert list(again) == [C.PROMOTION_DETAIL_KEY] and SECRET_NEEDED in again[C.PROMOTION_DETAIL_KEY]
        assert not live  # the node joins again as a new trainer; the forgotten trainer's session ends


def test_refused_joins_are_logged_at_a_bounded_rate(server, caplog):
    """A client repeating join_trainer on one connection as fast as it can is refused each time, in a bounded
    number of log lines (one per interval), and the connection keeps being served."""
    caplog.set_level(logging.INFO, logger="localserver")
    repeats = 300

    async def scenario():
        ws, trainer_id = await open_trainer(server.url)
        started = time.monotonic()
        for _ in range(repeats):
            await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=trainer_id)
        answers = [(await recv_json(ws))["data"] for _ in range(repeats)]
        elapsed = time.monotonic() - started
        await ws.close()
        return answers, elapsed

    answers, elapsed = run_scenario(scenario())
    assert all("asks join_trainer once" in a[C.PROMOTION_DETAIL_KEY] for a in answers)
    lines = [r for r in caplog.records if "join_trainer refused" in r.getMessage()]
    assert 1 <= len(lines) <= 2 + elapsed / THROTTLE_INTERVAL


def test_a_trainer_is_told_the_runners_it_holds_once_a_session_ends(server):
    """After one of two sessions ends, the trainer's totals are set to the other session's env runners and workers
    (its own totals count every session it opened); once none is left, to zero."""

    async def scenario():
        async with FakeSimulator(server.url, runner_limit=4):
            trainer, trainer_id = await open_trainer(server.url)
            sessions = []
            for runners, worker_id in ((2, "a"), (1, "b")):
                answer = await ask_session(trainer, trainer_id, runners, {"worker_id": worker_id})
                sessions.append((answer["session_id"], worker_id))
                total = sum(s.num_runners for s in server.pairing.sessions.live.values())
                await send_json(
                    trainer,
                    C.KIND_VAR_UPDATE,
                    data={
                        C.VAR_UPDATE_KEY: {C.VAR_ENV_RUNNER_TOTAL: total, C.VAR_WORKER_TOTAL: 1 + (worker_id == "b")}
                    },
                )
            await async_eventually(lambda: all(s.workers == 1 for s in server.pairing.sessions.live.values()))
            told = []
            for worker_ref, worker_id in sessions:
                worker = await open_worker(server.url, [], worker_ref, worker_id=worker_id)
                await send_packed(
                    worker, {"type": "farewell", "worker_id": worker_id, "session_ref": worker_ref, "rid": "f"}
                )
                assert (await recv_packed(worker))["ended"] == 1
                while (frame := await recv_json(trainer))["type"] != C.KIND_VARIABLES:
                    pass
                told.append(frame["data"])
                await worker.close()
            await trainer.close()
            return told

    told = run_scenario(scenario())
    assert told == [
        {C.VAR_ENV_RUNNER_TOTAL: 1, C.VAR_WORKER_TOTAL: 1},
        {C.VAR_ENV_RUNNER_TOTAL: 0, C.VAR_WORKER_TOTAL: 0},
    ]
