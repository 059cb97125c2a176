"""Trainer: binding to the trainer node, and session requests against the local server's sessions."""

import threading
import time

import pytest
from paths import all_paths, open_path, over_paths, rollout
from remote_kit import remote_server  # noqa: F401 - the module's live server and simulator
from remote_kit import trainer as as_trainer
from support import MS, eventually

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import trainer_session
from kestrix._internal.learner.trainer_session import Trainer
from localserver.pytest_plugin import TEST_API_KEY


@pytest.fixture
def trainer(node_of, local_server, monkeypatch):
    # No simulator joins in these tests: a request refused for want of one is answered at once, within the short
    # session time limit set here.
    local_server.settings.join_wait = 0.0
    node_of()
    monkeypatch.setattr(Trainer, "session_timeout", 300 * MS)
    return Trainer.instance(TEST_API_KEY)


def control_peer(server):
    return server.call(server.wait_peer(promoted="join_trainer"))


def reports(server, event):
    return [f.data["text"] for f in control_peer(server).frames("report") if f.data.get("event") == event]


def answer(server, **data):
    """Push a `session` frame to the trainer's control connection."""
    server.call(server.send(control_peer(server), "session", data))


def open_in_thread(trainer, outcome, *args):
    def run():
        try:
            outcome.append(trainer.open_session(*args))
        except BaseException as error:  # noqa: BLE001 - the test looks at what the caller got
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_binding_reads_the_grants_and_registers_the_session_handler(trainer):
    """The Trainer keeps the granted identity and limits, declares its counters and handles `session`."""
    node = trainer.node
    assert trainer.trainer_id == str(node.role_keys["trainer_id"]) and trainer.worker_limit == 4
    assert trainer.requested_sessions == 0
    assert {"session_total", "worker_total", "env_runner_total"} <= set(node.var_specs)
    assert "session" in node.handlers
    assert Trainer.instance() is trainer and Trainer(TEST_API_KEY) is trainer


def test_no_trainer_without_a_key():
    """instance() without a key before any Trainer exists is refused."""
    with pytest.raises(RuntimeError):
        Trainer.instance()
    assert Trainer._instance is None


def test_trainer_on_a_simulator_node_is_refused_and_not_kept(node_of):
    """A node of another role is refused, and the half-made Trainer is not kept as the singleton."""
    node_of("join_simulator")
    with pytest.raises(RuntimeError):
        Trainer.instance(TEST_API_KEY)
    assert Trainer._instance is None


def test_trainer_of_a_node_that_was_shut_down_is_not_kept(node_of, trainer):
    """After its node was shut down (a failed start cleans up so), the next instance() binds a new Trainer to the new
    node, and its session request reaches the server instead of failing on the dead node's loop."""
    trainer.node.shutdown()
    node = node_of()
    again = Trainer.instance(TEST_API_KEY)
    assert again is not trainer and again.node is node
    with pytest.raises(VorelException) as refused:  # no simulator: the server's own answer, not a dead loop
        again.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert "1 env runner asked, no simulator connected" in refused.value.full_message


def test_refused_session_fails_at_once_with_the_servers_reason(local_server, trainer, monkeypatch):
    """No simulator can take the session: the server's refusal ends the request at once, its detail in the error."""
    monkeypatch.setattr(Trainer, "session_timeout", 30.0)
    start = time.monotonic()
    with pytest.raises(VorelException) as caught:
        trainer.open_session({"worker_id": "w"}, 1, 2, "gym")
    assert time.monotonic() - start < 10.0
    assert "simulator" in caught.value.full_message
    assert trainer.node.get_var("session_total") == trainer.requested_sessions == 1


def test_account_key_never_travels_in_a_frame(local_server, trainer):
    """The configuration is sent without the API key: no frame the server received carries it."""
    with pytest.raises(VorelException):
        trainer.open_session({"worker_id": "w", "api_key": TEST_API_KEY, "url": local_server.url}, 1, 1, "gym")
    request = local_server.call(local_server.wait_frame("open_session"))
    assert request.data["config"] == {"worker_id": "w", "url": local_server.url}
    assert local_server.received_containing(TEST_API_KEY) == []


