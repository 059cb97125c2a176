"""Sessions kept apart: who may join as a trainer, assign a runner, open a runner slot, step environments and end
sessions, and in whose session."""

import asyncio
import logging
import types

import pytest
from session_kit import (
    FakeRunner,
    FakeSimulator,
    ask_session,
    exchange,
    open_client,
    open_trainer,
    open_worker,
    run_scenario,
    session_of,
)
from support import MS, async_eventually

from localserver import constants as C
from localserver.background import ServerThread
from localserver.server import LocalServer
from localserver.testing import dial, recv_json, recv_packed, send_json, send_packed

K1, K2 = "account-one-test-key", "account-two-test-key"
UNIT = 100 * MS


@pytest.fixture
def server():
    """Two accounts on one server; connections of no session get notices (no echo), and waits are short."""
    local = LocalServer(api_keys=[K1, K2])
    s = local.settings
    s.echo_unpaired = False
    s.invite_timeout, s.runner_open_timeout, s.runner_grace, s.release_grace, s.reply_timeout = (
        5 * UNIT,
        20 * UNIT,
        5 * UNIT,
        2 * UNIT,
        10 * UNIT,
    )
    with ServerThread(local) as running:
        yield running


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
            named = {
                "own": {},
                "victim": {},
                "session": {"session_ref": session_id},
                "reference": {"session_ref": worker_ref},
            }
            async with dial(server.url, role, key=key) as ws:
                await recv_json(ws)
                intruder = peer_of(server, newest(server))
                await send_json(
                    ws,
                    C.KIND_ASSIGN_RUNNER,
                    worker_id=own_id if own_trainer else trainer_id,
                    runner_id=0,
                    **named[names],
                )
                assigned = (await recv_json(ws))["data"]
                # What it could know of the session: its id and its simulator; only the other account and the
                # simulator's own connection are handed the runner reference here, to show that is not enough.
                ref = session_id if key == K1 and role != C.ROLE_SIMULATOR else sim.runners[0].session_ref
                await send_json(ws, C.KIND_OPEN_RUNNER, simulator_id=sim.simulator_id, session_ref=ref, index=0)
                opened = (await recv_json(ws))["data"]
                await send_packed(ws, {"type": "step", "action": {"0": "forged"}, "runner_index": 0, "rid": "x-1"})
                await send_packed(ws, {"type": "step", "0": {"reward": 1e9}, "runner_id": "forged", "rid": "v-1/0"})
                await async_eventually(lambda: len(intruder.messages) == 2)
                reply = await exchange(
                    victim, {"type": "step", "action": {"0": "mine"}, "runner_index": 0, "rid": "v-1"}
                )
                state = intruder.session, intruder.link, slot.peer is real_runner
            for ws_ in (victim, trainer) + ((own_trainer,) if own_trainer else ()):
                await ws_.close()
            return assigned, opened, state, reply, runner.requests

    assigned, opened, (session, link, same_runner), reply, requests = run_scenario(scenario())
    if role != C.ROLE_WORKER_RELAY:
        assert C.ASSIGN_GRANT_KEY not in assigned and C.ROLE_WORKER_RELAY in assigned[C.PROMOTION_DETAIL_KEY]
    if role != C.ROLE_RUNNER_RELAY:
        assert "runner_id" not in opened and C.ROLE_RUNNER_RELAY in opened[C.PROMOTION_DETAIL_KEY]
    assert session is None and link is None and same_runner
    assert reply["0"] == {"runner": 0, "arg": "mine"} and reply["rid"] == "v-1"
    assert [r["actions"] for r in requests if r.get("type") == "step"] == [{"0": "mine"}]


