"""The Simulator against the local server: the singleton, invitations, sessions, the active-runner count and its faults."""

import asyncio

import pytest
from sim_kit import active_runners, run, trainer_session
from support import MS, eventually, run_child

from kestrix._internal import error_model as em
from kestrix._internal.environment import simulator_session
from kestrix._internal.environment.simulator_session import Simulator
from kestrix._internal.node_core import VorelNode
from localserver import constants as C
from localserver.faults import FOREVER
from localserver.packing import pack
from localserver.pytest_plugin import TEST_API_KEY


def control_peer(server):
    return next(p for p in server.peers if C.KIND_JOIN_SIMULATOR in p.promotions)


def runner_peers(server, *, open_only=True):
    return [
        p
        for p in server.peers
        if p.role == C.ROLE_RUNNER_RELAY
        and C.KIND_OPEN_RUNNER in p.promotions
        and not (open_only and p.closed.is_set())
    ]


def reports(server, event):
    return [f.data for f in control_peer(server).frames("report") if f.data.get("event") == event]


def published(server):
    """The active_runners values the simulator published, in order."""
    return [f.data["variables"]["active_runners"] for f in control_peer(server).frames(C.KIND_VAR_UPDATE)]


def tracking_tasks(sim):
    """The names of the sessions' tracking tasks the simulator's node holds."""
    return [name for name in dict(sim.node.tasks) if name.startswith("session:")]


def push_session(server, data):
    """Hands the simulator a session the server does not hold: the server is told to leave its runners serving."""
    server.settings.end_stray_runners = False
    assert server.call(server.send(control_peer(server), C.KIND_SESSION, data))


@pytest.fixture
def console(monkeypatch):
    """The simulator's console lines as it hands them to the console, whole: {"good": [...], "bad": [...]}."""
    lines = {"good": [], "bad": []}
    monkeypatch.setattr(simulator_session, "good_news", lines["good"].append)
    monkeypatch.setattr(simulator_session, "bad_news", lines["bad"].append)
    return lines


def shown(ref):
    """A session or trainer reference as the simulator's lines show it."""
    return simulator_session.extract_trainer_id(ref)


# --- the singleton ----------------------------------------------------------------------------------------


def test_instance_needs_a_key_first():
    """Without an instance, instance() with no key raises NoApiKeyError and makes nothing."""
    with pytest.raises(em.NoApiKeyError):
        Simulator.instance()
    assert Simulator._instance is None


def test_one_simulator_per_process(simulator, local_server):
    """Later calls (any key, or the class itself) give the one Simulator; its set-up runs once."""
    sim = simulator(runner_limit=3)
    assert (sim.simulator_id, sim.runner_limit) == (sim.node.role_keys["simulator_id"], 3)
    handlers = dict(sim.node.handlers)
    assert Simulator.instance("another key") is sim and Simulator(TEST_API_KEY) is sim
    assert sim.node.handlers == handlers
    assert set(handlers) >= {"invite", "session", "variables"}


def test_node_in_another_role_is_refused_and_nothing_kept(local_server, monkeypatch):
    """A node that is not a simulator's: reported and refused on every call, and no half-made Simulator is kept."""
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    node = VorelNode.instance(TEST_API_KEY, role=C.ROLE_TRAINER)
    text = f"A Simulator needs a node started in the simulator role, not {C.ROLE_TRAINER!r}"
    try:
        for _ in range(2):
            with pytest.raises(RuntimeError) as raised:
                Simulator.instance(TEST_API_KEY)
            assert str(raised.value) == text
            assert Simulator._instance is None
        trainer = next(p for p in local_server.peers if C.KIND_JOIN_TRAINER in p.promotions)
        eventually(lambda: len(trainer.frames("report")) == 2)
        assert [f.data["text"] for f in trainer.frames("report")] == [text, text]
    finally:
        node.shutdown()
        VorelNode._instance = None
        Simulator._instance = None


# --- invitations and variables ---------------------------------------------------------------------------


def test_invite_is_answered_with_the_load(simulator, local_server, console):
    """An invite is answered with the trainer's reference, the simulator id and the runners active."""
    sim = simulator()

    async def scenario():
        async with trainer_session(local_server, num_runners=2) as trainer:
            return trainer.trainer_id

    trainer_id = run(scenario())
    peer = control_peer(local_server)
    reply = peer.frames(C.KIND_INVITE_REPLY)[0]
    # The simulator is invited under an opaque reference (never the trainer's id) and answers under it.
    invited = reply.get("invited_trainer")
    assert invited.startswith(C.INVITE_REF_PREFIX) and trainer_id not in invited
    assert reply.get("simulator_id") == sim.simulator_id
    assert reply.data == {"active_runners": 0}
    assert local_server.call(local_server.send(peer, C.KIND_INVITE, {}))
    eventually(lambda: len(peer.frames(C.KIND_INVITE_REPLY)) == 2)
    assert peer.frames(C.KIND_INVITE_REPLY)[1].get("invited_trainer") == ""
    assert console["good"][0] == f"kestrix simulator: invited by trainer {shown(invited)}"


