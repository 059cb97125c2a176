"""Transport protocol and adapters, ConnectionPolicy, and the self-healing Communicator."""

import asyncio
import dataclasses
import random
import subprocess
import sys

import pytest
from support import run_child
from transport_kit import MS, Dialer, EchoServer, WsTransport, wait_closed

from kestrix._internal import transport
from kestrix._internal.codec import Timeouts
from kestrix._internal.transport import (
    Communicator,
    ConnectionPolicy,
    Transport,
    adapt_socket,
    dataclass_py310,
)


def run(coro):
    """Runs a coroutine on a fresh loop in asyncio debug mode."""
    return asyncio.run(coro, debug=True)


# ---------------------------------------------------------------------------------------------
# Transport and the adapters


class Duck:
    """Counts as a Transport by its members alone."""

    async def send(self, *args, **kwargs):
        pass

    async def receive(self):
        pass

    @property
    def closed(self):
        return False


class FakeWs:
    def __init__(self, closed):
        self.closed = closed


def test_module_defines_its_names_in_order_without_loading_the_links():
    """Loading transport defines its names in order and loads neither control_link nor relay_link."""
    code = (
        "import sys; from kestrix._internal import transport as t; "
        "names = [n for n in vars(t) if n in ('Transport', '_RelayAdapter', '_ControlAdapter', "
        "'adapt_socket', 'dataclass_py310', 'ConnectionPolicy', 'Communicator')]; print(names); "
        "print(any(m.startswith(('kestrix._internal.control_link', 'kestrix._internal.relay_link')) "
        "for m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == [
        "['Transport', '_RelayAdapter', '_ControlAdapter', 'adapt_socket', 'dataclass_py310', "
        "'ConnectionPolicy', 'Communicator']",
        "False",
    ]


def test_adapt_socket_returns_a_transport_unchanged(link_modules):
    """An object that already counts as a Transport, adapter or not, comes back as itself."""
    duck = Duck()
    assert isinstance(duck, Transport)
    assert adapt_socket(duck) is duck
    adapter = adapt_socket(link_modules.VorelControl())
    assert adapt_socket(adapter) is adapter


@pytest.mark.parametrize(
    "conn_class, adapter_name",
    [("VorelRelay", "_RelayAdapter"), ("VorelControl", "_ControlAdapter")],
)
def test_adapt_socket_picks_the_adapter_by_class(link_modules, conn_class, adapter_name):
    """A relay connection gets the relay adapter (never the control one), a control connection the control adapter."""
    conn = getattr(link_modules, conn_class)()
    adapter = adapt_socket(conn)
    assert type(adapter) is getattr(transport, adapter_name)
    assert adapter.conn is conn
    assert isinstance(adapter, Transport)


def test_adapt_socket_refuses_other_objects(link_modules):
    """Anything else is a TypeError whose message ends with the class name in single quotes."""
    with pytest.raises(TypeError, match=r"'dict'$"):
        adapt_socket({})


def test_adapters_forward_send_and_receive(link_modules):
    """send hands its arguments on unchanged and returns None; receive takes no arguments and returns the result."""

    async def main():
        relay = link_modules.VorelRelay()
        relay_adapter = transport._RelayAdapter(relay)
        assert await relay_adapter.send(data={"a": 1}) is None
        assert await relay_adapter.receive() == {"reply": 1}
        control = link_modules.VorelControl()
        control.frames = [("heartbeat", {"count": 1}), ("variables", {})]
        control_adapter = transport._ControlAdapter(control)
        assert await control_adapter.send("hello", data={"x": 1}) is None
        got = [await control_adapter.receive() for _ in range(3)]
        return relay.calls, control.calls, got

    relay_calls, control_calls, got = run(main())
    assert relay_calls == [("send_relay", (), {"data": {"a": 1}}), ("receive_relay", (), {})]
    assert control_calls[0] == ("send_control", ("hello",), {"data": {"x": 1}})
    assert control_calls[1:] == [("receive_control", (), {})] * 3
    assert got == [("heartbeat", {"count": 1}), ("variables", {}), None]