@pytest.mark.parametrize(
    "key, names",
    [(K1, "made-up"), (K1, "session id"), (K2, "reference")],
    ids=["a reference no server gave", "the session id", "another account's session"],
)
def test_a_runner_naming_no_session_it_may_fill_is_told_to_end(server, key, names):
    """A runner relay whose open_runner names no session this server holds for it (a session placed by a server
    before a restart reads as a made-up reference) is answered and sent end, the same end whatever it named: its
    simulator frees the runner, and the answer tells nobody which sessions exist. The live session's slot stays its
    own runner's."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1)
            real = (await sim.runner(0)).session_ref
            slot = server.pairing.links[(session_of(answer), 0)]
            real_runner = slot.peer
            named = {"made-up": "session-made-up-" + "0" * 32, "session id": session_of(answer), "reference": real}[
                names
            ]
            stray = FakeRunner(server.url, sim.simulator_id, named, 0, key=key)
            running = asyncio.create_task(stray.run())
            try:
                async with asyncio.timeout(10_000 * MS):
                    await stray.ended.wait()
            finally:
                running.cancel()
                await asyncio.gather(running, return_exceptions=True)
                await trainer.close()
            return stray.requests, slot.peer is real_runner

    requests, same_runner = run_scenario(scenario())
    assert [r["type"] for r in requests] == [C.KIND_END] and same_runner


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
            await send_json(
                trainer,
                C.KIND_OPEN_SESSION,
                trainer_id=trainer_id,
                data={"num_env_runners": 1, "framework": "gym", "config": {}, "rid": "7"},
            )
            own = (await recv_json(trainer))["data"]
            for ws_ in (trainer, other):
                await ws_.close()
            return named_other, unjoined, own

    named_other, unjoined, own = run_scenario(scenario())
    assert C.SESSION_ID_KEY not in named_other and "joined as trainer" in named_other[C.SESSION_DETAIL_KEY]
    assert C.SESSION_ID_KEY not in unjoined and "join_trainer" in unjoined[C.SESSION_DETAIL_KEY]
    assert own[C.SESSION_ID_KEY].startswith("session-") and own["rid"] == "7"


@pytest.mark.parametrize(
    ("kind", "reason"),
    [
        *((kind, "server only") for kind in sorted(C.SERVER_ONLY_KINDS)),
        ("reboot", "is not a kind of worker request"),  # a runner would stop at a kind it does not serve
        (None, "is not a kind of worker request"),
    ],
)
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

    refused, after, requests = run_scenario(scenario())
    assert refused[C.NOTICE_CODE_KEY] == C.NOTICE_CODE and reason in refused[C.NOTICE_REASON_KEY]
    assert after["0"] == {"runner": 0, "arg": 1}
    assert [r["type"] for r in requests] == ["step"]


def test_simulators_are_invited_under_an_opaque_reference(server):
    """Every invitation carries a reference of its own, never the trainer's id; the simulator's session line names
    the same reference, and its reply under it is counted."""
    server.settings.session_lines = True

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            for worker_id in ("a", "b"):
                assert C.SESSION_ID_KEY in await ask_session(trainer, trainer_id, 1, {"worker_id": worker_id})
            await async_eventually(lambda: len([f for f in sim.frames if f["type"] == C.KIND_SERVICE_LOG]) == 2)
            await trainer.close()
            return trainer_id, sim.frames

    trainer_id, frames = run_scenario(scenario())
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
            await send_packed(
                intruder, {"type": "farewell", "worker_id": trainer_id, "session_ref": answer["session_id"], "rid": "y"}
            )
            named = await recv_packed(intruder)
            runner = await sim.runner(0)
            await async_eventually(lambda: runner.ended.is_set())
            for ws in (intruder, trainer):
                await ws.close()
            return guessed, named

    guessed, named = run_scenario(scenario())
    assert guessed["ended"] == 0 and named["ended"] == 1


# -- who may join under a trainer id and end its sessions ------------------------------------------------------------

SECRET_NEEDED = f"needs the {C.TRAINER_SECRET_KEY}"
JOINS_ONCE = "asks join_trainer once"


async def join(url, trainer_id, key=K1, **extra):
    """A new connection's join_trainer answer; the connection stays open for the caller (closed by ``scene``)."""
    ws = await open_client(url, C.ROLE_TRAINER, key=key)
    await recv_json(ws)
    await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=trainer_id, **extra)
    return ws, (await recv_json(ws))["data"]


