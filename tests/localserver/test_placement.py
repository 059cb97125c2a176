"""A session's env runners placed over the account's simulators: each simulator serving its share under a reference
of its own, requests routed to wherever their runner sits, the session ended as a whole; a simulator whose loop is
held passed over (or named as the cause); a request racing a simulator's join waiting for it. Plain websockets
clients play the simulators, runners, trainer and workers."""

import asyncio
import time

import pytest
from session_kit import (
    FakeRunner,
    FakeSimulator,
    ask_session,
    exchange,
    open_trainer,
    open_worker,
    run_scenario,
    session_of,
)
from support import MS, async_eventually
from websockets.exceptions import ConnectionClosed

from localserver import constants as C
from localserver.testing import recv_json, send_json

UNIT = 100 * MS


@pytest.fixture
def server(local_server):
    """The local server with short time limits and session lines on."""
    s = local_server.settings
    s.invite_timeout, s.runner_open_timeout, s.runner_grace, s.release_grace, s.reply_timeout = (
        10 * UNIT,
        10 * UNIT,
        5 * UNIT,
        2 * UNIT,
        20 * UNIT,
    )
    s.join_wait, s.session_lines = 20 * UNIT, True
    return local_server


async def next_of_kind(ws, kind, timeout=10_000 * MS):
    while True:
        frame = await recv_json(ws, timeout=timeout)
        if frame["type"] == kind:
            return frame["data"]


def lines(sim):
    return [f["data"]["note"] for f in sim.frames if f["type"] == C.KIND_SERVICE_LOG]


async def simulators(server, *limits, **options):
    sims = [FakeSimulator(server.url, runner_limit=limit, **options) for limit in limits]
    for sim in sims:
        await sim.__aenter__()
    return sims


async def leave(*sims):
    for sim in sims:
        await sim.__aexit__(None, None, None)


async def spread_session(server, going):
    """A trainer's session of three runners, opened with a simulator of 3 and ``going`` (of 2) connected: slots 0 and 1
    on the first, slot 2 on ``going``, whose runner has opened; and a worker that assigned all three. The trainer
    connection, its trainer id and the worker connection."""
    trainer, trainer_id = await open_trainer(server.url)
    answer = await ask_session(trainer, trainer_id, 3)
    worker = await open_worker(server.url, [0, 1, 2], answer["session_id"])
    await going.runner(0)
    return trainer, trainer_id, worker


def test_a_session_spreads_over_simulators_and_ends_on_every_one(server):
    """Four runners over simulators of 1, 1 and 2: each simulator gets a session of its share under its own
    reference; a process worker's request over three runners on two simulators is split to the runners where they sit and joined, a
    thread worker's slot 3 reaches the second runner of the third simulator; the trainer's farewell ends the session
    on every simulator, whose runners are then free for the next session."""

    async def scenario():
        sims = await simulators(server, 1, 1, 2)
        try:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 4, {"worker_id": "w"})
            trainer_line = await next_of_kind(trainer, C.KIND_SERVICE_LOG)
            ids = ["p-0", "p-1", "p-2"]
            process = await open_worker(server.url, ids, answer["session_id"])
            joined = await exchange(process, {"type": "step", "action": {k: i for i, k in enumerate(ids)}, "rid": "j"})
            thread = await open_worker(server.url, [], answer["session_id"])
            # Slot numbers are the session's, across simulators: a thread worker names slot 3.
            await send_json(
                thread, C.KIND_ASSIGN_RUNNER, worker_id="w", runner_id="3", session_ref=answer["session_id"]
            )
            await recv_json(thread)
            single = await exchange(thread, {"type": "step", "action": {"0": 7}, "runner_index": 3, "rid": "t"})
            shares = [list(sim.sessions) for sim in sims]
            slot_3 = sims[1].runners[0].runner_ids[-1], sims[1].runners[0].requests[0]["rid"]
            served = [{i: len(r.requests) for i, r in sim.runners.items()} for sim in sims]
            await send_json(
                trainer, C.KIND_END_SESSIONS, trainer_id=trainer_id, trainer_secret=trainer.trainer_secret, data={}
            )
            farewell = await next_of_kind(trainer, C.KIND_END_SESSIONS)
            ended = await async_eventually(lambda: all(r.ended.is_set() for sim in sims for r in sim.runners.values()))
            for ws in (process, thread, trainer):
                await ws.close()
            again, again_id = await open_trainer(server.url)
            second = await ask_session(again, again_id, 4, {"worker_id": "v"})
            await again.close()
            return answer, trainer_line, joined, single, shares, served, farewell, ended, sims, second, slot_3
        finally:
            await leave(*sims)

    answer, trainer_line, joined, single, shares, served, farewell, ended, sims, second, slot_3 = run_scenario(
        scenario()
    )
    session_id = session_of(answer)
    # Each runner where the most are free: the simulator of 2 first, then one each.
    assert [[s["num_runners"] for s in got] for got in shares] == [[1], [1], [2]]
    refs = [got[0]["session_id"] for got in shares]
    assert len(set(refs + [answer["session_id"]])) == 4 and all(r.startswith(session_id + "-") for r in refs)
    assert f"session {session_id}: 4 env runners on 3 simulators: " in trainer_line["note"]
    for sim, count in zip(sims, (1, 1, 2), strict=True):
        assert f"session {session_id}: serving {count} of its 4 env runners for invite-" in lines(sim)[0]
        assert f"session {session_id} ended" in lines(sim)
    # The slots, in order: the simulator of 2 holds slots 0 and 1, then one slot each on the others.
    # (runner index on its simulator: the process worker's ids took slots 0, 1 and 2)
    assert {k: v["runner"] for k, v in joined.items() if k.startswith("p-")} == {"p-0": 0, "p-1": 1, "p-2": 0}
    assert joined["type"] == "step" and joined["rid"] == "j" and "runner_id" not in joined
    assert (single["runner_id"], "t/3") == slot_3 and single["0"] == {"runner": 0, "arg": 7}
    assert served == [{0: 1}, {0: 1}, {0: 1, 1: 1}]
    assert farewell["ended"] == 1 and ended
    assert "session_id" in second  # every simulator's runners free again


