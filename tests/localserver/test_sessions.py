"""Sessions, pairing and request routing through real websockets clients playing simulator, runners, trainer and workers."""

import asyncio
import logging
import time

import numpy as np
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

from kestrix._internal import codec
from localserver import constants as C
from localserver.faults import RUNNER_REPLY, RUNNER_REQUEST
from localserver.frames import TextParts
from localserver.packing import unpack
from localserver.testing import recv_json, recv_packed, send_json, send_packed

UNIT = 100 * MS
# An array as the package's codec writes it (np.array([1, 2], np.uint8)); the server hands it on byte for byte.
ARRAY = {"is_ndarray": True, "dtype": "uint8", "shape": [2], "buffer": b"\x01\x02"}
SECRET = "account-key-in-the-config-xyz"


@pytest.fixture
def server(local_server):
    """The local server with short time limits, so failure paths end quickly."""
    s = local_server.settings
    s.invite_timeout, s.runner_open_timeout, s.runner_grace, s.release_grace, s.reply_timeout, s.join_wait = (
        5 * UNIT,
        10 * UNIT,
        5 * UNIT,
        2 * UNIT,
        10 * UNIT,
        5 * UNIT,
    )
    return local_server


def strip(request):
    return {k: v for k, v in request.items() if k != "relay_ref"}


def test_session_pairs_workers_with_runners_and_routes_requests(server, caplog):
    """open_session places runners on the simulator; each worker request reaches its runner in runner texts and
    comes back with the worker's rid; the session keeps no configuration entry but the worker id."""
    caplog.set_level(logging.DEBUG, logger="localserver")

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2, {"url": server.url, "worker_id": "w", "api_key": SECRET})
            first, second = (
                await open_worker(server.url, [0], answer["session_id"]),
                await open_worker(server.url, [1], answer["session_id"]),
            )
            replies = [
                await exchange(
                    first,
                    {
                        "type": "make",
                        "framework": {"0": "gym"},
                        "env_id": {"0": "CartPole-v1"},
                        "make_options": {"0": None},
                        "entry_points": {"0": None},
                        "runner_index": 0,
                        "rid": "p-1",
                    },
                ),
                await exchange(
                    first, {"type": "step", "action": {"0": ARRAY, "2": 1}, "runner_index": 0, "rid": "p-2"}
                ),
                await exchange(
                    second, {"type": "reset", "seeds": {"1": 5}, "reset_options": {"1": None}, "runner_index": 1}
                ),
                await exchange(first, {"type": "close", "env_numbers": ["0", "2"], "runner_index": 0, "rid": "p-3"}),
            ]
            for ws in (first, second, trainer):
                await ws.close()
            runners = [await sim.runner(0), await sim.runner(1)]
            return answer, sim.frames, replies, runners

    answer, sim_frames, replies, runners = run_scenario(scenario())
    session_id = session_of(answer)
    assert session_id.startswith(C.SESSION_ID_PREFIX + "-") and C.SESSION_DETAIL_KEY not in answer
    assert [f["type"] for f in sim_frames[:2]] == ["invite", "session"]
    # The simulator is told the session under a reference of its own: the session id and a random part.
    runner_ref = sim_frames[1]["data"]["session_id"]
    assert sim_frames[1]["data"] == {"session_id": runner_ref, "num_runners": 2}
    assert runner_ref.startswith(session_id + "-") and len(runner_ref) > len(session_id) + 16
    # The trainer is told a worker reference of its own, which its workers name: not the simulator's.
    worker_ref = answer["session_id"]
    assert (
        worker_ref.startswith(session_id + "-") and len(worker_ref) > len(session_id) + 16 and worker_ref != runner_ref
    )
    assert [strip(r) for r in runners[0].requests] == [
        {
            "type": "make",
            "framework": {"0": "gym"},
            "env_ids": {"0": "CartPole-v1"},
            "env_option": {"0": None},
            "entry_point": {"0": None},
            "rid": "p-1/0",
        },
        {"type": "step", "actions": {"0": ARRAY, "2": 1}, "rid": "p-2/0"},
        {"type": "close", "keys": ["0", "2"], "rid": "p-3/0"},
    ]
    assert [strip(r) for r in runners[1].requests] == [{"type": "reset", "seeds": {"1": 5}, "options": {"1": None}}]
    runner_0, runner_1 = runners[0].runner_ids[-1], runners[1].runner_ids[-1]
    assert replies == [
        {"0": {"runner": 0, "arg": "CartPole-v1"}, "type": "make", "runner_id": runner_0, "rid": "p-1"},
        {
            "0": {"runner": 0, "arg": ARRAY},
            "2": {"runner": 0, "arg": 1},
            "type": "step",
            "runner_id": runner_0,
            "rid": "p-2",
        },
        {"1": {"runner": 1, "arg": 5}, "type": "reset", "runner_id": runner_1},
        {"type": "close", "runner_id": runner_0, "rid": "p-3"},
    ]
    session = server.pairing.sessions.live[session_id]
    assert SECRET not in repr(vars(session)) and SECRET not in caplog.text
    trainer_peer = next(p for p in server.peers if p.role == C.ROLE_TRAINER)
    assert server.received_containing(SECRET) == [f"#{trainer_peer.number} open_session"]


