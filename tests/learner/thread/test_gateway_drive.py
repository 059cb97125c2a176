"""A training thread that alone has a request for its gateway carries out the exchange itself, on the worker
connection the idle gateway loop lends it: the same frames, the same replies and the same failures as when the
loop carries it out, and the connection back on the loop whenever something else needs it.

With no session, the local server echoes a worker's relay messages: a caller's reply is the worker request itself.
"""

import _thread
import asyncio
import base64
import concurrent.futures
import contextlib
import gc
import os
import threading
import time

import pytest
from relay_faults import CASES, outcome, worker_peer
from support import MS, eventually, python_sigint

from kestrix._internal import codec
from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner.thread import gateway_loop
from localserver.faults import RELAY

SETTING = gateway_loop.DIRECT_EXCHANGE_VAR


@pytest.fixture(autouse=True)
def native_paths(monkeypatch):
    """These tests drive the direct exchange itself: the native paths are on, whatever the shell sets."""
    from kestrix._internal import relay_link

    for name in (SETTING, relay_link.WS_FAST_PATH_VAR):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def warm_gateway(make_gateway):
    """warm_gateway(): a gateway whose connection the loop has lent, after one request the loop carried out."""

    def make(**kw):
        gateway = make_gateway(runners=(0,), **kw)
        assert gateway.request_process(0, "0", type="step", action=0)["action"] == {"0": 0}
        if os.environ.get(SETTING) != "0":
            eventually(lambda: gateway._lend.lent, timeout=2_000 * MS)
        return gateway

    return make


def test_one_thread_carries_out_its_own_requests_with_the_frames_the_loop_would_send(
    local_server, warm_gateway, received, monkeypatch
):
    """Every request of a lone training thread is answered on that thread; the server gets the same worker
    requests, each under a request id of its own, as when the loop sends them."""
    gateway = warm_gateway()
    woken = gateway._doorbell.answered
    for i in range(1, 20):
        assert gateway.request_process(0, str(i % 3), type="step", action=i)["action"] == {str(i % 3): i}
    vector = gateway.request_process(0, ["0", "1"], type="step", action=[5, 6])
    assert vector["action"] == {"0": 5, "1": 6}
    assert gateway._lend.answered == 20 and gateway._lend.handed_back == 0
    # Regression: every request the thread carried out rang the doorbell anyway and woke the loop for nothing.
    assert gateway._doorbell.answered == woken
    driven = received("step")

    monkeypatch.setenv(SETTING, "0")
    other = warm_gateway(worker_index=1)
    for i in range(1, 20):
        other.request_process(0, str(i % 3), type="step", action=i)
    other.request_process(0, ["0", "1"], type="step", action=[5, 6])
    assert other._lend.answered == 0 and not other._lend.lent
    by_loop = received("step")[len(driven) :]
    strip = lambda m: {k: v for k, v in m.items() if k != "rid"}  # noqa: E731
    assert [strip(m) for m in driven] == [strip(m) for m in by_loop]
    rids = [m["rid"] for m in driven]
    assert len(set(rids)) == len(rids)


@pytest.mark.parametrize("case", CASES)
def test_anything_but_a_plain_reply_ends_as_it_does_on_the_loop(
    local_server, warm_gateway, quick_retries, monkeypatch, case
):
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 1.0)
    ends = {}
    for setting in ("1", "0"):
        monkeypatch.setenv(SETTING, setting)
        gateway = warm_gateway(worker_index=int(setting))
        CASES[case](local_server)
        first = outcome(lambda g=gateway: g.request_process(0, "1", type="step", action=7))
        local_server.faults.delay.clear()
        after = outcome(lambda g=gateway: g.request_process(0, "2", type="step", action=8))
        ends[setting] = (first, after)
        if setting == "1":
            assert gateway._lend.handed_back == 1
    assert ends["1"] == ends["0"]