def test_communicator_uses_whatever_relay_the_adapter_wraps(link_modules):
    """Through a relay adapter over another relay class, the Communicator calls that class's methods."""

    async def main():
        relay = link_modules.VorelRelay()

        async def connect():
            return relay

        comm = Communicator(label="t", connect=connect, policy=ConnectionPolicy(max_attempts=1))
        await comm.send({"n": 1})
        reply = await comm.send_and_receive({"n": 2})
        return relay.calls, reply, comm.closed

    calls, reply, closed = run(main())
    assert [name for name, _, _ in calls] == ["send_relay", "send_relay", "receive_relay"]
    assert calls[0][1] == ({"n": 1, "seq": 0},) and reply == {"reply": 1} and closed is False


@pytest.mark.parametrize(
    "ws, closed",
    [("missing", False), (None, False), (FakeWs(False), False), (FakeWs(True), True), (object(), False)],
)
def test_adapter_closed_follows_the_websocket(link_modules, ws, closed):
    """An adapter reads closed only when its connection holds a WebSocket that says so."""
    conn = link_modules.VorelRelay()
    if ws == "missing":
        del conn.ws
    else:
        conn.ws = ws
    assert transport._RelayAdapter(conn).closed is closed
    assert transport._ControlAdapter(conn).closed is closed


def test_adapter_forwards_other_members(link_modules):
    """Members the adapter lacks are the connection's own objects; a member neither has is an AttributeError."""
    conn = link_modules.VorelControl()
    adapter = transport._ControlAdapter(conn)
    assert adapter.role_keys is conn.role_keys
    assert adapter.send_control == conn.send_control
    with pytest.raises(AttributeError, match="no_such_member"):
        _ = adapter.no_such_member


# ---------------------------------------------------------------------------------------------
# ConnectionPolicy


def test_policy_is_a_record_with_defaults():
    """ConnectionPolicy is a dataclass of five fields in order; only timeout defaults to None; calls change nothing."""
    policy = ConnectionPolicy()
    assert dataclasses.is_dataclass(policy)
    assert [f.name for f in dataclasses.fields(policy)] == [
        "max_attempts",
        "base_delay",
        "max_delay",
        "jitter",
        "timeout",
    ]
    assert dataclasses.astuple(policy) == (5, 0.5, 8.0, 0.1, None)
    assert ConnectionPolicy(timeout=3.0).timeout == 3.0
    before = dataclasses.astuple(policy)
    for n in range(1, 10):
        policy.compute_delay(n)
    assert policy.total_timeout == policy.total_timeout == 15.5
    assert dataclasses.astuple(policy) == before


@pytest.mark.parametrize(
    "fields, delays",
    [
        ({}, [0.5, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0]),
        ({"base_delay": 1, "max_delay": 5}, [1, 2, 4, 5, 5]),
        ({"base_delay": 3.0, "max_delay": 2.0}, [2.0, 2.0]),  # the first delay is already capped
        ({"base_delay": 0.0}, [0.0, 0.0, 0.0]),
    ],
)
def test_policy_delay_table(fields, delays):
    """Un-jittered delays double up to the cap and are exactly max_delay from there on."""
    policy = ConnectionPolicy(**fields)
    got = [policy.expected_delay(n) for n in range(1, len(delays) + 1)]
    assert got == delays
    assert [type(d) for d in got] == [type(d) for d in delays]


def test_policy_growth_is_exact_below_the_cap():
    """With whole-number delays the growth is exact integer arithmetic, however far below the cap."""
    policy = ConnectionPolicy(base_delay=3, max_delay=10**40)
    assert policy.expected_delay(100) == 3 * 2**99
    assert policy.expected_delay(200) == 10**40


@pytest.mark.parametrize("attempt", [10**6, 10**12, 2**80])
def test_policy_large_attempt_numbers_stay_at_the_cap(attempt):
    """Attempt numbers far past the cap give max_delay at once, without overflow."""
    policy = ConnectionPolicy()
    assert policy.expected_delay(attempt) == 8.0
    assert 7.2 <= policy.compute_delay(attempt) <= 8.8


