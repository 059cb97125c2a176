"""EnvGateway: worker requests built from records, batching, failures that leave no caller waiting, and shutdown.

With no session, the local server echoes a worker's relay messages: a caller's reply is then the very
worker request that carried its record, which shows what was batched with what.
"""

import asyncio
import concurrent.futures
import gc
import signal
import threading
import time
import warnings

import pytest
from support import MS, drop_callbacks_posted_since, eventually

from kestrix._internal import codec
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread import gateway_loop
from kestrix._internal.learner.thread.gateway_loop import EnvGateway
from localserver.faults import RELAY


def record(env_number, **fields):
    return {**fields, "is_vector": isinstance(env_number, list), "env_number": env_number}


def build(kind, *records):
    return getattr(EnvGateway, f"_build_{kind}_payload")(object(), list(records))


@pytest.mark.parametrize(
    "kind, records, expected",
    [
        ("step", [record([3, 4], action=["a", "b"])], {"type": "step", "action": {"3": "a", "4": "b"}}),
        (
            "step",
            [record(7, action=1), record("8", action=2), record("7", action=3)],
            {"type": "step", "action": {"7": 3, "8": 2}},
        ),
        (
            "reset",
            [record([0, 1, 2], seed=5)],
            {"type": "reset", "seeds": {"0": 5, "1": 5, "2": 5}, "reset_options": {"0": None, "1": None, "2": None}},
        ),
        (
            "reset",
            [record([0, 1, 2], seed=[1, 2, 3], options={"x": 1})],
            {
                "type": "reset",
                "seeds": {"0": 1, "1": 2, "2": 3},
                "reset_options": {"0": {"x": 1}, "1": {"x": 1}, "2": {"x": 1}},
            },
        ),
        (
            "reset",
            [record([0, 1, 2], seed=[1, 2])],
            {"type": "reset", "seeds": {"0": 1, "1": 2}, "reset_options": {"0": None, "1": None}},
        ),
        (
            "make",
            [record(0, env_id="CartPole-v1")],
            {
                "type": "make",
                "framework": {"0": "gym"},
                "env_id": {"0": "CartPole-v1"},
                "make_options": {"0": None},
                "entry_points": {"0": None},
            },
        ),
        (
            "make_vec",
            [record(2, framework="gym", env_id="E", num_envs=3, entry_point="m:E")],
            {
                "type": "make_vec",
                "framework": {"2": "gym"},
                "env_id": {"2": "E"},
                "num_envs": {"2": 3},
                "entry_points": {"2": "m:E"},
            },
        ),
        ("close", [record([1, 2]), record(5), record(1)], {"type": "close", "env_numbers": ["1", "2", "5", "1"]}),
    ],
)
def test_builders(kind, records, expected):
    """Each group becomes one worker request keyed by environment-number texts, in record order."""
    payload = build(kind, *records)
    assert payload == expected
    assert list(payload) == list(expected)
    if kind == "step":
        assert list(payload["action"]) == list(expected["action"])


@pytest.mark.parametrize(
    "kind, bad",
    [
        ("make", record(0)),
        ("make_vec", record(0, framework="gym", env_id="E")),
        ("step", record(0)),
        ("step", record([1, 2], action=5)),
    ],
)
def test_builder_refuses_an_incomplete_record(kind, bad):
    """A required field missing (or an action that cannot be paired) builds nothing."""
    with pytest.raises((KeyError, TypeError)):
        build(kind, record(9, action=0, env_id="E", num_envs=1, framework="gym"), bad)


