"""EnvWorker against the local server: dial, runner registration, request ids, reconnection and shutdown."""

import _thread
import asyncio
import threading
import time

import pytest
from relay_faults import CASES, outcome
from support import MS, eventually, python_sigint

from kestrix._internal import codec
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread.gateway_loop import DIRECT_EXCHANGE_VAR
from kestrix._internal.learner.worker_relay import EnvWorker
from localserver.faults import RELAY
from localserver.pytest_plugin import TEST_API_KEY


@pytest.fixture
def running_loop():
    """An event loop run by a thread of its own, stopped and closed after the test."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5_000 * MS)
    loop.close()


@pytest.fixture
def make_worker(local_server):
    """Builds EnvWorkers on the local server (own loop unless one is given); each is shut down after the test."""
    made = []

    def make(loop=None, default_runner_id=7):
        worker = EnvWorker(
            framework="gym",
            url=local_server.url,
            api_key=TEST_API_KEY,
            worker_id="w-1",
            default_runner_id=default_runner_id,
            loop=loop,
        )
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.shutdown(timeout=2_000 * MS)


def assignments(server):
    return [(r.get("worker_id"), r.get("runner_id")) for p in server.peers for r in p.frames("assign_runner")]


@pytest.mark.parametrize("own_loop", [True, False], ids=["own idle loop", "loop run elsewhere"])
def test_worker_registers_each_runner_once(local_server, running_loop, make_worker, own_loop):
    """A worker dials as a worker relay and sends one assign_runner per runner id, however often it is registered."""
    worker = make_worker(loop=None if own_loop else running_loop)
    assert worker.owns_loop is own_loop
    assert [p.role for p in local_server.peers] == ["worker_relay"]
    for runner in (3, 3, 5):
        worker.register_runner(runner)
    assert assignments(local_server) == [("w-1", 3), ("w-1", 5)]
    assert worker.runners == {3, 5}


def test_requests_carry_fresh_ids_and_leave_the_payload_alone(make_worker, received):
    """Every request gets its own id, its reply carries it back, and the caller's map is not changed."""
    worker = make_worker()
    payload = {"type": "step", "action": {"0": 1}, "runner_index": 0}
    first = worker.send_and_receive_from_ray(payload)
    second = worker.send_and_receive_from_ray(payload)
    assert payload == {"type": "step", "action": {"0": 1}, "runner_index": 0}
    sent = received("step")
    assert [m["rid"] for m in sent] == [first["rid"], second["rid"]]
    assert first["rid"] != second["rid"]
    assert first["action"] == {"0": 1}


def test_reply_under_another_request_id_is_dropped(local_server, make_worker):
    """A stale reply (another request id) arriving first is never handed to the caller."""
    worker = make_worker()
    stale = codec.pack_request({"type": "step", "rid": "someone-else", "action": {"0": "stale"}})
    local_server.faults.inject[RELAY] = [f"msg|0|1|0|{stale}"]
    reply = worker.send_and_receive_from_ray({"type": "step", "action": {"0": "fresh"}})
    assert reply["action"] == {"0": "fresh"}