def test_policy_jitter_bounds_and_its_own_generator():
    """compute_delay draws between d(1-jitter) and d(1+jitter), from the package's own generator: random's
    module-level one does not move (a reconnection must not shift a user's seeded sequence)."""
    assert ConnectionPolicy(jitter=0).compute_delay(3) == ConnectionPolicy().expected_delay(3)
    random.seed(7)
    seeded = random.getstate()
    wide = ConnectionPolicy(jitter=1.5)
    samples = [wide.compute_delay(1) for _ in range(200)]
    assert random.getstate() == seeded
    assert all(-0.25 <= s <= 1.25 for s in samples)
    assert min(samples) < 0  # no clamping: a jitter above 1 can give a negative pause


def test_policy_jitter_differs_in_a_forked_child():
    """A child made with os.fork() draws other pauses than its parent (its generator is seeded afresh): forked
    workers that lose the server together do not reconnect in step."""
    code = """
        import os
        from kestrix._internal.transport import ConnectionPolicy
        policy = ConnectionPolicy(jitter=0.5)
        policy.compute_delay(1)  # the generator exists before the fork
        read, write = os.pipe()
        pid = os.fork()
        draws = repr([policy.compute_delay(1) for _ in range(4)])
        if pid == 0:
            os.write(write, draws.encode())
            os._exit(0)
        os.close(write)
        child = os.read(read, 4096).decode()
        os.waitpid(pid, 0)
        print(draws == child)
    """
    done = run_child(code)
    assert done.returncode == 0 and done.stdout.strip() == "False", (done.stdout, done.stderr)


@pytest.mark.parametrize("max_attempts, total", [(0, 0), (-3, 0), (1, 0.5), (3, 3.5), (6, 23.5)])
def test_policy_total_timeout(max_attempts, total):
    """total_timeout sums the un-jittered delays of attempts 1..max_attempts."""
    assert ConnectionPolicy(max_attempts=max_attempts).total_timeout == total


@pytest.mark.parametrize(
    "fields, call",
    [
        ({"base_delay": "x"}, lambda p: p.expected_delay(1)),
        ({"jitter": "x"}, lambda p: p.compute_delay(1)),
        ({"max_attempts": 2.0}, lambda p: p.total_timeout),
    ],
)
def test_policy_bad_fields_fail_with_type_error(fields, call):
    """Fields are taken as they are; arithmetic on a wrong type fails with TypeError."""
    with pytest.raises(TypeError):
        call(ConnectionPolicy(**fields))


def test_dataclass_py310_bare_factory_and_repeated_option():
    """The record decorator works bare and as a factory; repeating one of its fixed options is a TypeError."""

    @dataclass_py310
    class Bare:
        x: int = 1

    @dataclass_py310(frozen=True)
    class Frozen:
        y: int = 2

    assert Bare().x == 1 and Bare.__slots__ == ("x",)
    with pytest.raises(dataclasses.FrozenInstanceError):
        Frozen().y = 3
    with pytest.raises(TypeError, match="multiple values for keyword argument 'slots'"):
        dataclass_py310(slots=False)


# ---------------------------------------------------------------------------------------------
# Communicator


class RecordingLogger:
    """Stands in for VorelLogger to see every report the Communicator makes."""

    reports = []

    def __init__(self, conn):
        self.conn = conn

    async def log(self, category, event, text, details=None):
        RecordingLogger.reports.append((category, event, text, details))


@pytest.fixture
def reports(monkeypatch):
    """Every report made through the Communicator's logger, as (category, event, text, details)."""
    RecordingLogger.reports = []
    monkeypatch.setattr(transport, "VorelLogger", RecordingLogger)
    return RecordingLogger.reports


@pytest.fixture
def quick_timeout(monkeypatch):
    """A short request time limit for send_and_receive."""
    monkeypatch.setattr(Timeouts, "request_timeout", 100 * MS)
    return 100 * MS


def quick_policy(max_attempts=3):
    return ConnectionPolicy(max_attempts=max_attempts, base_delay=MS, max_delay=2 * MS, jitter=0.0)