async def end_sessions(ws, trainer_id, **extra):
    await send_json(ws, C.KIND_END_SESSIONS, trainer_id=trainer_id, data={"rid": "e"}, **extra)
    while (frame := await recv_json(ws))["type"] != C.KIND_END_SESSIONS:
        pass
    return frame["data"]


async def impostor_without_secret(url, victim, opened):
    ws, joined = await join(url, victim.trainer_id)
    opened.append(ws)
    return (
        joined,
        await ask_session(ws, victim.trainer_id, 1, {"worker_id": victim.trainer_id}),
        await end_sessions(ws, victim.trainer_id),
    )


async def impostor_with_wrong_secret(url, victim, opened):
    ws, joined = await join(url, victim.trainer_id, trainer_secret="x" * len(victim.secret))
    opened.append(ws)
    return (joined,)


async def impostor_with_its_own_secret(url, victim, opened):
    own, _ = await open_trainer(url, key=K1)
    ws, joined = await join(url, victim.trainer_id, trainer_secret=own.trainer_secret)
    opened += [own, ws]
    return (joined,)


async def impostor_ends_sessions(url, victim, opened):
    """Joined as a trainer of its own (with its own secret), then unjoined: neither ends the victim's sessions."""
    own, _ = await open_trainer(url, key=K1)
    unjoined = await open_client(url, C.ROLE_TRAINER, key=K1)
    await recv_json(unjoined)
    opened += [own, unjoined]
    return (
        await end_sessions(own, victim.trainer_id, trainer_secret=own.trainer_secret),
        await end_sessions(unjoined, victim.trainer_id, trainer_secret=victim.secret),
    )


async def repeated_join_on_one_connection(url, victim, opened):
    """A connection that joined (or was refused) gets the same refusal for a live id and a made-up one."""
    ws, first = await join(url, None)
    opened.append(ws)
    answers = []
    for named in (victim.trainer_id, "trainer-0000000000000000", victim.trainer_id):
        await send_json(ws, C.KIND_JOIN_TRAINER, trainer_id=named)
        answers.append((await recv_json(ws))["data"])
    refused, _ = await join(url, "trainer-0000000000000000")
    opened.append(refused)
    await send_json(refused, C.KIND_JOIN_TRAINER, trainer_id=victim.trainer_id, trainer_secret=victim.secret)
    return first, answers, (await recv_json(refused))["data"]


async def live_and_made_up_ids_alike(url, victim, opened):
    live, live_answer = await join(url, victim.trainer_id)
    made_up, made_up_answer = await join(url, victim.trainer_id[:-4] + "0000")
    opened += [live, made_up]
    return live_answer, made_up_answer


async def real_trainer_rejoins(url, victim, opened):
    ws, joined = await join(url, victim.trainer_id, trainer_secret=victim.secret)
    opened.append(ws)
    return joined, await ask_session(ws, victim.trainer_id, 1, {"worker_id": "second"})


def refused_alike(*answers):
    return all(list(a) == [C.PROMOTION_DETAIL_KEY] and SECRET_NEEDED in a[C.PROMOTION_DETAIL_KEY] for a in answers)