def test_a_shortage_counts_every_simulators_free_runners(server):
    """Runners short over all simulators together: the refusal counts them and names each simulator's offer and
    held count (a runner that another trainer's session holds among them); nothing more is placed anywhere."""

    async def scenario():
        sims = await simulators(server, 1, 1)
        busy = await simulators(server, 2)
        holder, holder_id = await open_trainer(server.url)
        try:
            held = await ask_session(holder, holder_id, 1, {"worker_id": "holder"})  # where most are free: on busy
            busy[0].active = 1
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 4)
            await trainer.close()
            live = list(server.pairing.sessions.live)
            return (
                answer,
                held,
                live,
                [len(sim.sessions) for sim in sims + busy],
                [sim.simulator_id for sim in sims + busy],
            )
        finally:
            await holder.close()
            await leave(*sims, *busy)

    answer, held, live, placed, ids = run_scenario(scenario())
    assert answer["detail"].startswith("4 env runners asked, 3 free on 3 simulators: ") and answer["simulators"] == 3
    for sid, offer, count in zip(ids, (1, 1, 2), (0, 0, 1), strict=True):
        assert f"simulator {sid} offers {offer}, {count} held by open sessions" in answer["detail"]
    assert placed == [0, 0, 1] and live == [session_of(held)]


def test_runners_that_do_not_open_on_one_simulator_fail_the_session_on_every_one(server):
    """One simulator of the session never opens its share: the trainer is told which, and the runners the other
    simulator opened are sent end."""

    async def scenario():
        opening = await simulators(server, 1)
        silent = await simulators(server, 1, open_runners=False)
        try:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2)
            runner = await opening[0].runner(0)
            await async_eventually(runner.ended.is_set)
            await trainer.close()
            return answer, silent[0].simulator_id
        finally:
            await leave(*opening, *silent)

    answer, sid = run_scenario(scenario())
    assert answer["detail"] == f"simulator {sid} opened 0 of 1 env runners within {10 * UNIT} s"
    assert server.pairing.sessions.live == {}