def step_in_thread(gateway, runner, env, action, results):
    def run():
        try:
            results[env] = gateway.request_process(runner_index=runner, env_number=env, type="step", action=action)
        except BaseException as error:  # noqa: BLE001 - the test inspects what each caller got
            results[env] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_requests_queued_together_travel_as_one_exchange_per_runner(local_server, make_gateway, received):
    """While one exchange is out, eight steps for two runners queue up and go as two worker requests."""
    gateway = make_gateway(runners=(0, 1))
    local_server.faults.delay[RELAY] = 300 * MS
    results = {}
    first = step_in_thread(gateway, 0, "100", "first", results)
    eventually(lambda: received("step"))
    threads = [step_in_thread(gateway, i % 2, str(i), f"a{i}", results) for i in range(8)]
    for t in [first, *threads]:
        t.join(10_000 * MS)
    sent = received("step")
    assert len(sent) == 3
    assert sent[1]["runner_index"] == 0 and sorted(sent[1]["action"]) == ["0", "2", "4", "6"]
    assert sent[2]["runner_index"] == 1 and sorted(sent[2]["action"]) == ["1", "3", "5", "7"]
    assert all(results[str(i)]["action"][str(i)] == f"a{i}" for i in range(8))
    assert results["0"] is results["2"]


@pytest.mark.parametrize("doorbell", [True, False], ids=["doorbell", "call_soon_threadsafe"])
def test_training_threads_are_each_answered_however_the_loop_is_woken(
    local_server, make_gateway, monkeypatch, doorbell
):
    """Requests of many threads at once each get their own reply, with the doorbell and without one."""
    if not doorbell:  # a loop that cannot watch a descriptor
        monkeypatch.setattr(gateway_loop, "_open_doorbell", lambda gateway: setattr(gateway, "_doorbell", None))
    gateway = make_gateway(runners=(0,))
    assert (gateway._doorbell is not None) == doorbell
    results = {}
    threads = [step_in_thread(gateway, 0, str(i), f"a{i}", results) for i in range(16)]
    for t in threads:
        t.join(10_000 * MS)
    assert all(results[str(i)]["action"][str(i)] == f"a{i}" for i in range(16))


def test_requests_posted_to_several_gateways_are_awaited_together(local_server, make_gateway):
    """Requests posted to several gateways are answered together, in order, a failed one as its error value;
    a shut-down gateway refuses the post itself."""
    gateways = [make_gateway(worker_index=i, runners=(0,)) for i in range(3)]
    handoffs = [g._post_request(0, str(i), type="step", action=f"a{i}") for i, g in enumerate(gateways)]
    handoffs.append(gateways[0]._post_request(0, "9", type="bogus"))
    outcomes = gateway_loop._wait_requests(handoffs)
    assert [o["action"] for o in outcomes[:3]] == [{"0": "a0"}, {"1": "a1"}, {"2": "a2"}]
    assert isinstance(outcomes[3], VorelException)
    assert all(not g._handoffs for g in gateways)
    gateways[1].shutdown(timeout=2_000 * MS)
    with pytest.raises(VorelException):
        gateways[1]._post_request(0, "1", type="step", action=0)


def test_signals_landing_on_the_gateway_thread_break_no_wait(local_server, make_gateway):
    """A signal delivered to the gateway thread interrupts its loop's wait (idle, and with a reply's time
    limit running); the wait is taken up again and every request is answered."""
    gateway = make_gateway(runners=(0,))
    local_server.faults.delay[RELAY] = 20 * MS
    previous = signal.signal(signal.SIGUSR1, lambda *_: None)
    stop = threading.Event()

    def interrupt():
        while not stop.is_set():
            signal.pthread_kill(gateway.thread.ident, signal.SIGUSR1)
            time.sleep(0.002)

    sender = threading.Thread(target=interrupt, daemon=True)
    sender.start()
    try:
        for i in range(10):
            assert gateway.request_process(0, str(i), type="step", action=i)["action"] == {str(i): i}
    finally:
        stop.set()
        sender.join(5_000 * MS)
        signal.signal(signal.SIGUSR1, previous)
    assert gateway.thread.is_alive()