def test_constructor_arguments_and_defaults():
    """Arguments are keyword-only; a falsy policy becomes ConnectionPolicy(); loop defaults to the running one."""
    with pytest.raises(TypeError):
        Communicator("label", None)
    comm = Communicator(label="x", connect=None)
    assert comm.policy == ConnectionPolicy()
    assert (comm.sock, comm.logger, comm._seq, comm.loop, comm.closed) == (None, None, 0, None, True)
    policy = quick_policy()
    assert Communicator(label="x", connect=None, policy=policy).policy is policy

    async def inside():
        return Communicator(label="x", connect=None).loop is asyncio.get_running_loop()

    assert run(inside())


def test_send_stamps_seq_across_a_reconnection(reports):
    """seq runs 0, 1, 2 over the Communicator's life; a connection found closed is reported and replaced."""

    async def main():
        async with EchoServer(modes=["echo"]) as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            msgs = [{"n": i} for i in range(3)]
            await comm.send(msgs[0])
            await comm.send(msgs[1])
            await server.wait_for_messages(2)
            await server.server.connections.pop().close()  # the server ends the first connection
            await wait_closed(dial.opened[0])
            await comm.send(msgs[2])
            await server.wait_for_messages(3)
            await comm.close()
            return msgs, server.connections, dial.calls

    msgs, connections, calls = run(main())
    assert [m["seq"] for m in msgs] == [0, 1, 2]
    assert connections == [[{"n": 0, "seq": 0}, {"n": 1, "seq": 1}], [{"n": 2, "seq": 2}]]
    assert calls == 2
    assert reports == [("transport", "connection_lost", "connection lost, opening a new one", None)]


def test_send_retried_after_a_connection_error_keeps_its_seq(reports):
    """A send that fails once goes out again, with the same seq; _seq grows by one only."""

    class FlakyOnce(WsTransport):
        failed = False

        async def send(self, msg=None, **kwargs):
            await super().send(msg, **kwargs)
            if not FlakyOnce.failed:
                FlakyOnce.failed = True
                raise ConnectionResetError("write lost")

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)

            async def connect():
                return FlakyOnce((await dial()).ws)

            comm = Communicator(label="t", connect=connect, policy=quick_policy())
            msg = {"n": 1}
            await comm.send(msg)
            await server.wait_for_messages(2)
            await comm.close()
            return server.connections, comm._seq

    connections, seq = run(main())
    assert connections == [[{"n": 1, "seq": 0}], [{"n": 1, "seq": 0}]]
    assert seq == 1
    assert reports == []  # the failed send recovers through close and reopen, which report nothing


def test_send_and_receive_stamps_a_request_id_and_no_seq():
    """send_and_receive stamps a fresh request id (prefix-count) and the time limit of each of its sends (the
    server's wait for the runner follows it), no seq; a reply without an id is taken as before."""

    async def main():
        async with EchoServer() as server:
            comm = Communicator(label="t", connect=Dialer(server.url))
            other = Communicator(label="t", connect=None)
            first = await comm.send_and_receive({"a": 1})
            second = await comm.send_and_receive({"b": 2, "seq": 41, "rid": "caller's"})
            await comm.close()
            return first, second, comm._seq, comm._rid_prefix, other._rid_prefix

    first, second, seq, prefix, other_prefix = run(main())
    limit = float(Timeouts.request_timeout)
    assert first == {"echo": {"a": 1, "rid": f"{prefix}-0", "request_timeout": limit}}
    assert second == {"echo": {"b": 2, "seq": 41, "rid": f"{prefix}-1", "request_timeout": limit}}
    assert seq == 0
    assert len(prefix) == 16 and prefix != other_prefix


@pytest.mark.parametrize("mode", ["cut", "late"])
def test_exchange_heals_on_a_fresh_connection(quick_timeout, mode):
    """A cut connection or a reply time-out retries the exchange on a new connection; no reply shifts."""

    async def main():
        async with EchoServer(modes=[mode], late_delay=3 * quick_timeout) as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            first = await comm.send_and_receive({"q": 1})
            await asyncio.sleep(4 * quick_timeout)  # a late reply would be due by now
            second = await comm.send_and_receive({"q": 2})
            await comm.close()
            return first, second, dial.calls, server.connections

    first, second, calls, connections = run(main())
    one, two = first["echo"]["rid"], second["echo"]["rid"]
    q1, q2 = (
        {"q": 1, "rid": one, "request_timeout": quick_timeout},
        {"q": 2, "rid": two, "request_timeout": quick_timeout},
    )
    assert (first, second) == ({"echo": q1}, {"echo": q2})
    assert calls == 2
    # The exchange went out again with its own request id, so the far end can tell it is a repeat.
    assert connections == [[q1], [q1, q2]]