def test_a_simulator_lost_mid_session_fails_the_session_and_frees_the_others(server):
    """One simulator of a spread session goes (its runners with it): a request to its runner is answered with a
    notice within runner_grace, and once its runner has not come back within that grace the session fails as a whole:
    the other simulator's runners are sent end, a request to one of them is told why, the trainer's totals are set
    to what its live sessions hold, and a session as large as the simulator that stayed is served at once."""

    async def scenario():
        staying, going = await simulators(server, 3), await simulators(server, 2)
        try:
            trainer, trainer_id, worker = await spread_session(server, going[0])
            placed = [s["num_runners"] for s in staying[0].sessions + going[0].sessions]
            await leave(*going)  # the simulator and its runners are gone
            started = time.monotonic()
            lost = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 2})
            waited = time.monotonic() - started
            await async_eventually(lambda: not server.pairing.sessions.live)
            stayed = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 1})
            ended = await async_eventually(lambda: all(r.ended.is_set() for r in staying[0].runners.values()))
            totals = await next_of_kind(trainer, C.KIND_VARIABLES)
            started = time.monotonic()
            fresh = await ask_session(trainer, trainer_id, 3, {"worker_id": "x"})
            took = time.monotonic() - started
            for ws in (worker, trainer):
                await ws.close()
            return placed, lost, waited, stayed, ended, totals, fresh, took, going[0].simulator_id
        finally:
            await leave(*staying)

    placed, lost, waited, stayed, ended, totals, fresh, took, gone = run_scenario(scenario())
    assert placed == [2, 1]  # slots 0 and 1 on the simulator that stays, slot 2 on the one that goes
    assert lost["notice_code"] == C.NOTICE_CODE and waited < 10 * UNIT + 5 * UNIT  # runner_grace, not reply_timeout
    # The runner that stayed serves no more: its request is answered with the notice a lost runner's gets, naming why.
    assert stayed["notice_code"] == C.NOTICE_CODE and stayed["type"] == C.KIND_RELAY_NOTICE
    assert f"its share on simulator {gone} was lost" in stayed["reason"], stayed
    assert ended and totals == {C.VAR_ENV_RUNNER_TOTAL: 0, C.VAR_WORKER_TOTAL: 0}
    assert "session_id" in fresh and took < 10 * UNIT  # the stayed simulator's three runners, not a wait for them


def test_a_runner_found_closing_by_a_request_still_fails_its_session_when_it_goes(server):
    """A request reaches a runner whose connection is closing but has not left yet (its writes fail): the request
    waits for the runner's next connection, and when the connection then leaves with its simulator, the session fails
    as it would had the request come a moment later."""
    # Regression: the failed write emptied the slot, the leaving connection was taken for one that held none, and
    # the session stayed live for good, the runners that stayed held by it.

    def closing(*_):
        raise ConnectionClosed(None, None)

    async def scenario():
        staying, going = await simulators(server, 3), await simulators(server, 2)
        try:
            trainer, trainer_id, worker = await spread_session(server, going[0])
            (session,) = server.pairing.sessions.live.values()
            runner = server.pairing.links[(session.session_id, 2)].peer
            runner.ws.send_now = closing  # every write to the runner fails as on a connection that is closing
            try:
                lost = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 2})
                emptied = server.pairing.links[(session.session_id, 2)].peer is None
                await leave(*going)
                failed = await async_eventually(lambda: not server.pairing.sessions.live)
                await async_eventually(lambda: all(r.ended.is_set() for r in staying[0].runners.values()))
                fresh = await ask_session(trainer, trainer_id, 3, {"worker_id": "x"})
            finally:
                for ws in (worker, trainer):
                    await ws.close()
            return lost, emptied, failed, fresh
        finally:
            await leave(*staying)

    lost, emptied, failed, fresh = run_scenario(scenario())
    assert lost["notice_code"] == C.NOTICE_CODE and emptied
    assert failed
    assert "session_id" in fresh  # the next session is served, on the simulator that stayed


async def drop_on_session(sim):
    """Plays a simulator that closes its connection on its first session frame."""
    await async_eventually(lambda: any(f["type"] == C.KIND_SESSION for f in sim.frames))
    await sim.ws.close()