def test_resend_after_time_out_keeps_its_request_id(local_server, make_worker, received, quick_retries, monkeypatch):
    """An unanswered request goes again on a new connection, runners assigned first, under the same id."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 200 * MS)
    worker = make_worker()
    worker.register_runner(4)
    local_server.faults.omit[RELAY] = 1
    reply = worker.send_and_receive_from_ray({"type": "reset", "seeds": {"0": 1}})
    sent = received("reset")
    assert len(sent) == 2 and sent[0]["rid"] == sent[1]["rid"] == reply["rid"]
    workers = [p for p in local_server.peers if p.role == "worker_relay"]
    assert len(workers) == 2
    assert [r.get("runner_id") for r in workers[1].frames("assign_runner")] == [4]


@pytest.mark.parametrize("runners, farewells", [((1, 2), {1, 2}), ((), {7})])
def test_shutdown_says_farewell_per_runner_then_closes(local_server, make_worker, received, runners, farewells):
    """Own idle loop: one farewell per runner (or for the default runner), then the connection is closed."""
    worker = make_worker()
    for runner in runners:
        worker.register_runner(runner)
    worker.shutdown(timeout=2_000 * MS)
    assert {m["runner_id"] for m in received("farewell")} == farewells
    assert worker.runners == set()
    assert worker.loop.is_closed()
    eventually(lambda: all(p.closed.is_set() for p in local_server.peers))


def test_shutdown_on_the_loop_thread_does_not_wait_on_itself(local_server, running_loop, make_worker, received):
    """Called on the thread that runs its loop, the shutdown returns at once and the farewell still goes out."""
    worker = make_worker(loop=running_loop)
    worker.register_runner(2)
    took = []

    def on_loop():
        start = time.monotonic()
        worker.shutdown(timeout=5_000 * MS)
        took.append(time.monotonic() - start)

    running_loop.call_soon_threadsafe(on_loop)
    eventually(lambda: received("farewell"))
    assert took and took[0] < 1.0
    assert [m["runner_id"] for m in received("farewell")] == [2]
    eventually(lambda: all(p.closed.is_set() for p in local_server.peers))
    assert not running_loop.is_closed()


def test_owned_loop_run_by_another_thread_is_stopped_before_it_is_closed(make_worker, received):
    """A worker's own loop that another thread is running is stopped, then closed, without failing the shutdown."""
    worker = make_worker()
    thread = threading.Thread(target=worker.loop.run_forever, daemon=True)
    thread.start()
    eventually(worker.loop.is_running)
    worker.shutdown(timeout=2_000 * MS)
    thread.join(2_000 * MS)
    assert worker.loop.is_closed() and not thread.is_alive()
    assert [m["runner_id"] for m in received("farewell")] == [7]


def test_second_shutdown_does_nothing(make_worker, received):
    """The shutdown runs once: a second call sends nothing."""
    worker = make_worker()
    worker.shutdown(timeout=2_000 * MS)
    worker.shutdown(timeout=2_000 * MS, escalate=True)
    assert len(received("farewell")) == 1