def test_process_worker_request_is_split_across_runners_and_joined(server):
    """Maps keyed by runner id reach each runner with its own share; the worker gets one joined reply."""

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2)
            worker = await open_worker(server.url, ["rllib-1", "rllib-2"], answer["session_id"])
            reply = await exchange(
                worker, {"type": "step", "action": {"rllib-1": 10, "rllib-2": 20}, "worker_id": 1, "rid": "q"}
            )
            await worker.close()
            await trainer.close()
            return reply, [strip(r) for i in (0, 1) for r in (await sim.runner(i)).requests]

    reply, requests = run_scenario(scenario())
    assert requests == [
        {"type": "step", "actions": {"rllib-1": 10}, "rid": "q/0"},
        {"type": "step", "actions": {"rllib-2": 20}, "rid": "q/1"},
    ]
    assert reply == {
        "rllib-1": {"runner": 0, "arg": 10},
        "rllib-2": {"runner": 1, "arg": 20},
        "type": "step",
        "rid": "q",
    }


@pytest.mark.parametrize(
    ("simulator", "count", "detail", "simulators"),
    [
        (None, 1, "1 env runner asked, no simulator connected", 0),
        ({"runner_limit": 2}, 3, "3 env runners asked, 2 free on 1 simulator: simulator simulator-", 1),
        ({"runner_limit": 4, "active": 3}, 2, "2 env runners asked, 1 free on 1 simulator: simulator simulator-", 1),
        (
            {"runner_limit": 8},
            5,
            "this server grants at most 4: start this server with python -m localserver "
            "--max-env-runners 5 to grant more",
            None,
        ),
        ({"runner_limit": 4}, 0, "num_env_runners must be a positive integer, not 0", None),
        ({"runner_limit": 4, "open_runners": False}, 2, "opened 0 of 2 env runners within", None),
    ],
    ids=["no-simulator", "over-limit", "busy", "over-grant", "zero", "runners-never-open"],
)
def test_session_the_server_cannot_serve_is_answered_with_a_detail(server, simulator, count, detail, simulators):
    """A session that cannot be placed gets a session answer with a detail and no session id; a refusal for want
    of runners says how many simulators are connected (none: the trainer is told to start one)."""
    server.settings.free_wait = 30 * UNIT  # above every other row's own wait (join_wait, runner_open_timeout)

    async def scenario():
        sim = FakeSimulator(server.url, **simulator) if simulator else None
        if sim:
            await sim.__aenter__()
        try:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, count)
            await trainer.close()
            return answer
        finally:
            if sim:
                await sim.__aexit__(None, None, None)

    started = time.monotonic()
    answer = run_scenario(scenario())
    assert detail in answer["detail"] and answer.get("simulators") == simulators
    assert set(answer) == {"detail"} | ({"simulators"} if simulators is not None else set())
    assert server.pairing.sessions.live == {}
    # Runners a simulator reports that no session of this server holds are waited for (a session placed before a
    # restart: their relays, back, are told to end), then counted; nothing else is waited for.
    waited = time.monotonic() - started
    assert (
        waited >= server.settings.free_wait if (simulator or {}).get("active") else waited < server.settings.free_wait
    )