def test_many_threads_posting_at_once_are_all_answered(local_server, make_gateway):
    """Threads posting and ringing while the loop takes its inbox: no post is left unseen behind a bell that
    reads as rung (every wait returns within its time limit)."""
    gateway = make_gateway(runners=(0,))
    failures = []

    def run(t):
        try:
            for i in range(150):
                handoffs = [gateway._post_request(0, f"{t}-{j}", type="step", action=i) for j in range(2)]
                outcomes = gateway_loop._wait_requests(handoffs, timeout=5_000 * MS)
                assert [o["action"][f"{t}-{j}"] for j, o in enumerate(outcomes)] == [i, i]
        except BaseException as error:  # noqa: BLE001 - reported by the test below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30_000 * MS)
    assert failures == [] and not any(t.is_alive() for t in threads)
    assert not gateway._handoffs


def test_wait_past_its_time_limit_cancels_and_the_gateway_goes_on(local_server, make_gateway):
    """_wait_requests past its limit raises TimeoutError at once, forgets the handoffs, and later requests are served."""
    gateway = make_gateway(runners=(0,))
    local_server.faults.delay[RELAY] = 1_000 * MS
    handoff = gateway._post_request(0, "0", type="step", action=1)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        gateway_loop._wait_requests([handoff], timeout=100 * MS)
    assert time.monotonic() - start < 900 * MS
    assert not gateway._handoffs
    local_server.faults.delay[RELAY] = 0
    assert gateway.request_process(runner_index=0, env_number="0", type="step", action=2)["action"] == {"0": 2}


def test_a_request_the_loop_never_answers_ends_within_its_bound_and_the_next_is_served(
    local_server, make_gateway, quick_retries, monkeypatch
):
    """A request whose reply never reaches its thread (the loop that alone could hand it over is held up) ends as a
    time-out naming it, once every send its time limit allows and REQUEST_WAIT_SLACK more have passed; the gateway
    serves the next request."""
    # Regression: request_process waited without a limit; a reply lost on its way held the trainer for ever.
    limit, slack, held_for = 200 * MS, 400 * MS, 4.0
    monkeypatch.setattr(codec.Timeouts, "request_timeout", limit)
    monkeypatch.setattr(gateway_loop, "REQUEST_WAIT_SLACK", slack)
    gateway = make_gateway(runners=(0,))
    gateway.request_process(0, "0", type="step", action=0)
    # The reply comes late (a thread carrying out the request itself hands it back to the loop on its limit), and
    # the loop is held up by a callback that sleeps on its thread.
    local_server.faults.delay[RELAY] = held_for
    held = threading.Event()
    gateway.loop.call_soon_threadsafe(lambda: (time.sleep(held_for), held.set()))
    start = time.monotonic()
    with pytest.raises(VorelException) as caught:
        gateway.request_process(0, "1", type="step", action=1)
    waited = time.monotonic() - start
    bound = 2 * limit + slack
    assert bound <= waited < held_for - 0.5, waited
    assert caught.value.title == "Worker relay timed out"
    assert f"the step request to env runner slot 0 of worker 0 got no reply within {bound:g} s" in (
        caught.value.full_message
    )
    local_server.faults.delay.clear()
    assert held.wait(10_000 * MS)
    monkeypatch.setattr(gateway_loop, "REQUEST_WAIT_SLACK", 10.0)
    assert gateway.request_process(0, "2", type="step", action=2)["action"] == {"2": 2}
    assert not gateway._handoffs


def test_requests_every_caller_gave_up_are_never_sent(local_server, make_gateway, received):
    """Requests queued behind an exchange and given up before their turn (a vector close past its time limit) are
    not sent: the worker connection goes on to the next request someone waits for."""
    gateway = make_gateway(runners=(0, 1, 2))
    local_server.faults.delay[RELAY] = 500 * MS
    results = {}
    first = step_in_thread(gateway, 0, "100", "first", results)
    eventually(lambda: received("step"))
    given_up = [gateway._post_request(runner, str(runner), type="close") for runner in (1, 2)]
    with pytest.raises(TimeoutError):
        gateway_loop._wait_requests(given_up, timeout=50 * MS)
    first.join(10_000 * MS)
    local_server.faults.delay[RELAY] = 0
    assert gateway.request_process(0, "7", type="step", action=7)["action"] == {"7": 7}
    assert received("close") == [] and len(received("step")) == 2