@pytest.mark.parametrize("value, applied", [(2, True), ("many", False), (-1, False), (1.5, False), (True, False)])
def test_server_sets_active_runners_only_to_a_count(simulator, local_server, value, applied):
    """variables may set active_runners to a whole number >= 0; anything else is reported and ignored."""
    sim = simulator()
    peer = control_peer(local_server)
    assert local_server.call(local_server.variables(peer, {"active_runners": value}))
    if applied:
        eventually(lambda: active_runners(sim) == value)
    else:
        eventually(lambda: reports(local_server, "variable_refused"))
        assert active_runners(sim) == 0
        assert reports(local_server, "variable_refused")[0]["text"] == (
            f"active_runners = {value!r} ignored: it must be a whole number of at least 0"
        )


# --- sessions ------------------------------------------------------------------------------------------------


def test_session_counts_its_runners_until_they_end(simulator, local_server, console):
    """A session's runners raise the count once, and each one lowers it as it ends; every change is published."""
    sim = simulator()

    async def scenario():
        async with trainer_session(local_server, num_runners=3) as trainer:
            # The server answers once the runners have promoted; the simulator counts them as their loops start.
            async with asyncio.timeout(10_000 * MS):
                while active_runners(sim) != 3:
                    await asyncio.sleep(0.01)
            for slot in range(3):
                await trainer.main.request("make", runner_index=slot, env_id={"k": "CartPole-v1"})
            return trainer.session_id

    session = shown(run(scenario()))  # the trainer leaves: after the grace period the server ends its session
    eventually(lambda: active_runners(sim) == 0)
    eventually(lambda: published(local_server)[-1:] == [0])
    values = published(local_server)
    assert values[0] == 3 and values == sorted(values, reverse=True)
    eventually(lambda: len(console["good"]) == 3)  # the invitation's line first
    assert console["good"][1:] == [
        f"kestrix simulator: session {session} opened; env runners active: 3",
        f"kestrix simulator: session {session} ended; env runners active: 0",
    ]
    assert not runner_peers(local_server)


@pytest.mark.parametrize(
    "data, event, active",
    [
        ({"session_id": "session-big", "num_runners": 5}, "runner_limit_refused", 0),
        ({"num_runners": 2}, "session_refused", 0),
        ({"session_id": "session-zero", "num_runners": 0}, "session_refused", 0),
        ({"session_id": "session-minus", "num_runners": -2}, "session_refused", 0),
        ({"session_id": "session-text", "num_runners": "4"}, None, 4),
    ],
)
def test_session_requests_within_the_limit(simulator, local_server, capsys, data, event, active):
    """Sessions over the runner limit, without an id or without runners are reported and printed, not opened."""
    sim = simulator(runner_limit=4)
    push_session(local_server, data)
    if event is None:
        eventually(lambda: active_runners(sim) == active and len(runner_peers(local_server)) == active)
        return
    printed = []
    eventually(
        lambda: (
            reports(local_server, event)
            and printed.append(capsys.readouterr().out) is None
            and "kestrix: " in "".join(printed)
        )
    )
    assert active_runners(sim) == 0 and not runner_peers(local_server, open_only=False)


def test_each_runner_lowers_the_count_as_it_ends(simulator, local_server, console):
    """A runner killed mid-step: its worker gets a notice in bounded time, the count drops by one, the other serves on."""
    sim = simulator()
    local_server.faults.roles = {C.ROLE_RUNNER_RELAY}

    async def scenario():
        async with trainer_session(local_server, num_runners=2) as trainer:
            worker = trainer.main
            for slot in range(2):
                await worker.request("make", runner_index=slot, env_id={"k": "CartPole-v1"})
                await worker.request("reset", runner_index=slot, seeds={"k": 1})
            local_server.faults.refuse_upgrades = FOREVER  # the killed runner cannot come back
            local_server.faults.cut["runner_request"] = 1
            lost = await worker.request("step", runner_index=0, action={"k": 1}, timeout=5_000 * MS)
            assert lost[C.NOTICE_CODE_KEY] == C.NOTICE_CODE
            await asyncio.to_thread(eventually, lambda: active_runners(sim) == 1)
            served = await worker.request("step", runner_index=1, action={"k": 1})
            assert served["k"]["reward"] == 1.0
            local_server.faults.refuse_upgrades = 0
            return trainer.session_id

    stopped = f"kestrix simulator: an env runner of session {shown(run(scenario()))} stopped: "
    assert len(console["bad"]) == 1 and console["bad"][0].startswith(stopped)
    assert len(console["bad"][0]) > len(stopped)


def test_a_session_id_seen_twice_is_tracked_twice(simulator, local_server):
    """Two sessions under one id each get their own tracking: both counted, both lowered when their runners end,
    and neither left among the node's tasks once ended (a simulator serving short sessions all day kept them all)."""
    sim = simulator()
    for _ in range(2):
        push_session(local_server, {"session_id": "session-again", "num_runners": 1})
    eventually(lambda: active_runners(sim) == 2 and len(runner_peers(local_server)) == 2)
    assert not reports(local_server, "handler_failed")
    assert len(tracking_tasks(sim)) == 2
    for peer in runner_peers(local_server):
        local_server.call(local_server.send_relay(peer, pack({"type": "end"})))
    eventually(lambda: active_runners(sim) == 0 and not tracking_tasks(sim))