def test_runner_that_drops_mid_request_gets_it_again_after_reconnecting(server):
    """A runner connection lost while a request is out: the request goes again, same rid, to the reconnected runner."""
    dropped = []

    def behaviour(request):
        if request["type"] == "step" and not dropped:
            dropped.append(request["rid"])
            return "drop"
        return None

    async def scenario():
        async with FakeSimulator(server.url, behaviour=behaviour) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            reply = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "s-1"})
            runner = await sim.runner(0)
            await worker.close()
            await trainer.close()
            return reply, runner

    reply, runner = run_scenario(scenario())
    assert [r["rid"] for r in runner.requests] == ["s-1/0", "s-1/0"]
    assert len(runner.runner_ids) == 2 and reply["runner_id"] == runner.runner_ids[1] and reply["rid"] == "s-1"


def test_request_for_a_busy_runner_waits_its_turn_and_an_ended_session_answers_the_one_out(server):
    """Two workers step one runner at once: each gets its own reply, one after the other. A session that ends while
    a request is out answers it with a notice at once."""

    async def scenario():
        async with FakeSimulator(server.url, behaviour=lambda r: "silent" if r["rid"] == "c/0" else 2 * UNIT) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            first, second = (
                await open_worker(server.url, [0], answer["session_id"]),
                await open_worker(server.url, [0], answer["session_id"]),
            )
            runner = await sim.runner(0)
            await send_packed(first, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "a"})
            while not runner.requests:  # the second is sent while the runner is busy with the first
                await asyncio.sleep(UNIT / 10)
            await send_packed(second, {"type": "step", "action": {"1": 2}, "runner_index": 0, "rid": "b"})
            replies = [await recv_packed(first), await recv_packed(second)]
            await send_packed(first, {"type": "step", "action": {"0": 3}, "runner_index": 0, "rid": "c"})
            while len(runner.requests) < 3:
                await asyncio.sleep(UNIT / 10)
            session = server.pairing.sessions.live[session_of(answer)]
            await asyncio.wrap_future(server.submit(server.pairing.end_session(session)))
            notice = await recv_packed(first, timeout=5 * UNIT)
            for ws in (first, second, trainer):
                await ws.close()
            return replies, notice, runner

    replies, notice, runner = run_scenario(scenario())
    assert [r["rid"] for r in runner.requests[:3]] == ["a/0", "b/0", "c/0"]
    assert [(r["rid"], list(r)[0]) for r in replies] == [("a", "0"), ("b", "1")]
    assert notice["notice_code"] == C.NOTICE_CODE and "has ended" in notice["reason"]


def test_each_request_gets_its_full_time_limit_after_an_earlier_one_was_answered(server):
    """A request sent while the time limit of the one before is still running is timed from its own sending."""

    async def scenario():
        async with FakeSimulator(server.url, behaviour=lambda r: 6 * UNIT if r["rid"] == "a/0" else "silent"):
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            first = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "a"})
            sent = time.monotonic()
            notice = await exchange(worker, {"type": "step", "action": {"0": 2}, "runner_index": 0, "rid": "b"})
            waited = time.monotonic() - sent
            await worker.close()
            await trainer.close()
            return first, notice, waited

    first, notice, waited = run_scenario(scenario())
    assert first["rid"] == "a" and "gave no reply within" in notice["reason"]
    assert waited >= 9 * UNIT  # the limit is 10 units; the first request's would have ended after 4