def test_a_timed_out_exchange_fails_its_group_alone_and_the_gateway_serves_on(
    local_server, make_gateway, quick_retries, monkeypatch
):
    """An exchange whose every send goes unanswered within its time limit fails its own callers with a time-out that
    names the runner and the limit; the request queued behind it and every later one are served, and the gateway
    stays open."""
    # Issue 62: a time-out ended the gateway loop, and with it every environment of the session, for good.
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 150 * MS)
    gateway = make_gateway(runners=(0, 1))
    local_server.faults.omit[RELAY] = 2  # both sends of the first exchange
    results = {}
    threads = [step_in_thread(gateway, 0, "0", 0, results)]
    time.sleep(50 * MS)
    threads += [step_in_thread(gateway, 1, "1", 1, results)]
    for t in threads:
        t.join(10_000 * MS)
        assert not t.is_alive(), "a caller was left waiting"
    assert isinstance(results["0"], VorelException) and results["0"].title == "Worker relay timed out"
    cause = "the step request to env runner slot 0 of worker 0 failed: operation failed after attempt 2: no reply"
    assert cause in results["0"].full_message and f"within {150 * MS} s, sent 2 times" in results["0"].full_message
    assert results["1"]["action"] == {"1": 1}
    assert gateway.request_process(runner_index=0, env_number="2", type="step", action=2)["action"] == {"2": 2}
    assert not gateway.closing


def test_an_exchange_that_ends_the_gateway_leaves_nobody_waiting_and_names_the_remedy(local_server, make_gateway):
    """A failed exchange that is no time-out (a reply that cannot be read) fails its callers, then every later request
    at once, each naming that failure and the remedy that works: make the environment again (never "restart
    training")."""
    gateway = make_gateway(runners=(0, 1))
    local_server.faults.inject[RELAY] = [b"\x00 not a packed message"]
    with pytest.raises(VorelException) as first:
        gateway.request_process(runner_index=0, env_number="0", type="step", action=0)
    start = time.monotonic()
    with pytest.raises(VorelException) as later:
        gateway.request_process(runner_index=1, env_number="1", type="step", action=1)
    assert time.monotonic() - start < 1_000 * MS
    assert gateway.closing
    said = "the step request to env runner slot 0 of worker 0 failed: the reply could not be read"
    assert said in first.value.full_message
    assert f"the env gateway stopped after a failed request: {said}" in later.value.full_message
    for error in (first.value, later.value):
        assert "make the environment again" in error.hint and "Restart training" not in error.full_message
    # Regression: the others were told the failure's fixed str() ("A kestrix operation failed; ...") instead of what
    # failed.
    assert str(first.value) not in later.value.full_message


def test_request_of_unknown_kind_fails_alone(local_server, make_gateway, received):
    """A kind without a builder is reported and its caller fails; the gateway goes on serving."""
    gateway = make_gateway(runners=(0,))
    with pytest.raises(VorelException):
        gateway.request_process(runner_index=0, env_number="0", type="bogus")
    assert gateway.request_process(runner_index=0, env_number="0", type="step", action=1)["action"] == {"0": 1}
    reports = [r for p in local_server.peers for r in p.frames("report")]
    assert any("bogus" in str(r.data) for r in reports)


def test_second_request_for_a_waiting_environment_is_refused(local_server, make_gateway):
    """Two requests for one environment at once: the second is refused, the first is served."""
    gateway = make_gateway(runners=(0,))
    local_server.faults.delay[RELAY] = 200 * MS
    submit = lambda: asyncio.run_coroutine_threadsafe(  # noqa: E731
        gateway.async_request_process(0, "5", type="step", action=1), gateway.loop
    )
    first, second = submit(), submit()
    with pytest.raises(VorelException):
        second.result(5_000 * MS)
    assert first.result(5_000 * MS)["action"] == {"5": 1}


def test_empty_vector_request_is_refused(make_gateway):
    """A vector request naming no environment fails before anything is queued."""
    gateway = make_gateway()
    with pytest.raises(VorelException):
        gateway.request_process(runner_index=0, env_number=[], type="step", action=[])
    assert gateway.pending == {}


