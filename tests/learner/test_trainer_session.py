"""Trainer: binding to the trainer node, and session requests against the local server's sessions."""

import threading
import time

import pytest

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import trainer_session
from kestrix._internal.learner.trainer_session import Trainer
from localserver.pytest_plugin import TEST_API_KEY
from support import MS, eventually


@pytest.fixture
def trainer(node_of, monkeypatch):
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
    assert "no simulator has 1 free env runners" in refused.value.full_message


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
    [(9, 2, "gym", 2, "requested workers: 9, allowed: 4"), (1, 9, "gym", 4, "requested env runners: 9, allowed: 4"),
     (1, 4, "gym", 4, None), (8, 9, "ray", 4, "requested env runners: 9, allowed: 4")],
)
def test_counts_above_their_limits_are_lowered(local_server, trainer, capsys, workers, runners, framework,
                                               sent_runners, printed):
    """A count above its grant is printed and lowered; the request is not refused for it."""
    with pytest.raises(VorelException):  # no simulator: the server refuses the session itself
        trainer.open_session({"worker_id": "w"}, workers, runners, framework)
    request = local_server.call(local_server.wait_frame("open_session"))
    assert request.data["num_env_runners"] == sent_runners
    out = capsys.readouterr().out
    assert (printed is None and "limit" not in out.lower()) or (printed is not None and "limit" in out.lower())
    assert printed is None or printed in out


@pytest.mark.parametrize("workers, runners, title, text", [
    (0, 0, "runner", "workers: 0, env runners: 0; each must be at least 1; each must be at least 1"),
    (0, 2, "worker", "workers: 0, env runners: 2; each must be at least 1"),
    # The workers are lowered to the env runners first: both counts are at fault.
    (1, -1, "runner", "workers: -1, env runners: -1; each must be at least 1; each must be at least 1"),
])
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
    thread.join(5)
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
    thread.join(5)
    assert outcome == [("session-02abcdef", 2, 3)]
    late_answer = {"session_id": "session-01late00", **late}
    assert eventually(lambda: reports(local_server, "session_unrequested")) == [
        f"a session answer no request waits for: {late_answer}"]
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
    thread.join(5)
    assert isinstance(outcome[0], VorelException)
    assert reports(local_server, "session_without_id") == ["a session answer without a session id: {'rid': '1'}"]


def test_refusal_says_what_this_trainers_sessions_hold(local_server, trainer):
    """A refusal for want of env runners goes on with what this trainer's open sessions hold, tag by tag."""
    trainer._held_runners = {"gym": 1, "sb3_subproc": 4, "ray": 0}
    with pytest.raises(VorelException) as refused:
        trainer.open_session({"worker_id": "w"}, 1, 1, "gym")
    assert ("(0 connected). This trainer's open sessions hold 5 env runner(s): 1 for gym.make / gym.make_vec / "
            "DummyVecEnv, 4 for a SubprocVecEnv. No simulator is connected") in refused.value.full_message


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
def test_node_shutdown_ends_the_trainers_sessions_before_it_returns(local_server, node_of, simulator_process,
                                                                    answered):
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
    node.shutdown(timeout=1.0)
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