def test_receive_heals_a_dropped_connection():
    """A receive that meets the library's closed-connection error reconnects and receives again."""

    async def main():
        async with EchoServer(modes=["cut"]) as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            await comm.open()
            waiting = asyncio.create_task(comm.receive())
            await asyncio.sleep(5 * MS)
            await dial.opened[0].send({"poke": 1})  # the server cuts the first connection on this
            while len(dial.opened) < 2:
                await asyncio.sleep(MS)
            await dial.opened[1].send({"hello": 2})  # answered on the new connection
            got = await waiting
            await comm.close()
            return got

    assert run(main()) == {"echo": {"hello": 2}}


def test_receive_timeout_counts_as_failure(quick_timeout):
    """receive(timeout=...) that expires closes, reopens and tries again; the budget then ends in RuntimeError."""

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy(2))
            with pytest.raises(RuntimeError) as info:
                await comm.receive(timeout=quick_timeout / 4)
            await comm.close()
            return info.value, dial.calls

    error, calls = run(main())
    assert str(error) == "operation failed after attempt 2: "
    assert isinstance(error.__cause__, TimeoutError)
    assert calls == 2


def test_give_up_after_max_attempts(monkeypatch):
    """An operation that keeps failing runs max_attempts times with a close-pause-reopen between; then RuntimeError."""
    pauses = []
    real_sleep = asyncio.sleep

    async def recording_sleep(delay, *args):
        pauses.append(delay)
        await real_sleep(0)

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=ConnectionPolicy(max_attempts=3, jitter=0))
            runs = []

            async def op(sock, tag, *, extra):
                runs.append((sock, tag, extra))
                raise ConnectionError("boom")

            monkeypatch.setattr(asyncio, "sleep", recording_sleep)
            with pytest.raises(RuntimeError) as info:
                await comm.with_socket(op, "t", extra=1)
            monkeypatch.undo()
            closed_before_retry = [sock.closed for sock, _, _ in runs]
            await comm.close()
            return str(info.value), runs, closed_before_retry, dial.calls

    message, runs, closed_before_retry, calls = run(main())
    assert message == "operation failed after attempt 3: boom"
    assert [(tag, extra) for _, tag, extra in runs] == [("t", 1)] * 3
    assert len({id(sock) for sock, _, _ in runs}) == 3  # every retry on a new connection
    assert closed_before_retry == [True, True, False]
    assert calls == 3
    assert pauses == [0.5, 1.0]


@pytest.mark.parametrize("mode", ["silent", "foreign"])
def test_unanswered_request_is_sent_again_once_then_fails(quick_timeout, mode):
    """A request that times out is sent again once on a fresh connection; unanswered again (no reply, or only
    replies to other ids) the exchange fails naming the request, whatever attempts the policy has left."""
    # Regression: every re-send met the same far side, so a step waited out the whole attempt budget (minutes).

    async def main():
        async with EchoServer(modes=[mode] * 5) as server:
            comm = Communicator(label="t", connect=Dialer(server.url), policy=quick_policy(5))
            try:
                with pytest.raises(
                    RuntimeError,
                    match=r"^operation failed after attempt 2: no reply to request "
                    r"'[0-9a-f]+-0' within [0-9.]+ s, sent 2 times$",
                ) as info:
                    await comm.send_and_receive({"q": 1})
            finally:
                await comm.close()
            return info.value, server.connections

    error, connections = run(main())
    assert isinstance(error.__cause__, TimeoutError)
    assert [len(c) for c in connections] == [1, 1] and connections[0] == connections[1]