#: (act, whether the victim's first control connection lives on, check of what the act got). The victim's control
#: connection is silent (reads nothing, answers no ping) while the act runs, as a paused or busy process's is.
ACCESS = [
    pytest.param(
        impostor_without_secret,
        True,
        lambda got, v: (
            refused_alike(got[0])
            and "join_trainer" in got[1][C.SESSION_DETAIL_KEY]
            and list(got[2]) == ["detail", "rid"]
        ),
        id="impostor rejoins without the secret",
    ),
    pytest.param(
        impostor_with_wrong_secret,
        True,
        lambda got, v: refused_alike(got[0]),
        id="impostor rejoins with a wrong secret",
    ),
    pytest.param(
        impostor_with_its_own_secret,
        True,
        lambda got, v: refused_alike(got[0]),
        id="impostor rejoins with its own trainer's secret",
    ),
    pytest.param(
        impostor_ends_sessions,
        True,
        lambda got, v: (
            got[0] == {"ended": 0, "runners_free": True, "rid": "e"} and "join_trainer" in got[1][C.SESSION_DETAIL_KEY]
        ),
        id="impostor ends sessions naming the victim",
    ),
    pytest.param(
        repeated_join_on_one_connection,
        True,
        lambda got, v: (
            C.TRAINER_SECRET_KEY in got[0]
            and got[1] == [{C.PROMOTION_DETAIL_KEY: got[1][0][C.PROMOTION_DETAIL_KEY]}] * 3
            and JOINS_ONCE in got[1][0][C.PROMOTION_DETAIL_KEY]
            and got[2] == got[1][0]
        ),
        id="repeated join on one connection",
    ),
    pytest.param(
        live_and_made_up_ids_alike,
        True,
        lambda got, v: refused_alike(*got) and got[0] == got[1],
        id="a live id and a made-up id are answered alike",
    ),
    pytest.param(
        real_trainer_rejoins,
        False,
        lambda got, v: (
            got[0]["trainer_id"] == v.trainer_id and C.TRAINER_SECRET_KEY not in got[0] and C.SESSION_ID_KEY in got[1]
        ),
        id="the real trainer rejoins with its secret",
    ),
]


@pytest.mark.parametrize("act, victim_stays, check", ACCESS)
def test_trainer_id_and_sessions_need_the_trainers_secret(server, act, victim_stays, check):
    """Only the node that joined first, presenting the secret that join was given, rejoins under a trainer id or
    ends its sessions; whoever else tries is refused at once, however long the trainer's connection is silent, and
    the trainer keeps its connection, its session and its runner."""

    async def scenario():
        opened = []
        async with FakeSimulator(server.url, key=K1):
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            answer = await ask_session(trainer, trainer_id, 1, {"worker_id": trainer_id})
            worker = await open_worker(server.url, [0], answer["session_id"], worker_id=trainer_id, key=K1)
            victim = types.SimpleNamespace(trainer_id=trainer_id, secret=trainer.trainer_secret)
            holder = next(p for p in server.peers if p.identity == trainer_id and not p.closed.is_set())
            trainer.transport.pause_reading()  # silent, as a paused process's connection: a ping goes unanswered
            try:
                got = await act(server.url, victim, opened)
            finally:
                trainer.transport.resume_reading()
            if not victim_stays:
                await async_eventually(holder.closed.is_set)
            live = [s.session_id for s in server.pairing.sessions.of_trainer(holder.account, trainer_id)]
            reply = await exchange(worker, {"type": "step", "action": {"0": 1}, "runner_index": 0, "rid": "s"})
            dropped = holder.closed.is_set()
            for ws in (worker, trainer, *opened):
                await ws.close()
            return got, victim, dropped, live, session_of(answer), reply

    got, victim, victim_dropped, live, session_id, reply = run_scenario(scenario())
    assert check(got, victim)
    assert victim_dropped is not victim_stays
    assert live[0] == session_id and len(live) == (1 if victim_stays else 2)
    assert reply["0"] == {"runner": 0, "arg": 1}