@pytest.mark.parametrize(
    "workers, runners, framework, sent_runners, printed",
    [
        (9, 2, "gym", 2, "requested workers: 9, allowed: 4"),
        (1, 9, "gym", 4, "requested env runners: 9, allowed: 4"),
        (1, 4, "gym", 4, None),
        (8, 9, "ray", 4, "requested env runners: 9, allowed: 4"),
    ],
)
def test_counts_above_their_limits_are_lowered(
    local_server, trainer, capsys, workers, runners, framework, sent_runners, printed
):
    """A count above its grant is printed and lowered; the request is not refused for it."""
    with pytest.raises(VorelException):  # no simulator: the server refuses the session itself
        trainer.open_session({"worker_id": "w"}, workers, runners, framework)
    request = local_server.call(local_server.wait_frame("open_session"))
    assert request.data["num_env_runners"] == sent_runners
    out = capsys.readouterr().out
    assert (printed is None and "limit" not in out.lower()) or (printed is not None and "limit" in out.lower())
    assert printed is None or printed in out


@pytest.mark.parametrize(
    "workers, runners, title, text",
    [
        (0, 0, "runner", "workers: 0, env runners: 0; each must be at least 1; each must be at least 1"),
        (0, 2, "worker", "workers: 0, env runners: 2; each must be at least 1"),
        # The workers are lowered to the env runners first: both counts are at fault.
        (1, -1, "runner", "workers: -1, env runners: -1; each must be at least 1; each must be at least 1"),
    ],
)
def test_counts_that_serve_nothing_are_refused(local_server, trainer, workers, runners, title, text):
    """A count of 0 or less is refused before anything is sent (env runners tested first)."""
    with pytest.raises(VorelException) as caught:
        trainer.open_session({}, workers, runners, "gym")
    assert title in caught.value.title.lower()
    assert text in caught.value.full_message
    assert trainer.requested_sessions == 0
    assert not [r for p in local_server.peers for r in p.frames("open_session")]


def test_one_request_at_a_time(local_server, trainer, monkeypatch):
    """A second request while the first waits is refused; the first is not disturbed, and its line is printed."""
    printed = []
    monkeypatch.setattr(trainer_session, "good_news", printed.append)
    local_server.faults.omit["session"] = 1
    outcome = []
    thread = open_in_thread(trainer, outcome, {"worker_id": "w"}, 1, 1, "gym")
    eventually(lambda: getattr(trainer.node, "session_waiter", None) is not None)
    with pytest.raises(VorelException) as caught:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert "crash" in caught.value.title.lower() or "session" in caught.value.title.lower()
    answer(local_server, session_id="session-01abcdef", rid="1")
    thread.join(5_000 * MS)
    assert outcome[0] == ("session-01abcdef", 1, 1)
    shown = trainer_session.extract_trainer_id("session-01abcdef")
    assert printed == [f"Training session {shown} open: env runners in use 1, workers in use 1"]


@pytest.mark.parametrize("late", [{"rid": "1"}, {}], ids=["late answer with its rid", "late answer without rid"])
def test_timed_out_request_does_not_poison_the_next(local_server, trainer, late):
    """After a request timed out, the next one succeeds; its predecessor's late answer is dropped, also when it
    carries no rid (once a request went unanswered, an answer without rid may be that one's)."""
    local_server.faults.omit["session"] = 2
    with pytest.raises(VorelException) as unanswered:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert f"session request 1 got no answer within {300 * MS} s; answers so far: 1" in unanswered.value.full_message
    assert getattr(trainer.node, "session_waiter", None) is None
    outcome = []
    thread = open_in_thread(trainer, outcome, {"worker_id": "w"}, 2, 3, "gym")
    local_server.call(local_server.wait_frame("open_session", index=1))
    answer(local_server, session_id="session-01late00", **late)  # the first request's answer, late
    answer(local_server, session_id="session-02abcdef", rid="2")
    thread.join(5_000 * MS)
    assert outcome == [("session-02abcdef", 2, 3)]
    late_answer = {"session_id": "session-01late00", **late}
    assert eventually(lambda: reports(local_server, "session_unrequested")) == [
        f"a session answer no request waits for: {late_answer}"
    ]
    assert trainer.node.get_var("env_runner_total") == 3 and trainer.node.get_var("worker_total") == 2
    update = eventually(lambda: control_peer(local_server).variables)
    assert update == {"env_runner_total": 3, "worker_total": 2}


def test_answer_without_a_session_id_is_reported_and_not_taken(local_server, trainer):
    """An answer to the waiting request with neither a session id nor a detail is reported whole; the request
    goes on waiting (here until its time limit)."""
    local_server.faults.omit["session"] = 1
    outcome = []
    thread = open_in_thread(trainer, outcome, {"worker_id": "w"}, 1, 1, "gym")
    local_server.call(local_server.wait_frame("open_session"))
    answer(local_server, rid="1")
    thread.join(5_000 * MS)
    assert isinstance(outcome[0], VorelException)
    assert reports(local_server, "session_without_id") == ["a session answer without a session id: {'rid': '1'}"]