@pytest.mark.parametrize("fault", ["never-opens", "drops-on-session"])
def test_a_simulator_that_does_not_open_its_share_is_named_and_passed_over(server, fault):
    """A simulator with the most room takes a share and never serves it: the trainer is told which simulator failed
    to do what, at once when its connection closes (not at the end of runner_open_timeout); the next requests go
    to the simulator beside it while it has room. Only when no other has room is the first one chosen again, and
    once it opens a share it is chosen as any other."""

    async def scenario():
        (bad,), (good,) = await simulators(server, 8, open_runners=False), await simulators(server, 2)
        dropping = asyncio.create_task(drop_on_session(bad)) if fault == "drops-on-session" else None
        try:
            trainer, trainer_id = await open_trainer(server.url)
            started = time.monotonic()
            failed = await ask_session(trainer, trainer_id, 1, {"worker_id": "a"})
            took = time.monotonic() - started
            again = [await ask_session(trainer, trainer_id, 1, {"worker_id": w}) for w in ("b", "c")]
            placed_again = (len(good.sessions), [f for f in bad.frames if f["type"] == C.KIND_SESSION][1:])
            last = None
            if dropping is None:
                bad.open_runners = True  # the only one with room left: chosen again, and it opens its share now
                last = await ask_session(trainer, trainer_id, 1, {"worker_id": "d"})
            await trainer.close()
            return failed, took, again, placed_again, last, bad
        finally:
            if dropping is not None:
                await dropping
            await leave(bad, good)

    failed, took, again, (on_good, on_bad), last, bad = run_scenario(scenario())
    detail = failed["detail"]
    if fault == "drops-on-session":
        assert (
            detail.startswith("simulator ") and "closed its connection having opened 0 of its 1 env runners" in detail
        )
        assert took < 10 * UNIT  # at once, not at the end of runner_open_timeout
    else:
        assert detail.endswith(f"opened 0 of 1 env runners within {10 * UNIT} s"), detail
        assert "simulators" not in failed  # not a shortage: no runner-count remedy
    assert all("session_id" in answer for answer in again) and on_good == 2 and on_bad == []
    if fault == "never-opens":
        assert "session_id" in last and len(bad.sessions) == 1


@pytest.mark.parametrize("beside", [True, False], ids=["another-has-room", "none-answers"])
def test_a_simulator_that_answers_no_invite_gets_no_session(server, beside):
    """A simulator that answered invitations and then holds its loop answers no more: a session goes to one that
    answers when one has room (and the next request does not wait for the held one again); when none answers, the
    trainer is told within the invitation's bound that the simulator has not answered, not to check its connection.
    Once the simulator answers again, it is served."""

    async def scenario():
        held = await simulators(server, 8)
        other = await simulators(server, 2) if beside else []
        try:
            trainer, trainer_id = await open_trainer(server.url)
            before = await ask_session(trainer, trainer_id, 1, {"worker_id": "z"})
            assert "session_id" in before and len(held[0].sessions) == 1  # the most free: it answered then
            held[0].answers = False
            started = time.monotonic()
            first = await ask_session(trainer, trainer_id, 1, {"worker_id": "a"})
            took = time.monotonic() - started
            started = time.monotonic()
            second = await ask_session(trainer, trainer_id, 1, {"worker_id": "b"})
            took_again = time.monotonic() - started
            held[0].answers = True
            third = await ask_session(trainer, trainer_id, 1, {"worker_id": "c"})
            await trainer.close()
            return first, second, third, took, took_again, held[0], other
        finally:
            await leave(*held, *other)

    first, second, third, took, took_again, held, other = run_scenario(scenario())
    if beside:
        assert "session_id" in first and "session_id" in second
        assert [s["num_runners"] for s in other[0].sessions] == [1, 1] and len(held.sessions) == 2
        assert took_again < 10 * UNIT  # the held simulator was known silent: no second wait of invite_timeout
    else:
        for answer in (first, second):
            assert answer["detail"].startswith("no simulator could take 1 env runner: ")
            assert f"simulator {held.simulator_id} has not answered for " in answer["detail"]
            assert "one of its environments' calls may be holding it" in answer["detail"]
            assert "simulators" not in answer  # not a shortage: the client gives no runner-count remedy
        assert 10 * UNIT <= took < 10 * UNIT + 30 * UNIT
        seconds = int(second["detail"].split("has not answered for ")[1].split(" s")[0])
        assert seconds >= 2  # counted from the first invitation it left unanswered
    assert "session_id" in third and held.sessions[-1]["num_runners"] == 1


def test_a_silent_simulator_whose_runners_are_on_their_way_out_is_named_as_the_cause(server):
    """A simulator held by a call (one its trainer timed out on) after that trainer ended the call's session: its
    runner is still reported held, and is free once the call ends. A new request is told that the simulator has not
    answered, never that runners ran short (whose remedy, closing what holds env runners, would be wrong)."""
    # Issue 67: a new AsyncVectorEnv after a time-out was told to close what still held env runners, everything closed.

    async def scenario():
        (held,) = await simulators(server, 1)
        try:
            trainer, trainer_id = await open_trainer(server.url)
            first = await ask_session(trainer, trainer_id, 1, {"worker_id": "z"})
            held.active = 1  # its last report: the runner of that session, busy with the call
            await ask_session(trainer, trainer_id, 1, {"worker_id": "y"})  # refused (it holds one): the report lands
            session = server.pairing.sessions.live[session_of(first)]
            held.answers = False
            await asyncio.wrap_future(server.submit(server.pairing.end_session(session)))
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": "a"})
            await trainer.close()
            return answer, held
        finally:
            await leave(held)

    answer, held = run_scenario(scenario())
    assert answer["detail"].startswith("no simulator could take 1 env runner: "), answer
    assert f"simulator {held.simulator_id} has not answered for " in answer["detail"], answer
    assert "simulators" not in answer  # not a shortage: the client gives no runner-count remedy