def test_shutdown_unblocks_waiting_callers_and_refuses_new_ones(local_server, make_gateway):
    """Callers blocked in request_process return with a cancellation; later requests are refused."""
    gateway = make_gateway(runners=(0,))
    local_server.faults.delay[RELAY] = 2_000 * MS
    results = {}
    thread = step_in_thread(gateway, 0, "0", 0, results)
    eventually(lambda: gateway.pending)
    start = time.monotonic()
    gateway.shutdown(timeout=1_000 * MS)
    thread.join(5_000 * MS)
    assert time.monotonic() - start < 3_000 * MS
    # Regression: a bare cancellation, which reached training code as a failed step without any detail.
    assert isinstance(results["0"], VorelException) and "shut down" in results["0"].full_message
    with pytest.raises(VorelException):
        gateway.request_process(runner_index=0, env_number="1", type="step", action=0)


def test_shutdowns_of_many_gateways_are_quick_and_say_farewell(make_gateway, received):
    """Each gateway's worker says farewell and closes promptly: no shutdown waits out its time limit."""
    gateways = [make_gateway(worker_index=i, runners=(i,)) for i in range(4)]
    start = time.monotonic()
    for gateway in gateways:
        gateway.shutdown(timeout=3_000 * MS)
    assert time.monotonic() - start < 3_000 * MS
    assert sorted(m["runner_id"] for m in received("farewell")) == [0, 1, 2, 3]
    assert all(not g.thread.is_alive() and g.loop.is_closed() for g in gateways)


def test_shutdown_from_the_gateway_thread(make_gateway, received):
    """Called on its own thread, the shutdown neither blocks the loop nor loses the farewell."""
    gateway = make_gateway(runners=(3,))
    gateway.loop.call_soon_threadsafe(gateway.shutdown)
    gateway.thread.join(5_000 * MS)
    assert not gateway.thread.is_alive()
    assert [m["runner_id"] for m in received("farewell")] == [3]


def test_request_process_on_the_gateway_thread_is_refused(make_gateway):
    """On the gateway's own thread request_process would wait for the loop it blocks: it is refused at once,
    and the gateway goes on serving."""
    # Regression: the call deadlocked the gateway for good.
    gateway = make_gateway(runners=(0,))
    outcome = concurrent.futures.Future()

    def call():
        try:
            outcome.set_result(gateway.request_process(runner_index=0, env_number="0", type="step", action=1))
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            outcome.set_result(error)

    gateway.loop.call_soon_threadsafe(call)
    refused = outcome.result(5_000 * MS)
    assert isinstance(refused, VorelException) and "own thread" in refused.full_message
    assert gateway.request_process(runner_index=0, env_number="0", type="step", action=2)["action"] == {"0": 2}


def test_a_close_the_loop_never_took_leaves_no_coroutine_behind(make_gateway):
    """A close sent without waiting (here from the gateway's own thread) that its loop drops untaken, as a loop that
    stops first drops its queue, leaves no coroutine that was never awaited; the gateway goes on serving."""
    # Issue 62: the close's coroutine was made by the sender and handed over, and a loop that closed before its turn
    # freed it unstarted; where warnings are errors, that "never awaited" crashed the process.
    gateway = make_gateway(runners=(0,))
    outcome = concurrent.futures.Future()

    def close_then_drop_the_queue():
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                before = list(gateway.loop._ready)
                gateway.request_process(runner_index=0, env_number="0", type="close")
                dropped = drop_callbacks_posted_since(gateway.loop, before)
                del before
                gc.collect()
            outcome.set_result((dropped, [str(w.message) for w in caught]))
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            outcome.set_result(error)

    gateway.loop.call_soon_threadsafe(close_then_drop_the_queue)
    assert outcome.result(5_000 * MS) == (1, [])  # the close was posted, and dropped without a word
    assert gateway.request_process(runner_index=0, env_number="0", type="step", action=2)["action"] == {"0": 2}