def test_refusal_says_what_this_trainers_sessions_hold(local_server, trainer):
    """A refusal for want of env runners goes on with what this trainer's open sessions hold, tag by tag."""
    trainer._held_runners = {"gym": 1, "sb3_subproc": 4, "ray": 0}
    with pytest.raises(VorelException) as refused:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert (
        "no simulator connected. This trainer's open sessions hold 5 env runner(s): 1 for gym.make / gym.make_vec / "
        "DummyVecEnv, 4 for a SubprocVecEnv. No simulator is connected"
    ) in refused.value.full_message


def test_failed_send_leaves_no_request_pending(local_server, trainer, monkeypatch):
    """A session request whose frame cannot go out fails, and the next request is not refused as pending."""

    async def broken(*args, **kwargs):
        raise ConnectionError("the control connection is gone")

    monkeypatch.setattr(trainer.node.connection, "send_control", broken, raising=False)
    with pytest.raises(VorelException) as failed:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert "sent" in failed.value.full_message or "session" in failed.value.title.lower()
    monkeypatch.undo()
    assert getattr(trainer.node, "session_waiter", None) is None
    with pytest.raises(VorelException) as refused:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert "simulator" in refused.value.full_message


def test_request_on_a_stopped_node_fails_at_once(trainer):
    """Once the node's loop has stopped, open_session fails at once instead of waiting for ever."""
    trainer.node.shutdown()
    start = time.monotonic()
    with pytest.raises(VorelException):
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert time.monotonic() - start < 1.0


@pytest.mark.parametrize("answered", [True, False], ids=["answered", "never-answered"])
def test_node_shutdown_ends_the_trainers_sessions_before_it_returns(local_server, node_of, simulator_process, answered):
    """The node's shutdown (shutdown_kestrix, interpreter exit) says the trainer's farewell first: every session of
    the trainer has ended and the simulator reports its runners free when it returns, long before the server
    would end them for a trainer that left. A server that never answers holds the shutdown up only within its bound."""
    simulator_process(runner_limit=4)
    node = node_of()
    trainer = Trainer.instance(TEST_API_KEY)
    local_server.settings.release_grace = 60.0
    for worker_id, runners in (("w", 1), ("w/subproc-1", 3)):
        trainer.open_session({"worker_id": worker_id}, 1, runners, "gym")
    simulator = next(p for p in local_server.peers if "join_simulator" in p.promotions)
    eventually(lambda: simulator.variables.get("active_runners") == 4)
    if not answered:
        local_server.faults.omit["end_sessions"] = 1
    started = time.monotonic()
    node.shutdown(timeout=1_000 * MS)
    assert time.monotonic() - started < 10.0
    assert not local_server.pairing.sessions.live
    if answered:
        assert simulator.variables.get("active_runners") == 0
        assert trainer._held_runners == {"gym": 0}


def test_a_trainer_without_sessions_says_no_farewell(local_server, trainer):
    """A trainer that never asked for a session sends nothing when its node shuts down."""
    assert trainer.end_sessions() is False
    trainer.node.shutdown()
    assert not local_server.received_containing("end_sessions")


# -- the trainer's id and sessions stay its own --------------------------------------------------------------------

#: Longer than any wait of a server for a silent connection's answer (it once gave the id away after a 2 s ping).
SILENCE = 2.5


def _trainer_control(server, trainer_id):
    return next(
        p for p in server.peers if "join_trainer" in p.promotions and p.identity == trainer_id and not p.closed.is_set()
    )


def _steps_routed(server):
    return sum(server.pairing.steps.values())


def _impostor(url, trainer_id):
    """A peer of the same account that knows the trainer's id: it joins under it, then says the trainer's farewell."""
    import asyncio

    from localserver.testing import dial, recv_json, send_json

    async def act():
        async with dial(url, "join_trainer", key=TEST_API_KEY) as ws:
            await recv_json(ws)
            await send_json(ws, "join_trainer", trainer_id=trainer_id)
            joined = (await recv_json(ws))["data"]
            await send_json(ws, "end_sessions", trainer_id=trainer_id, data={})
            return joined, (await recv_json(ws))["data"]

    return asyncio.run(act())


def _rollout_remote(server, path, actions):
    """A new handle of ``path``'s rollout, and whether its steps went through the server."""
    before = _steps_routed(server)
    handle = open_path(path, "CartPole-v1", n=2)
    try:
        return rollout(handle, 3, actions), _steps_routed(server) > before
    finally:
        handle.close()