@pytest.mark.parametrize(
    ("request_timeout", "answered"),
    [
        pytest.param(20 * UNIT, True, id="its-own-limit-above-the-servers"),
        pytest.param(None, False, id="no-limit"),
        pytest.param(float("inf"), False, id="an-infinite-limit"),
        pytest.param(..., False, id="none-named"),
        pytest.param(2 * UNIT, False, id="its-own-limit-below"),
    ],
)
def test_the_wait_for_a_runner_follows_the_limit_the_request_names(server, request_timeout, answered):
    """A request that names its worker's limit of one send (request_timeout) is waited for that long and the grace
    more, never cut at the server's own window (reply_timeout, 10 units) while its worker still waits; a request that
    names none, or whose worker waits without limit, gets that window (it is then the worker's only bound). The notice
    of a request given up carries its rid (its worker may wait for another request by then), and the limit never
    reaches the runner."""
    # Issue 67: a trainer that raised its limit had every call longer than 60 s cut by the server's fixed window.
    # And a trainer without a limit (None) then waited for ever on a runner silent on an open connection: an
    # AsyncVectorEnv's step after its simulator was killed hung.
    server.settings.reply_grace = 1 * UNIT
    request = {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "a"}
    if request_timeout is not ...:
        request[C.REQUEST_TIMEOUT_KEY] = request_timeout

    async def scenario():
        async with FakeSimulator(server.url, behaviour=lambda r: 15 * UNIT) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            sent = time.monotonic()
            reply = await exchange(worker, request)
            waited = time.monotonic() - sent
            await worker.close()
            await trainer.close()
            return reply, waited, sim.runners[0].requests

    reply, waited, seen = run_scenario(scenario())
    assert reply["rid"] == "a"
    assert ("notice_code" not in reply) == answered, reply
    if request_timeout == 2 * UNIT:
        assert waited < 10 * UNIT and f"within {2 * UNIT + 1 * UNIT} s" in reply["reason"], (waited, reply)
    elif not answered:
        assert f"within {10 * UNIT} s" in reply["reason"], reply  # the server's own window
    assert all(C.REQUEST_TIMEOUT_KEY not in r for r in seen), seen


@pytest.mark.parametrize(
    ("setup", "request_", "reason"),
    [
        ("silent-runner", {"type": "step", "action": {"0": 1}, "runner_index": 0}, "gave no reply within"),
        ("omit-request", {"type": "step", "action": {"0": 1}, "runner_index": 0}, "gave no reply within"),
        ("assigned", {"type": "step", "action": {"0": 1}, "runner_index": 1}, "runner '1' is not assigned"),
        ("assigned", {"type": "step", "action": 3}, "is not a map keyed by runner id"),
        ("ended", {"type": "step", "action": {"0": 1}, "runner_index": 0}, "has ended"),
    ],
)
def test_undeliverable_request_is_answered_with_a_relay_notice(server, setup, request_, reason):
    """A request no runner can answer comes back as a relay notice naming why, and the connection keeps serving."""
    if setup == "omit-request":
        server.faults.omit[RUNNER_REQUEST] = 1

    async def scenario():
        behaviour = (lambda r: "silent") if setup == "silent-runner" else None
        async with FakeSimulator(server.url, behaviour=behaviour):
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2)
            worker = await open_worker(server.url, [0], answer["session_id"])
            if setup == "ended":
                await asyncio.wrap_future(
                    server.submit(server.pairing.end_session(server.pairing.sessions.live[session_of(answer)]))
                )
            notice = await exchange(worker, request_)
            await worker.close()
            await trainer.close()
            return notice

    notice = run_scenario(scenario())
    assert notice["notice_code"] == C.NOTICE_CODE and reason in notice["reason"]