def test_worker_is_built_on_a_running_loop(make_gateway, monkeypatch):
    """The gateway's loop already runs in its thread when the worker is built on it."""
    seen = []

    class Probe:
        def __init__(self, **kw):
            seen.append(kw["loop"].is_running())

        def shutdown(self, **kw):
            pass

    monkeypatch.setattr(gateway_loop, "EnvWorker", Probe)
    make_gateway()
    assert seen == [True]


def test_end_marker_does_not_wait_on_requests_already_given_up(local_server, make_gateway):
    """A request its caller gave up leaves `pending` when the end marker comes: the loop ends instead of spinning."""
    gateway = make_gateway(runners=(0,))
    local_server.faults.delay[RELAY] = 300 * MS
    busy = asyncio.run_coroutine_threadsafe(gateway.async_request_process(0, "1", type="step", action=0), gateway.loop)
    given_up = asyncio.run_coroutine_threadsafe(
        gateway.async_request_process(0, "2", type="step", action=0), gateway.loop
    )
    eventually(lambda: len(gateway.pending) == 2)
    given_up.cancel()
    eventually(lambda: all(f.done() for f in list(gateway.pending.values())[1:]))
    gateway.loop.call_soon_threadsafe(gateway.queue.put_nowait, gateway.sentinel)
    busy.result(5_000 * MS)
    eventually(gateway.gateway_future.done, timeout=2_000 * MS)


# A simulator whose env runners answer every step with a reply under another request's id.
HOSTILE_SIMULATOR = """
from kestrix._internal.relay_link import VorelRelay
_send_relay = VorelRelay.send_relay
async def send_relay(self, data):
    if isinstance(data, dict) and data.get("type") == "step" and "rid" in data:
        data = {**data, "rid": str(data["rid"]) + "-of-another-request"}
    return await _send_relay(self, data)
VorelRelay.send_relay = send_relay
"""


def test_step_answered_only_under_other_request_ids_fails_in_bounded_time(monkeypatch):
    """A runner that answers each step with another request's id: the step is sent twice (the same id), then
    the gateway's callers get an error naming the env runner, within a bound (not the whole retry budget)."""
    # Regression: the step never returned (re-sent after every time-out, for minutes).
    import gymnasium as gym
    import remote_kit

    from localserver.background import ServerThread
    from localserver.pytest_plugin import TEST_API_KEY
    from localserver.server import LocalServer

    limit = 300 * MS
    monkeypatch.setattr(codec.Timeouts, "request_timeout", limit)
    monkeypatch.setattr(remote_kit, "SIMULATOR_SOURCE", HOSTILE_SIMULATOR + remote_kit.SIMULATOR_SOURCE)
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        # The server's own wait for the runner's reply outlasts the trainer's two sends: its notice would
        # otherwise race the trainer's time limit and answer the step in its place.
        server.settings.reply_timeout = 20 * limit
        server.settings.release_grace = 200 * MS
        server.settings.runner_grace = 500 * MS
        with (
            remote_kit.simulator_process(server, runner_limit=2),
            remote_kit.trainer(server, num_workers=1, num_env_runners=1, sb3=False),
        ):
            proxy = gym.make("CartPole-v1").unwrapped
            proxy.reset(seed=1)
            start = time.monotonic()
            with pytest.raises(VorelException) as info:
                proxy.gateway.request_process(
                    runner_index=proxy.runner_index, env_number=proxy.env_number, type="step", action=0
                )
            elapsed = time.monotonic() - start
            steps = [
                codec.unpack_response(m.packed) for p in server.peers if p.role == "worker_relay" for m in p.messages
            ]
            steps = [m for m in steps if m.get("type") == "step"]
    assert (
        elapsed < 2 * limit + 3_000 * MS
    )  # two sends and one back-off; the full budget took 5 sends and 7.5 s of pauses
    assert len(steps) == 2 and steps[0]["rid"] == steps[1]["rid"]
    assert "the step request to env runner slot 0 of worker 0 failed" in info.value.full_message
    assert "sent 2 times" in info.value.full_message