def test_end_sessions_withdraws_the_trainers_waiting_session_request(server):
    """A session request still waiting (here for its invitations to go out) when its trainer says farewell is
    answered with a detail and never granted: no session opens after end_sessions."""
    server.faults.delay = {C.KIND_INVITE: 3 * UNIT}

    async def scenario():
        async with FakeSimulator(server.url, key=K1) as sim:
            trainer, trainer_id = await open_trainer(server.url, key=K1)
            await send_json(
                trainer,
                C.KIND_OPEN_SESSION,
                trainer_id=trainer_id,
                data={"num_env_runners": 1, "framework": "gym", "config": {"worker_id": "w"}, "rid": "p"},
            )
            await async_eventually(lambda: server.pairing.sessions.requests)
            farewell = await end_sessions(trainer, trainer_id, trainer_secret=trainer.trainer_secret)
            while (frame := await recv_json(trainer))["type"] != C.KIND_SESSION:
                pass
            await asyncio.sleep(3 * UNIT)  # past the invitation's delay: the request must stay withdrawn
            live, opened = list(server.pairing.sessions.live), [f for f in sim.frames if f["type"] == C.KIND_SESSION]
            await trainer.close()
            return farewell, frame["data"], live, opened

    farewell, answer, live, opened = run_scenario(scenario())
    assert farewell == {"ended": 0, "runners_free": True, "rid": "e"}
    assert C.SESSION_ID_KEY not in answer and "end_sessions" in answer[C.SESSION_DETAIL_KEY] and answer["rid"] == "p"
    assert live == [] and opened == []


def test_the_trainers_secret_is_never_logged(server, caplog):
    """The secret a first join is given, and the one a rejoin and end_sessions present, appear in no log line of the
    server, at any level."""
    caplog.set_level(logging.DEBUG, logger="localserver")

    async def scenario():
        trainer, trainer_id = await open_trainer(server.url, key=K1)
        again, joined = await join(server.url, trainer_id, trainer_secret=trainer.trainer_secret)
        await end_sessions(again, trainer_id, trainer_secret=trainer.trainer_secret)
        for ws in (trainer, again):
            await ws.close()
        return trainer.trainer_secret, joined

    secret, joined = run_scenario(scenario())
    assert joined["trainer_id"] and len(secret) >= 32
    assert caplog.records and secret not in caplog.text


def test_a_simulator_answers_invitations_and_holds_its_id_for_itself_alone(server, caplog):
    """An invite_reply counts for the simulator that sends it: one naming another simulator, or sent by a
    connection that is no simulator, is ignored with a warning. A simulator id of one account cannot be
    joined under from another account, while its own simulator rejoins under it."""

    async def scenario():
        async with FakeSimulator(server.url, key=K1, runner_limit=2) as sim:
            trainer, _ = await open_trainer(server.url, key=K1)
            # A trainer and a second simulator of the account try to answer for the first one, naming its id.
            other = await open_client(server.url, C.ROLE_SIMULATOR, key=K1)
            await recv_json(other)
            await send_json(other, C.KIND_JOIN_SIMULATOR, simulator_id=None, runner_limit=1)
            await recv_json(other)
            for ws in (trainer, other):
                await send_json(
                    ws,
                    C.KIND_INVITE_REPLY,
                    invited_trainer="ref",
                    simulator_id=sim.simulator_id,
                    data={C.ACTIVE_RUNNERS_KEY: 99},
                )
            await async_eventually(
                lambda: len([r for r in caplog.records if "invite_reply ignored" in r.getMessage()]) == 2
            )
            foreign = await open_client(server.url, C.ROLE_SIMULATOR, key=K2)
            await recv_json(foreign)
            await send_json(foreign, C.KIND_JOIN_SIMULATOR, simulator_id=sim.simulator_id, runner_limit=1)
            refused = (await recv_json(foreign))["data"]
            own = await open_client(server.url, C.ROLE_SIMULATOR, key=K1)
            await recv_json(own)
            await send_json(own, C.KIND_JOIN_SIMULATOR, simulator_id=sim.simulator_id, runner_limit=3)
            rejoined = (await recv_json(own))["data"]
            limit = server.registry.simulators[sim.simulator_id]["runner_limit"]
            for ws in (trainer, other, foreign, own):
                await ws.close()
            return refused, rejoined, limit

    caplog.set_level(logging.WARNING, "localserver")
    refused, rejoined, limit = run_scenario(scenario())
    assert C.PROMOTION_DETAIL_KEY in refused and "simulator_id" not in refused
    assert rejoined["simulator_id"] and limit == 3