@pytest.mark.parametrize(
    ("switch", "seen"),
    [
        ({"delay": {RUNNER_REPLY: 3 * UNIT}}, "late"),
        ({"omit": {RUNNER_REPLY: 1}}, "none"),
        ({"cut": {RUNNER_REPLY: 1}}, "cut"),
        ({"cut": {RUNNER_REQUEST: 1}}, "reply"),  # the runner reconnects and gets the request again
    ],
    ids=["delay-reply", "drop-reply", "cut-worker", "cut-runner"],
)
def test_fault_switches_of_the_routed_relay(server, switch, seen):
    """Runner replies can be delayed or dropped, and the worker or runner connection cut, by name."""
    for name, value in switch.items():
        setattr(server.faults, name, value)

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            await send_packed(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "f"})
            loop = asyncio.get_running_loop()
            start = loop.time()
            try:
                reply = await recv_packed(worker, timeout=2 * UNIT)
                outcome = "late" if loop.time() - start >= 2 * UNIT else "reply"
                assert reply["rid"] == "f"
            except TimeoutError:
                try:
                    reply = await recv_packed(worker, timeout=5 * UNIT)
                    outcome = "late"
                except TimeoutError:
                    outcome = "none"
                except ConnectionClosed:
                    outcome = "cut"
            except ConnectionClosed:
                outcome = "cut"
            runner = await sim.runner(0)
            await worker.close()
            await trainer.close()
            return outcome, runner

    outcome, runner = run_scenario(scenario())
    assert outcome == seen
    if seen == "reply":
        assert len(runner.runner_ids) == 2


def test_farewell_and_lost_workers_release_runners_and_a_leaving_trainer_ends_its_session(server):
    """A farewell clears its runner at once (no reply to the worker); a worker that drops has its runner cleared
    after the grace period; when the trainer leaves for good, its runners are told to end."""

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 2)
            leaving, dropping = (
                await open_worker(server.url, [0], answer["session_id"]),
                await open_worker(server.url, [1], answer["session_id"]),
            )
            runners = [await sim.runner(0), await sim.runner(1)]
            await send_packed(leaving, {"type": "farewell", "runner_id": 0, "seq": 0})
            await async_eventually(lambda: runners[0].requests)
            await dropping.close()
            await async_eventually(lambda: runners[1].requests)
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(leaving.recv(), 2 * UNIT)  # no reply to a farewell
            await leaving.close()
            await trainer.close()
            await async_eventually(lambda: all(r.ended.is_set() for r in runners))
            return answer, runners

    answer, runners = run_scenario(scenario())
    assert [[r["type"] for r in runner.requests] for runner in runners] == [["clear", "end"], ["clear", "end"]]
    assert session_of(answer) not in server.pairing.sessions.live


def test_unpaired_worker_gets_a_notice_when_echo_is_off(server):
    """With echo_unpaired off, a worker request on a connection that belongs to no session gets a relay notice."""
    server.settings.echo_unpaired = False

    async def scenario():
        worker = await open_worker(server.url, [0])
        notice = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0})
        await worker.close()
        return notice

    assert "belongs to no session" in run_scenario(scenario())["reason"]


def test_unpaired_worker_farewell_is_not_echoed(server):
    """The echo never answers a farewell: the next message the worker reads is the echo of its next request."""

    async def scenario():
        worker = await open_worker(server.url, [0])
        await send_packed(worker, {"type": "farewell", "runner_id": 0, "seq": 0})
        echo = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0})
        await worker.close()
        return echo

    assert run_scenario(scenario())["type"] == "step"


def test_trainer_hears_heartbeats_of_its_routed_steps_and_session_lines(server):
    """With heartbeats on, a trainer hears how much of its step credit is left, and gets a line for its session."""
    s = server.settings
    s.heartbeat_interval, s.step_budget, s.session_lines = UNIT, 100, True

    async def scenario():
        async with FakeSimulator(server.url):
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": "w"})
            worker = await open_worker(server.url, [0], answer["session_id"])
            for rid in ("s-1", "s-2"):
                await exchange(worker, {"type": "step", "action": {"0": 1, "1": 0}, "runner_index": 0, "rid": rid})
            frames = {}
            while "heartbeat" not in frames:
                frame = await recv_json(trainer, timeout=50 * UNIT)
                frames.setdefault(frame["type"], frame["data"])
            await worker.close()
            await trainer.close()
            return frames

    frames = run_scenario(scenario())
    assert frames["heartbeat"] == {"count": 96, "total": 100}  # two steps of two environments
    assert frames["service_log"]["service"] == C.SERVICE_NAME and "1 env runners" in frames["service_log"]["note"]