def test_failed_exchange_leaves_as_relay_timeout(local_server, make_worker, quick_retries, monkeypatch):
    """A request the server never answers ends, after the policy's attempts, as WorkerRelayTimeoutError."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 100 * MS)
    worker = make_worker()
    local_server.faults.omit[RELAY] = 5
    with pytest.raises(VorelException) as caught:
        worker.send_and_receive_from_ray({"type": "step", "action": {"0": 0}})
    assert "relay" in caught.value.title.lower() or "time" in caught.value.title.lower()


def test_a_farewell_naming_a_worker_ends_only_that_workers_session(local_server, node_of, simulator_process):
    """end_worker_session ends the session opened under that worker id and no other, and returns once the
    simulator has reported their runners free; the trainer's tally of held runners loses exactly those. A server
    that cannot be reached fails it at once."""
    from kestrix._internal.learner import worker_relay
    from kestrix._internal.learner.trainer_session import Trainer

    simulator_process(runner_limit=4)
    node_of()
    trainer = Trainer.instance(TEST_API_KEY)
    for worker_id, runners in (("w/subproc-1", 2), ("w/other", 1)):
        trainer.open_session({"url": local_server.url, "worker_id": worker_id}, 1, runners, "test")
    assert trainer._held_runners["test"] == 3
    simulator = next(p for p in local_server.peers if "join_simulator" in p.promotions)
    eventually(lambda: simulator.variables.get("active_runners") == 3)
    worker_relay.end_worker_session(local_server.url, TEST_API_KEY, "w/subproc-1")
    assert [s.worker_id for s in local_server.pairing.sessions.live.values()] == ["w/other"]
    assert simulator.variables.get("active_runners") == 1  # freed before the call returned
    assert trainer._held_runners["test"] == 1
    # The farewell named the session by the worker reference the trainer kept; it is forgotten with the session.
    assert trainer.session_ref("w/subproc-1") is None and trainer.session_ref("w/other") is not None
    start = time.monotonic()
    with pytest.raises(VorelException):
        worker_relay.end_worker_session("ws://127.0.0.1:9", TEST_API_KEY, "w/other", 1.0)
    assert time.monotonic() - start < 5.0


def test_workers_bind_by_the_worker_reference_their_trainer_keeps(local_server, node_of, simulator_process):
    """A worker in the trainer's process assigns its runners under the worker reference of its worker id's session,
    which the trainer keeps (the session id open_session returned); one given a reference uses it; one whose
    worker id has no session binds to none. After the trainer's node has reconnected, its session lives on and a
    new worker binds to it again."""
    from kestrix._internal.learner.trainer_session import Trainer

    simulator_process(runner_limit=2)
    node_of()
    trainer = Trainer.instance(TEST_API_KEY)
    ref, _, _ = trainer.open_session({"url": local_server.url, "worker_id": "w/a"}, 1, 1, "test")
    assert trainer.session_ref("w/a") == ref and ref.startswith("session-")

    def bound(worker_id, **given):
        worker = EnvWorker("gym", local_server.url, TEST_API_KEY, worker_id, 0, **given)
        try:
            worker.register_runner(0)
            peer = next(p for p in reversed(local_server.peers) if p.role == "worker_relay")
            sent = peer.frames("assign_runner")[-1].get("session_ref")
            return worker.session_ref, sent, peer.session
        finally:
            worker.shutdown(timeout=2_000 * MS)

    session = next(iter(local_server.pairing.sessions.live.values()))
    assert bound("w/a") == (ref, ref, session)
    assert bound("w/other", session_ref=ref) == (ref, ref, session)
    assert bound("w/none") == (None, None, None)

    control = next(p for p in local_server.peers if "join_trainer" in p.promotions)
    local_server.call(control.cut())
    rejoined = local_server.call(local_server.wait_peer(promoted="join_trainer", index=1, timeout=30_000 * MS))
    assert rejoined.identity == control.identity and session.session_id in local_server.pairing.sessions.live
    assert bound("w/a")[2] is session


@pytest.mark.parametrize("where", ["in the call", "in the loop"])
def test_an_interrupted_call_on_the_idle_loop_leaves_nothing_to_print(make_worker, where):
    """Ctrl-C in a call run on the worker's own idle loop reaches the caller as KeyboardInterrupt, and leaves no task
    for asyncio to print as "Task exception was never retrieved" (or as destroyed while pending) when collected."""
    import gc

    worker = make_worker()
    said = []
    worker.loop.set_exception_handler(lambda loop, context: said.append(context.get("message")))

    async def interrupted():
        if where == "in the call":
            raise KeyboardInterrupt
        worker.loop.call_soon(_raise_interrupt)  # raised by the loop itself, the call still pending
        await asyncio.sleep(30)

    before = asyncio.all_tasks(worker.loop)  # the connection's own (its keepalive)
    with pytest.raises(KeyboardInterrupt):
        worker.run_sync(interrupted(), timeout=5_000 * MS)
    assert not asyncio.all_tasks(worker.loop) - before  # the call left nothing pending
    gc.collect()
    assert said == []
    assert worker.run_sync(asyncio.sleep(0, result="served"), timeout=5_000 * MS) == "served"  # the loop serves on


def _raise_interrupt():
    raise KeyboardInterrupt


# -- a request carried out without running the worker's idle loop ----------------------------------------------


@pytest.fixture
def direct_setting(monkeypatch):
    """direct_setting(on): the process workers' direct exchange (and the relay's fast path it needs) on or off."""
    from kestrix._internal import relay_link

    monkeypatch.delenv(relay_link.WS_FAST_PATH_VAR, raising=False)
    return lambda on: monkeypatch.setenv(DIRECT_EXCHANGE_VAR, "1" if on else "0")


def test_an_idle_worker_carries_out_its_requests_itself_with_the_frames_the_loop_sends(
    make_worker, received, direct_setting
):
    """On a worker's own idle loop, each request is written and answered on the caller's thread; the server gets the
    same requests, each under an id of its own, as when the loop carries them out."""
    sent, answered = {}, {}
    for on in (True, False):
        direct_setting(on)
        worker = make_worker()
        worker.send_and_receive_from_ray({"type": "step", "action": {}})  # the loop's start-up work done first
        before, warm = len(received("step")), worker.direct_answered
        replies = [worker.send_and_receive_from_ray({"type": "step", "action": {"0": i}}) for i in range(5)]
        assert [r["action"] for r in replies] == [{"0": i} for i in range(5)]
        sent[on] = [{k: v for k, v in m.items() if k != "rid"} for m in received("step")[before:]]
        assert len({m["rid"] for m in received("step")[before:]}) == 5
        answered[on] = worker.direct_answered - warm
    assert sent[True] == sent[False]
    assert answered == {True: 5, False: 0}


@pytest.mark.parametrize("case", CASES)
def test_anything_but_a_plain_reply_goes_on_on_the_loop(
    local_server, make_worker, quick_retries, monkeypatch, direct_setting, case
):
    """Whatever comes in place of the reply (a ping, a notice, a frame that does not read, the connection gone), the
    request ends as the loop's own exchange ends it, and the next one is served."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 1.0)
    ends = {}
    for on in (True, False):
        direct_setting(on)
        worker = make_worker()
        worker.send_and_receive_from_ray({"type": "step", "action": {"0": 0}})
        CASES[case](local_server)
        answered = worker.direct_answered
        first = outcome(lambda w=worker: w.send_and_receive_from_ray({"type": "step", "action": {"0": 7}}))
        assert worker.direct_answered == answered  # its reply, if any, came through the loop
        local_server.faults.delay.clear()
        after = outcome(lambda w=worker: w.send_and_receive_from_ray({"type": "step", "action": {"0": 8}}))
        ends[on] = (first, after)
    assert ends[True] == ends[False]