def test_a_simulator_that_has_not_answered_yet_is_counted_with_its_last_report(server):
    """A simulator that has never answered an invitation (one just joined, its handlers not yet in place) is not
    taken for a held one: it is placed on with the load it last reported, as its runners open once it serves."""

    async def scenario():
        sims = await simulators(server, 2, answers=False)
        try:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2)
            await trainer.close()
            return answer, sims[0].sessions
        finally:
            await leave(*sims)

    answer, placed = run_scenario(scenario())
    assert "session_id" in answer and [s["num_runners"] for s in placed] == [2]


def test_a_request_racing_a_simulators_join_waits_for_it(server):
    """A session request while the account has no simulator waits join_wait for one: a simulator joining meanwhile
    serves it; with none joining, the refusal says none is connected."""

    async def scenario():
        trainer, trainer_id = await open_trainer(server.url)
        asking = asyncio.create_task(ask_session(trainer, trainer_id, 1))
        await asyncio.sleep(3 * UNIT)
        sims = await simulators(server, 1)
        try:
            served = await asking
        finally:
            await leave(*sims)
        # Asked only once the server has seen the simulator go: on a busy machine its close may still be on the
        # way, and the request would be placed on it (an invitation, then the runners' wait) instead.
        await async_eventually(
            lambda: not any(C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set() for p in list(server.peers))
        )
        started = time.monotonic()
        refused = await ask_session(trainer, trainer_id, 1, {"worker_id": "n"})
        waited = time.monotonic() - started
        await trainer.close()
        return served, refused, waited

    served, refused, waited = run_scenario(scenario())
    assert "session_id" in served
    assert refused == {"detail": "1 env runner asked, no simulator connected", "simulators": 0}
    assert 20 * UNIT <= waited < 20 * UNIT + 30 * UNIT


def test_a_request_right_after_a_restart_waits_for_the_runner_of_a_session_gone_with_the_old_server(server):
    """Right after a server restart its one-runner simulator still reports the runner of a session the old server
    placed, and has told the new server so before the trainer's request: the request waits for that runner, which the
    server ends once its relay is back (a runner of a session it does not hold), and is served once the simulator
    reports it gone (regression: refused at once for want of free runners, for a session that no longer exists)."""
    server.settings.free_wait = 100 * UNIT

    async def scenario():
        (sim,) = await simulators(server, 1, active=1)
        peer = next(p for p in list(server.peers) if C.KIND_JOIN_SIMULATOR in p.promotions)
        await send_json(sim.ws, C.KIND_VAR_UPDATE, data={"variables": {C.ACTIVE_RUNNERS_KEY: 1}})
        await async_eventually(lambda: peer.variables.get(C.ACTIVE_RUNNERS_KEY) == 1)
        stale = FakeRunner(server.url, sim.simulator_id, "session-01abcdef-before-the-restart", 0)
        trainer, trainer_id = await open_trainer(server.url)
        runs = []
        try:
            asking = asyncio.ensure_future(ask_session(trainer, trainer_id, 1))
            # The request has met the report: the simulator's answer to its invitation counts the runner it holds.
            await async_eventually(lambda: peer.frames(C.KIND_INVITE_REPLY))
            runs.append(asyncio.create_task(stale.run()))  # its relay back: told to end
            await async_eventually(stale.ended.is_set)
            early = asking.done()
            sim.active = 0
            await send_json(sim.ws, C.KIND_VAR_UPDATE, data={"variables": {C.ACTIVE_RUNNERS_KEY: 0}})
            answer = await asking
            return early, answer, sim.sessions, [r["type"] for r in stale.requests]
        finally:
            for task in runs:
                task.cancel()
            await asyncio.gather(*runs, return_exceptions=True)
            await trainer.close()
            await leave(sim)

    early, answer, placed, told = run_scenario(scenario())
    assert not early, answer
    assert "session_id" in answer and [s["num_runners"] for s in placed] == [1]
    assert told == [C.KIND_END]