@pytest.mark.parametrize("count, remedy", [(1, False), (4, True)], ids=["below the grant", "at the grant"])
def test_a_session_line_at_the_grant_names_the_local_remedy(server, count, remedy):
    """A trainer's session line for a session of as many env runners as the server grants (a trainer that asked for
    more cut its request to it) names --max-env-runners; one below it does not."""
    server.settings.session_lines = True

    async def scenario():
        async with FakeSimulator(server.url, runner_limit=4):
            trainer, trainer_id = await open_trainer(server.url)
            await ask_session(trainer, trainer_id, count)
            note = (await next_of_kind(trainer, C.KIND_SERVICE_LOG, 10))["note"]
            await trainer.close()
            return note

    note = run_scenario(scenario())
    assert f"{count} env runners on simulator-" in note and note.endswith(C.AT_GRANT_NOTE) is remedy
    assert "--max-env-runners N" in C.AT_GRANT_NOTE and "dashboard" not in C.AT_GRANT_NOTE


async def report_active(sim, count):
    """The simulator reports how many runners it serves, as a kestrix simulator does whenever the count moves."""
    sim.active = count
    await send_json(sim.ws, C.KIND_VAR_UPDATE, data={"variables": {C.ACTIVE_RUNNERS_KEY: count}})


async def next_of_kind(ws, kind, timeout):
    while True:
        frame = await recv_json(ws, timeout=timeout)
        if frame["type"] == kind:
            return frame["data"]


def test_trainer_farewell_ends_its_sessions_once_their_runners_are_free(server):
    """end_sessions ends every session of the trainer the connection joined as, and no other; it is answered only
    once the simulator reports the runners gone. A connection that did not join as a trainer ends nothing."""

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            leaving, leaving_id = await open_trainer(server.url)
            staying, staying_id = await open_trainer(server.url)
            for worker_id, count in (("a", 2), ("b", 1)):
                assert "session_id" in await ask_session(leaving, leaving_id, count, {"worker_id": worker_id})
            kept = session_of(await ask_session(staying, staying_id, 1, {"worker_id": "c"}))
            await report_active(sim, 4)
            await send_json(sim.ws, C.KIND_END_SESSIONS, trainer_id=leaving_id, data={})
            await send_json(
                leaving,
                C.KIND_END_SESSIONS,
                trainer_id=leaving_id,
                trainer_secret=leaving.trainer_secret,
                data={"rid": "7"},
            )
            await async_eventually(lambda: list(server.pairing.sessions.live) == [kept])
            with pytest.raises(TimeoutError):  # the simulator still reports them
                await next_of_kind(leaving, C.KIND_END_SESSIONS, 3 * UNIT)
            await report_active(sim, 1)
            answer = await next_of_kind(leaving, C.KIND_END_SESSIONS, 10_000 * MS)
            refused = await async_eventually(
                lambda: [f["data"] for f in sim.frames if f["type"] == C.KIND_END_SESSIONS]
            )
            await leaving.close()
            await staying.close()
            return answer, refused, kept

    answer, refused, kept = run_scenario(scenario())
    assert answer == {"ended": 2, "runners_free": True, "rid": "7"}
    assert list(refused[0]) == ["detail"]
    assert list(server.pairing.sessions.live) == [kept]


def test_farewell_naming_a_worker_with_a_rid_is_answered_once_its_runners_are_free(server):
    """A farewell naming a worker and its session's worker reference ends that session; carrying a rid it is answered when the runners are
    reported free (runners_free false when the reports do not come within free_timeout)."""
    server.settings.free_timeout = 3 * UNIT

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            w1 = (await ask_session(trainer, trainer_id, 1, {"worker_id": "w1"}))["session_id"]
            first = await sim.runner(0)
            w2 = (await ask_session(trainer, trainer_id, 1, {"worker_id": "w2"}))["session_id"]
            await report_active(sim, 2)
            worker = await open_worker(server.url, [])
            await send_packed(worker, {"type": "farewell", "worker_id": "w1", "session_ref": w1, "rid": "f-1"})
            await async_eventually(lambda: first.ended.is_set())
            await report_active(sim, 1)
            freed = await recv_packed(worker)
            await send_packed(worker, {"type": "farewell", "worker_id": "w2", "session_ref": w2, "rid": "f-2"})
            late = await recv_packed(worker)  # the simulator never reports this one gone
            await worker.close()
            await trainer.close()
            return freed, late

    freed, late = run_scenario(scenario())
    assert freed == {"type": "farewell", "rid": "f-1", "ended": 1, "runners_free": True}
    assert late == {"type": "farewell", "rid": "f-2", "ended": 1, "runners_free": False}