def test_a_reply_under_another_request_id_is_dropped_on_the_thread_too(local_server, warm_gateway):
    """A stale reply (another request's id) before the reply is passed over; the thread keeps the exchange."""
    gateway = warm_gateway()
    stale = codec.pack_request({"rid": "not-this-one", "action": {"1": -1}})
    local_server.faults.inject[RELAY] = [stale]
    assert gateway.request_process(0, "1", type="step", action=7)["action"] == {"1": 7}
    assert gateway._lend.answered == 1 and gateway._lend.handed_back == 0


def test_shutdown_from_another_thread_reaches_a_driving_thread_at_once(local_server, warm_gateway):
    """The loop wants its connection back: the driving thread hands it over at once, and its caller is told of
    the shutdown."""
    gateway = warm_gateway()
    local_server.faults.delay[RELAY] = 3.0
    results = {}

    def step():
        try:
            results["r"] = gateway.request_process(0, "1", type="step", action=1)
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            results["r"] = error

    thread = threading.Thread(target=step)
    thread.start()
    eventually(lambda: gateway.pending)
    start = time.monotonic()
    gateway.shutdown(timeout=2_000 * MS)
    thread.join(5_000 * MS)
    assert time.monotonic() - start < 2_500 * MS and not thread.is_alive()
    assert isinstance(results["r"], VorelException) and "shut down" in results["r"].full_message
    assert gateway._lend.handed_back == 1


def test_ctrl_c_while_driving_and_the_same_environment_stepped_again(local_server, warm_gateway):
    """Ctrl-C reaches the main thread while it waits for its own reply; the loop finishes that exchange, and a new
    request for the same environment is served after it."""
    gateway = warm_gateway()
    local_server.faults.delay[RELAY] = 300 * MS
    # interrupt_main does nothing where SIGINT is ignored (a suite started by nohup or as a background job).
    with python_sigint():
        threading.Timer(100 * MS, _thread.interrupt_main).start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            gateway.request_process(0, "1", type="step", action=1)
    assert time.monotonic() - start < 250 * MS
    local_server.faults.delay.clear()
    assert gateway.request_process(0, "1", type="step", action=2)["action"] == {"1": 2}
    assert gateway._lend.handed_back == 1


def test_a_callers_time_limit_while_driving(local_server, warm_gateway):
    """_wait_requests past its limit raises TimeoutError on time while the thread drives; the gateway goes on."""
    gateway = warm_gateway()
    local_server.faults.delay[RELAY] = 1_000 * MS
    handoff = gateway._post_request(0, "1", type="step", action=1)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        gateway_loop._wait_requests([handoff], timeout=100 * MS)
    assert time.monotonic() - start < 500 * MS and not gateway._handoffs
    local_server.faults.delay.clear()
    assert gateway.request_process(0, "2", type="step", action=2)["action"] == {"2": 2}


def test_a_second_thread_waits_for_the_drivers_reply_before_its_own_request_goes_out(
    local_server, warm_gateway, received
):
    """While one thread drives, another thread's request goes to the loop, which takes the connection back
    once the first request is answered: one request on the connection at a time, both answered."""
    gateway = warm_gateway()
    local_server.faults.delay[RELAY] = 200 * MS
    results = {}

    def step(env, action):
        results[env] = gateway.request_process(0, env, type="step", action=action)

    first = threading.Thread(target=step, args=("1", 1))
    first.start()
    eventually(lambda: gateway.pending)
    second = threading.Thread(target=step, args=("2", 2))
    second.start()
    for t in (first, second):
        t.join(5_000 * MS)
    assert (results["1"]["action"], results["2"]["action"]) == ({"1": 1}, {"2": 2})
    steps = received("step")
    assert [m["action"] for m in steps[-2:]] == [{"1": 1}, {"2": 2}]


def test_an_idle_lent_connection_the_server_closes_is_taken_back_and_opened_again(
    local_server, warm_gateway, quick_retries
):
    """Nobody drives: the loop notices the close on its lent connection, and the next request reconnects."""
    gateway = warm_gateway()
    local_server.call(worker_peer(local_server).ws.close())
    eventually(lambda: not gateway._lend.lent, timeout=2_000 * MS)
    assert gateway.request_process(0, "1", type="step", action=3)["action"] == {"1": 3}