def test_the_idle_loops_own_work_still_runs(make_worker, direct_setting):
    """A timer of the worker's loop (a keepalive ping, the library's time limits) fires while the caller steps: a
    request goes the loop's way once the timer is due, and a reply awaited directly is awaited no longer than that."""
    direct_setting(True)
    worker = make_worker()
    fired = threading.Event()
    worker.loop.call_later(100 * MS, fired.set)
    deadline = time.monotonic() + 5_000 * MS
    while not fired.is_set() and time.monotonic() < deadline:
        worker.send_and_receive_from_ray({"type": "step", "action": {"0": 1}})
    assert fired.is_set()
    assert worker.direct_answered > 0


def test_ctrl_c_while_a_reply_is_awaited_directly(local_server, make_worker, direct_setting):
    """Ctrl-C reaches the caller at once while it waits for its own reply; the connection is the loop's again, and
    the next request gets its own reply, never the late one."""
    direct_setting(True)
    worker = make_worker()
    worker.send_and_receive_from_ray({"type": "step", "action": {"0": 0}})
    local_server.faults.delay[RELAY] = 300 * MS
    with python_sigint():
        threading.Timer(0.1, _thread.interrupt_main).start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            worker.send_and_receive_from_ray({"type": "step", "action": {"0": "late"}})
    assert time.monotonic() - start < 0.25
    local_server.faults.delay.clear()
    assert worker.send_and_receive_from_ray({"type": "step", "action": {"0": "next"}})["action"] == {"0": "next"}


def test_two_threads_of_one_worker_each_get_their_own_reply_at_once(local_server, make_worker, direct_setting):
    """A second thread that steps while the first waits for its reply on the socket neither reads beside it nor runs
    the loop under it: it waits its turn, and both replies come as soon as the server sends them (a reply read by
    the other thread would be dropped there, and its request answered only after the Communicator's checks)."""
    direct_setting(True)
    worker = make_worker()
    worker.send_and_receive_from_ray({"type": "step", "action": {}})
    local_server.faults.delay[RELAY] = 200 * MS
    results = {}

    def step(name):
        results[name] = worker.send_and_receive_from_ray({"type": "step", "action": {"0": name}})["action"]

    start = time.monotonic()
    threads = [threading.Thread(target=step, args=(name,)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
        time.sleep(50 * MS)
    for thread in threads:
        thread.join(10_000 * MS)
    assert results == {"a": {"0": "a"}, "b": {"0": "b"}}
    assert time.monotonic() - start < 2.0