def test_session_whose_tracking_never_ran_gives_its_runners_and_count_back(simulator, local_server, monkeypatch):
    """A tracking task cancelled before its first step (the node going down right after the session opened)
    still cancels the session's runner loops and lowers the count."""
    sim = simulator()
    add_task = sim.node.add_task

    def add_then_cancel(name, coro):
        add_task(name, coro)
        sim.node.tasks[name].cancel()

    monkeypatch.setattr(sim.node, "add_task", add_then_cancel)
    push_session(local_server, {"session_id": "session-untracked", "num_runners": 2})
    eventually(lambda: published(local_server)[-1:] == [0] and active_runners(sim) == 0)
    assert published(local_server)[0] == 2
    eventually(lambda: not runner_peers(local_server) and not tracking_tasks(sim))


def test_publishing_is_best_effort(simulator, local_server, monkeypatch):
    """A count that cannot be published is reported; the runners serve, counted, and are lowered as they end."""
    sim = simulator()

    def refuse(*, update):
        raise ConnectionError("the control connection is down")

    monkeypatch.setattr(sim.node.connection, "push_update", refuse)
    push_session(local_server, {"session_id": "session-unpublished", "num_runners": 2})
    eventually(lambda: active_runners(sim) == 2 and reports(local_server, "publish_failed"))
    assert reports(local_server, "publish_failed")[0]["text"] == (
        "could not publish active_runners = 2: the control connection is down"
    )
    for peer in runner_peers(local_server):
        local_server.call(local_server.send_relay(peer, pack({"type": "end"})))
    eventually(lambda: active_runners(sim) == 0)


def test_failed_runner_start_leaves_nothing_open(simulator, local_server):
    """One runner that cannot open: reported, the others shut down, the count untouched."""
    sim = simulator()
    local_server.faults.roles = {C.ROLE_RUNNER_RELAY}
    local_server.faults.omit_keys[C.KIND_OPEN_RUNNER] = ["runner_id"]
    local_server.faults.omit[C.KIND_OPEN_RUNNER] = 1  # one runner never hears back; the others fail to promote
    push_session(local_server, {"session_id": "session-fails", "num_runners": 3})
    eventually(lambda: reports(local_server, "runner_start_failed"))
    failed = reports(local_server, "runner_start_failed")[0]["text"]
    opening = "could not open the env runners of session session-fails: "
    assert failed.startswith(opening) and len(failed) > len(opening)
    eventually(lambda: not runner_peers(local_server))
    assert active_runners(sim) == 0 and published(local_server) == []


def test_cancelled_runner_creations_leave_no_connection(simulator, local_server):
    """Shutting the node down while runners open: creations are cancelled and awaited, opened runners shut down."""
    sim = simulator()
    local_server.faults.roles = {C.ROLE_RUNNER_RELAY}
    local_server.faults.omit[C.KIND_OPEN_RUNNER] = 1  # one runner waits for its promotion
    push_session(local_server, {"session_id": "session-cut-short", "num_runners": 2})

    def granted():
        return [p for p in runner_peers(local_server) if any(C.KIND_OPEN_RUNNER in str(f) for f in p.sent)]

    eventually(lambda: len(runner_peers(local_server)) == 2 and len(granted()) == 1)
    sim.node.shutdown()
    eventually(
        lambda: (
            not runner_peers(local_server)
            and all(p.closed.is_set() for p in local_server.peers if p.role == C.ROLE_RUNNER_RELAY)
        )
    )


def test_interpreter_exits_cleanly_while_runners_wait(tmp_path):
    """A simulator process whose runners wait for requests exits cleanly at the end of its main code."""
    result = run_child(
        """
        import asyncio
        from localserver import LocalServer, ServerThread
        from localserver.driver import TrainerDriver
        from localserver.pytest_plugin import TEST_API_KEY
        from kestrix._internal.node_core import VorelNode
        from kestrix._internal.environment.simulator_session import Simulator

        thread = ServerThread(LocalServer(api_keys=[TEST_API_KEY]))
        server = thread.start()
        VorelNode.default_ws_url = server.url
        VorelNode.instance(TEST_API_KEY, role="join_simulator", node_option=2, is_sim=True)
        Simulator.instance(TEST_API_KEY)

        async def main():
            trainer = await TrainerDriver(server.url, TEST_API_KEY).open()
            await trainer.open_session(2)
            worker = await trainer.worker(0, 1)
            reply = await worker.request("make", runner_index=1, env_id={"k": "CartPole-v1"})
            print("made", sorted(reply["k"]))

        asyncio.run(main())
        """,
        timeout=60_000 * MS,
    )
    assert result.returncode == 0, result.stderr
    assert "made ['action_space', 'metadata', 'observation_space', 'releases']" in result.stdout
    assert result.stderr == ""