def test_single_attempt_gives_up_at_once(quick_timeout):
    """With max_attempts 1 a time-out raises RuntimeError at once; the connection is neither closed nor reopened."""

    async def main():
        async with EchoServer(modes=["silent"]) as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy(1))
            await comm.open()
            sock = comm.sock
            with pytest.raises(RuntimeError, match=r"^operation failed after attempt 1: $"):
                await comm.send_and_receive({"q": 1})
            kept = comm.sock is sock and not comm.closed
            await comm.close()
            return kept, dial.calls

    assert run(main()) == (True, 1)


def test_connect_failures_are_retried_and_reported(reports):
    """Failed connects are retried and reported; a give-up inside an operation costs one more reopening cycle."""

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url, failures=2)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            await comm.open()  # two failures, reported nowhere: there is no logger yet
            first_reports = list(reports)
            await comm.close()
            dial.failures = 100  # every later dial fails
            with pytest.raises(ConnectionRefusedError, match="dial 9 refused"):
                await comm.send({"x": 1})
            return first_reports, dial.calls

    first_reports, calls = run(main())
    assert first_reports == []
    assert calls == 9  # 3 to open, then 3 from _ensure_socket and 3 from handle_failure
    # sock is None after close, so no lost-connection report; every report goes through the
    # logger of the last connection that was made.
    cycle = [
        ("transport", "connect_retry", "reconnect attempt 1 failed, retrying: dial {} refused", None),
        ("transport", "connect_retry", "reconnect attempt 2 failed, retrying: dial {} refused", None),
        ("transport", "connect_failed", "reconnect gave up after attempt 3: dial {} refused", None),
    ]
    expected = [(c, e, t.format(n), d) for n, (c, e, t, d) in zip(range(4, 10), cycle * 2)]
    assert reports == expected


def test_connect_give_up_report_and_error(reports, link_modules):
    """The give-up report names the action word, the attempt and the error, which then reaches the caller."""

    async def main():
        rejected = {"not": "a transport"}

        async def connect():
            return rejected

        comm = Communicator(label="t", connect=connect, policy=quick_policy(2))
        with pytest.raises(TypeError, match=r"'dict'$"):
            await comm.open()
        return comm.logger.conn is rejected, comm.sock

    assert run(main()) == (True, None)
    message = "adapt_socket needs a Transport, a VorelRelay or a VorelControl, got 'dict'"
    assert reports == [
        ("transport", "connect_retry", f"connect attempt 1 failed, retrying: {message}", None),
        ("transport", "connect_failed", f"connect gave up after attempt 2: {message}", None),
    ]


@pytest.mark.parametrize("error", [ValueError, RuntimeError, TypeError, KeyError])
def test_other_errors_propagate_without_recovery(reports, error):
    """An operation failing with anything but a lost connection or a time-out fails at once, connection kept."""

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            await comm.open()
            sock = comm.sock
            runs = []

            async def op(sock):
                runs.append(sock)
                raise error("bad payload")

            with pytest.raises(error, match="bad payload"):
                await comm.with_socket(op)
            kept = comm.sock is sock and not comm.closed
            await comm.close()
            return kept, dial.calls, len(runs)

    assert run(main()) == (True, 1, 1)
    assert reports == []


@pytest.mark.parametrize("error", [ConnectionResetError, TimeoutError, "closed"])
def test_lost_connections_and_time_outs_are_retried(error):
    """OSErrors, the library's closed-connection error and expired limits heal: the operation runs again."""
    from websockets.exceptions import ConnectionClosedError

    async def main():
        async with EchoServer() as server:
            comm = Communicator(label="t", connect=Dialer(server.url), policy=quick_policy())
            runs = []

            async def op(sock):
                runs.append(sock)
                if len(runs) == 1:
                    raise ConnectionClosedError(None, None) if error == "closed" else error("lost")
                return "done"

            result = await comm.with_socket(op)
            await comm.close()
            return result, len(runs)

    assert run(main()) == ("done", 2)