@pytest.mark.parametrize("way_out", ["ended", "trainer-left", "held"])
def test_session_request_waits_for_runners_on_their_way_out(server, way_out):
    """A request that only runners on their way out stand in the way of (a session ended whose simulator still
    reports them, the sessions of a trainer that left) waits for them and is served; runners a connected trainer's
    session holds refuse it at once."""
    server.settings.free_timeout = 1 * UNIT
    server.settings.free_wait = 100 * UNIT

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            first, first_id = await open_trainer(server.url)
            await ask_session(first, first_id, 4, {"worker_id": "first"})
            await report_active(sim, 4)
            if way_out == "ended":
                await send_json(
                    first, C.KIND_END_SESSIONS, trainer_id=first_id, trainer_secret=first.trainer_secret, data={}
                )
                assert (await next_of_kind(first, C.KIND_END_SESSIONS, 10))["runners_free"] is False
            elif way_out == "trainer-left":
                await first.close()
            second, second_id = await open_trainer(server.url)
            asking = asyncio.ensure_future(ask_session(second, second_id, 4, {"worker_id": "second"}))
            if way_out != "held":
                with pytest.raises(TimeoutError):
                    await asyncio.wait_for(asyncio.shield(asking), 3 * UNIT)
                await async_eventually(lambda: all(sim.runners[i].ended.is_set() for i in range(4)))
                await report_active(sim, 0)
            answer = await asking
            await second.close()
            await first.close()
            return answer

    started = time.monotonic()
    answer = run_scenario(scenario())
    if way_out == "held":
        assert "4 env runners asked, 0 free on 1 simulator" in answer["detail"]
        assert time.monotonic() - started < server.settings.free_wait
    else:
        assert "session_id" in answer


@pytest.mark.parametrize("values, pieces", [(256, 4), (4, 2)], ids=["incompressible", "compressible"])
def test_a_large_reply_reaches_its_worker_renamed_and_whole(server, monkeypatch, values, pieces):
    """A runner's reply of a large observation reaches the worker with the worker's rid and kind and without the
    runner's bookkeeping, whichever way its text was packed. A reply that did not compress is sent on as its own
    text, renamed at its edges (the frame's pieces: the slice head, the new start, a view of the runner's text and
    the new end); one that did is packed anew."""
    obs = np.random.default_rng(5).integers(0, values, (8, 84, 84, 4), dtype=np.uint8)
    answered = FakeRunner.reply
    monkeypatch.setattr(FakeRunner, "reply", lambda self, request: {"obs": obs, **answered(self, request)})
    monkeypatch.setattr(FakeRunner, "packer", staticmethod(codec.pack_request))  # arrays as the package packs them

    async def scenario():
        async with FakeSimulator(server.url) as sim:
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, 1)
            worker = await open_worker(server.url, [0], answer["session_id"])
            reply = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "p-9"})
            runner = await sim.runner(0)
            for ws in (worker, trainer):
                await ws.close()
            return reply, runner.runner_ids[-1]

    reply, runner_id = run_scenario(scenario())
    expected = {"obs": obs, "0": {"runner": 0, "arg": 1}, "type": "step", "runner_id": runner_id, "rid": "p-9"}
    assert list(reply) == list(expected)
    assert reply == unpack(codec.pack_request(expected))
    worker_peer = next(p for p in server.peers if p.session is not None and p.link is None)
    sent = [frame for frame in worker_peer.sent if isinstance(frame, TextParts)]
    assert [len(frame) for frame in sent] == [pieces]