def test_requests_for_several_idle_gateways_are_carried_out_together(local_server, warm_gateway, quick_retries):
    """One thread posts to three idle gateways and waits for them together: it writes all three requests and reads
    the replies itself; the one whose connection is cut goes back to its loop and is answered on a new connection."""
    gateways = [warm_gateway(worker_index=i) for i in range(3)]
    local_server.faults.cut[RELAY] = 1
    handoffs = [g._post_request(0, "1", type="step", action=i) for i, g in enumerate(gateways)]
    outcomes = gateway_loop._wait_requests(handoffs, timeout=10_000 * MS)
    assert [o["action"] for o in outcomes] == [{"1": 0}, {"1": 1}, {"1": 2}]
    assert sorted((g._lend.answered, g._lend.handed_back) for g in gateways) == [(0, 1), (1, 0), (1, 0)]


@pytest.mark.parametrize(
    "big",
    [
        "x" * (codec.SLICE_SIZE + 1000),
        # Packed, it stays larger than one slice: frames of 64 KiB and more each way, built before the first is written.
        base64.b64encode(os.urandom(codec.SLICE_SIZE)).decode(),
    ],
    ids=["compressible", "incompressible"],
)
def test_a_reply_of_several_slices_is_put_together_on_the_thread(local_server, warm_gateway, big):
    """A request and its reply larger than one slice travel as several frames each way, all on the thread."""
    gateway = warm_gateway()
    assert gateway.request_process(0, "1", type="step", action=big)["action"] == {"1": big}
    assert (gateway._lend.answered, gateway._lend.handed_back) == (1, 0)


def test_the_loop_taking_its_connection_back_as_a_thread_starts_to_drive_loses_nothing(local_server, warm_gateway):
    """The collector runs a finalizer on a training thread at some allocation of its request, and the finalizer lets
    the loop take its lent connection back: at whichever allocation that happens, the request is answered, and so is
    the next."""
    # Regression: taken back after the thread had found it lent and before it claimed it, the connection was driven
    # all the same (its descriptor closed, its socket gone): the request failed with "null argument to internal
    # routine", and every later request of the thread waited for ever on a lend left to a driver that was not there.
    gateway = warm_gateway()

    class TakesTheConnectionBack:
        """Garbage in a cycle: only the collector frees it, running __del__ wherever it fires."""

        alive = 0

        def __init__(self):
            self.me = self
            TakesTheConnectionBack.alive += 1

        def __del__(self):
            TakesTheConnectionBack.alive -= 1
            if gateway.loop.is_closed():
                return  # freed after the test: nothing left to take back
            taken = asyncio.run_coroutine_threadsafe(gateway._reclaim(), gateway.loop)
            with contextlib.suppress(concurrent.futures.TimeoutError):
                taken.result(50 * MS)  # a driving thread hands it back only later, once this returns

    for offset in range(32):  # past the last allocation of one request
        # Lent again: the loop lends its connection once it is idle after serving a request.
        if not gateway._lend.lent:
            gateway.request_process(0, "0", type="step", action=-1)
        eventually(lambda: gateway._lend.lent)
        gc.disable()
        TakesTheConnectionBack()
        gc.set_threshold(gc.get_count()[0] + offset, 1000, 1000)
        gc.enable()
        try:
            reply = outcome(lambda o=offset: gateway.request_process(0, "1", type="step", action=o))
        finally:
            gc.set_threshold(700, 10, 10)
        # Every one freed before the next, and before the test ends: a collect that meets another thread's collection
        # in progress frees nothing, and one freed in a later test would find this gateway's loop closed.
        eventually(lambda: gc.collect() >= 0 and TakesTheConnectionBack.alive == 0)
        assert reply[0] == "reply" and reply[1]["action"] == {"1": offset}, (offset, reply)