def test_concurrent_operations_share_one_reconnection(reports):
    """Operations that all find the connection closed open one replacement between them."""

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            await comm.open()
            await dial.opened[0].close()
            await asyncio.gather(*(comm.send({"i": i}) for i in range(5)))
            await server.wait_for_messages(5)
            await comm.close()
            return server.connections, dial.calls

    connections, calls = run(main())
    assert calls == 2
    assert connections == [[], [{"i": i, "seq": i} for i in range(5)]]
    assert [r[1] for r in reports] == ["connection_lost"] * 5


class Manual:
    """A Transport whose replies the test hands over by hand."""

    def __init__(self):
        self.closed = False
        self.replies = asyncio.get_running_loop().create_future()

    async def send(self, *args, **kwargs):
        pass

    async def receive(self):
        return await self.replies

    async def close(self):
        self.closed = True


def manual_communicator():
    """A Communicator whose connect makes Manual transports, and the list of those it made."""
    opened = []

    async def connect():
        opened.append(Manual())
        return opened[-1]

    return Communicator(label="t", connect=connect, policy=quick_policy()), opened


def test_reply_from_a_replaced_connection_is_not_returned():
    """A read that completes after its connection was replaced is dropped and retried on a fresh connection."""

    async def main():
        comm, opened = manual_communicator()
        await comm.open()
        reading = asyncio.create_task(comm.receive())
        await asyncio.sleep(0)
        await comm.close()  # another party replaces the connection while the read waits
        await comm.open()
        opened[0].replies.set_result("stale reply")
        while len(opened) < 3:
            await asyncio.sleep(0)
        opened[2].replies.set_result("fresh reply")
        return await reading, len(opened), opened[1].closed

    assert run(main()) == ("fresh reply", 3, True)


def test_read_finishing_after_close_keeps_its_result():
    """A read that completes after close(), with no newer connection opened, returns its result."""

    async def main():
        comm, opened = manual_communicator()
        reading = asyncio.create_task(comm.receive())
        while not opened:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        await comm.close()
        opened[0].replies.set_result(None)  # the frame stream ended
        return await reading, len(opened), comm.sock

    assert run(main()) == (None, 1, None)


def test_cancellation_is_not_a_timeout(quick_timeout):
    """Cancelling a bounded exchange from outside raises CancelledError, not a retry or a TimeoutError."""

    async def main():
        async with EchoServer(modes=["silent"]) as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial, policy=quick_policy())
            task = asyncio.create_task(comm.send_and_receive({"q": 1}))
            await asyncio.sleep(quick_timeout / 4)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.sleep(quick_timeout)  # past the time limit: its timer is gone
            await comm.close()
            return dial.calls, len(server.connections)

    assert run(main()) == (1, 1)


def test_report_open_and_close_edges(reports):
    """report needs a logger; open keeps a set connection even when closed; close twice is harmless."""

    async def main():
        async with EchoServer() as server:
            dial = Dialer(server.url)
            comm = Communicator(label="t", connect=dial)
            await comm.report("c", "e", text="before")  # no logger yet: nothing
            await comm.open()
            await comm.report("c", "e", text="after")
            await comm.report("c", "e")
            await dial.opened[0].close()
            await comm.open()  # a connection is set, closed or not: nothing happens
            reopened = dial.calls
            await comm.close()
            await comm.close()
            return reopened, comm.sock, comm.closed, isinstance(comm.logger, RecordingLogger)

    assert run(main()) == (1, None, True, True)
    assert reports == [("c", "e", "after", None), ("c", "e", "", None)]


def test_close_clears_sock_when_closing_fails():
    """close() forgets the connection even when closing it raises, and the error reaches the caller."""

    class BadClose(Duck):
        async def close(self):
            raise ConnectionResetError("close failed")

    async def main():
        async def connect():
            return BadClose()

        comm = Communicator(label="t", connect=connect)
        await comm.open()
        with pytest.raises(ConnectionResetError):
            await comm.close()
        return comm.sock

    assert run(main()) is None


@pytest.mark.parametrize("sock, closed", [(None, True), (Duck(), False), (object(), True)])
def test_closed_property(sock, closed):
    """closed is true without a sock, else the sock's own closed, true when it has none."""
    comm = Communicator(label="t", connect=None)
    comm.sock = sock
    assert comm.closed is closed