# The rows whose environments live in the trainer's sessions. Left out: the EnvSpec rows, which the gym patch does
# not serve remotely (they hold no session to lose), and a row that steps otherwise than its local twin (marked
# in test_paths).
@over_paths(all_paths("gym.make(EnvSpec)", "EnvSpec.make", "SubprocVecEnv factories"))
def test_a_silent_trainer_keeps_its_id_and_sessions(remote_server, path):
    """While the trainer's control connection is silent (its node's loop held, as in a paused process or a long GC),
    a peer of the account that knows its id neither joins under it nor ends its sessions; the trainer keeps its
    connection, its environments step remotely as their local twins, and the next one it makes is remote too."""
    import asyncio

    from kestrix._internal.node_core import VorelNode

    actions = [[(t + i) % 2 for i in range(2)] for t in range(20)]
    local = rollout(open_path(path, "CartPole-v1", n=2), 3, actions)
    with as_trainer(remote_server, num_env_runners=1):
        handle = open_path(path, "CartPole-v1", n=2)
        try:
            trainer_id = Trainer.instance().trainer_id
            control = _trainer_control(remote_server, trainer_id)
            sessions = {
                s.session_id for s in remote_server.pairing.sessions.live.values() if s.trainer_id == trainer_id
            }
            loop, held = VorelNode._instance.loop, threading.Event()
            loop.call_soon_threadsafe(lambda: (held.set(), time.sleep(SILENCE)))
            assert held.wait(10_000 * MS)
            joined, ended = _impostor(remote_server.url, trainer_id)
            asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(30_000 * MS)  # the silence is over
            after = {s.session_id for s in remote_server.pairing.sessions.live.values() if s.trainer_id == trainer_id}
            assert "trainer_id" not in joined and "trainer_secret" in joined["detail"]
            assert "ended" not in ended and "join_trainer" in ended["detail"]
            assert not control.closed.is_set() and sessions and after == sessions
            before = _steps_routed(remote_server)
            assert rollout(handle, 3, actions) == local and _steps_routed(remote_server) > before
        finally:
            handle.close()
        assert _rollout_remote(remote_server, path, actions) == (local, True)


@over_paths(["gym.make", "SubprocVecEnv"])
def test_a_trainer_whose_connection_was_cut_rejoins_with_its_secret(remote_server, path, caplog):
    """A trainer whose control connection the server lost rejoins under its id with the secret its first join was
    given, which it keeps out of its grants, its attributes' texts and its log (its connections' frames logged at
    DEBUG included): its sessions and environments live on, and its farewell at shutdown still ends them."""
    import json
    import logging

    from kestrix._internal.node_core import VorelNode

    caplog.set_level(logging.DEBUG, logger="kestrix.websockets")
    actions = [[(t + i) % 2 for i in range(2)] for t in range(20)]
    local = rollout(open_path(path, "CartPole-v1", n=2), 3, actions)
    with as_trainer(remote_server, num_env_runners=1):
        handle = open_path(path, "CartPole-v1", n=2)
        try:
            node = VorelNode._instance
            trainer_id = Trainer.instance().trainer_id
            control = _trainer_control(remote_server, trainer_id)
            granted = next(json.loads(f) for f in control.sent if isinstance(f, str) and '"join_trainer"' in f)
            secret = granted["data"]["trainer_secret"]
            sessions = {
                s.session_id for s in remote_server.pairing.sessions.live.values() if s.trainer_id == trainer_id
            }
            remote_server.call(control.cut())
            back = remote_server.call(
                remote_server.wait_until(
                    lambda: next(
                        (
                            p
                            for p in remote_server.peers
                            if p is not control and "join_trainer" in p.promotions and p.identity == trainer_id
                        ),
                        None,
                    ),
                    30,
                )
            )
            assert back.frames("join_trainer")[0].get("trainer_secret") == secret
            assert sessions and sessions <= set(remote_server.pairing.sessions.live)
            assert rollout(handle, 3, actions) == local
            shown = repr(dict(node.role_keys)) + repr(vars(node)) + repr(vars(Trainer.instance()))
            assert secret not in shown
        finally:
            handle.close()
        assert _rollout_remote(remote_server, path, actions) == (local, True)
    assert not sessions & set(remote_server.pairing.sessions.live)
    frames = [r for r in caplog.records if r.name == "kestrix.websockets" and "not shown" in r.getMessage()]
    assert frames and not [r for r in caplog.records if secret[-8:] in r.getMessage()]
