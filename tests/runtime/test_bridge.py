"""C++ coroutines driven by real asyncio: awaiting, cancellation, errors, threads."""

import asyncio
import functools
import gc
import inspect
import pickle
import threading

import pytest
from support import MS, run_child

from kestrix import _probe as probe


def run(coro):
    """Runs a coroutine on a fresh loop in asyncio debug mode."""
    return asyncio.run(coro, debug=True)


# Python twins of the C++ probes: each scenario runs on both and must agree.
async def py_add(a, b):
    return a + b


async def py_sleep_retry(sleep_for, limit, attempts):
    timeouts = 0
    for i in range(attempts):
        try:
            await asyncio.wait_for(asyncio.sleep(sleep_for), limit)
            return (timeouts, i + 1)
        except TimeoutError:
            timeouts += 1
        sleep_for /= 10
    return (timeouts, attempts)


class Probe:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def __del__(self):
        self.log.append(self.name)


async def py_inner_wait(log, future):
    p = Probe(log, "inner")  # noqa: F841 - dies when the frame unwinds
    return await future


async def py_outer_wait(log, future):
    p = Probe(log, "outer")  # noqa: F841
    return await py_inner_wait(log, future)


both = pytest.mark.parametrize("impl", ["cpp", "py"])


def pick(impl, name):
    return getattr(probe, name) if impl == "cpp" else globals()["py_" + name]


@both
def test_await_and_create_task(impl):
    """A coroutine is awaited directly and as a task, with the same result."""
    add = pick(impl, "add")

    async def main():
        direct = await add(1, 2)
        task = asyncio.create_task(add(3, 4))
        return direct, await task

    assert run(main()) == (3, 7)


@both
def test_wait_for_timeout_caught_and_retried(impl):
    """A wait_for time-out is caught inside the body and the wait retried."""
    sleep_retry = pick(impl, "sleep_retry")
    # 1 s and 0.1 s exceed the 0.05 s limit; the third try, 0.01 s, finishes.
    assert run(sleep_retry(1.0, 0.05, 5)) == (2, 3)


def test_gather_a_thousand():
    """gather of a thousand C++ coroutines, some suspending, returns every result in order."""

    async def main():
        plain = await asyncio.gather(*(probe.add(i, 1) for i in range(1000)))
        nested = await asyncio.gather(*(probe.nested_sleep(i % 7) for i in range(1000)))
        return plain, nested

    plain, nested = run(main())
    assert plain == [i + 1 for i in range(1000)]
    assert nested == [i % 7 for i in range(1000)]


@both
def test_cancel_reaches_innermost_future(impl):
    """Cancelling the task cancels the innermost awaited future and unwinds innermost first."""
    outer_wait = pick(impl, "outer_wait")

    async def main():
        log = []
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(outer_wait(log, fut))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gc.collect()
        return log, fut.cancelled()

    assert run(main()) == (["inner", "outer"], True)


def test_cancelled_error_caught_in_cpp_with_async_cleanup():
    """A body catches CancelledError, awaits its clean-up outside the handler, then re-raises."""

    async def main():
        log = []
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(probe.record_cancel(log, fut))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return log

    assert run(main()) == ["caught", "cleaned"]


def test_shield_keeps_inner_running():
    """shield around a C++ coroutine: the outer wait is cancelled, the inner one finishes."""

    async def main():
        fut = asyncio.get_running_loop().create_future()
        inner = asyncio.ensure_future(probe.await_it(fut))
        outer = asyncio.create_task(asyncio.wait_for(asyncio.shield(inner), 0.01))
        with pytest.raises(TimeoutError):
            await outer
        assert not inner.done()
        fut.set_result("late")
        return await inner

    assert run(main()) == "late"


@pytest.mark.parametrize(
    "factory, expected",
    [
        (lambda: probe.raise_cpp("boom"), (RuntimeError, "boom")),
        (lambda: probe.raise_value_error("bad"), (ValueError, "bad")),
        (lambda: probe.stop_iteration(), (RuntimeError, "coroutine raised StopIteration")),
    ],
)
def test_cpp_exception_surfaces_as_python(factory, expected):
    """An exception leaving a C++ body surfaces as the matching Python exception."""

    async def main():
        with pytest.raises(expected[0]) as info:
            await asyncio.create_task(factory())
        return str(info.value)

    assert run(main()) == expected[1]


def test_python_exception_caught_in_cpp():
    """A Python exception raised by an awaited coroutine is catchable inside C++."""

    async def fails():
        await asyncio.sleep(0)
        raise KeyError("k")

    assert run(probe.catch_python(fails())) == "KeyError"


def test_direct_cpp_awaits():
    """C++ awaiting C++ resumes directly, deep chains included."""
    assert run(probe.count_down(5000)) == 5000
    assert run(probe.chain(1000)) == sum(range(1000))


def test_coroutine_protocol():
    """send/throw/close behave like a Python coroutine's."""
    coro = probe.make_pair(1, 2)
    assert asyncio.iscoroutine(coro)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)  # a tuple result is not unpacked
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = probe.add(1, 2)
    with pytest.raises(TypeError, match="non-None"):
        coro.send(5)
    coro.close()

    coro = probe.add(1, 2)
    with pytest.raises(KeyError):
        coro.throw(KeyError("thrown before start"))

    log = []
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.outer_wait(log, fut)
        assert coro.send(None) is fut  # the future travels up to the driver
        assert coro.cr_await is not None
        coro.close()  # destroys the frame: destructors run, innermost first
        assert log == ["inner", "outer"]
        fut.cancel()
    finally:
        loop.close()


def test_never_awaited_warns():
    """A coroutine dropped without being awaited warns like Python's own."""
    with pytest.warns(RuntimeWarning, match="coroutine 'add' was never awaited"):
        probe.add(1, 2)
        gc.collect()


@both
def test_never_awaited_under_warnings_as_errors(impl):
    """With warnings as errors, a coroutine freed unstarted by the collector is reported once, and the process lives."""
    # Issue 62: the report made from the deallocator, of an object already at refcount 0, went to the unraisable
    # hook, whose reference to it freed it again, and again, until the C stack overflowed (SIGSEGV).
    proc = run_child(
        """
        import gc, sys, warnings
        from kestrix import _probe as probe

        async def add(a, b):  # the Python twin
            return a + b

        seen = []
        sys.unraisablehook = lambda u: seen.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
        warnings.simplefilter("error")
        cycle = [probe.add(1, 2) if sys.argv[1] == "cpp" else add(1, 2)]
        cycle.append(cycle)
        del cycle
        gc.collect()
        print(seen)
        """,
        args=[impl],
    )
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (
        0,
        "[\"RuntimeWarning: coroutine 'add' was never awaited\"]",
        "",
    )


def test_native_coroutine_function_type():
    """The native coroutine function is a coroutine function to asyncio and inspect, binds, wraps and pickles."""
    assert asyncio.iscoroutinefunction(probe.add)
    assert probe.add.__name__ == "add"
    assert probe.add.__qualname__ == "add"
    assert probe.add.__module__ == "kestrix._probe"
    assert "Add two values" in probe.add.__doc__
    assert pickle.loads(pickle.dumps(probe.add)) is probe.add

    counter = probe.Counter()
    counter.value = 1
    assert asyncio.iscoroutinefunction(counter.bump)
    assert probe.Counter.bump.__qualname__ == "Counter.bump"
    assert run(counter.bump(2)) == 3

    @functools.wraps(probe.add)
    async def wrapper(*args):
        return await probe.add(*args)

    assert wrapper.__wrapped__ is probe.add
    assert wrapper.__name__ == "add"
    assert run(wrapper(2, 3)) == 5


def test_methods_look_like_python_methods():
    """A def_method method carries its class's qualname and module, binds, pickles and has a signature."""
    # Issue 9: pybind11 left an internal __qualname__ and inspect.signature found nothing.
    scale = probe.Counter.scale
    assert (scale.__name__, scale.__qualname__, scale.__module__) == ("scale", "Counter.scale", "kestrix._probe")
    assert "value * factor + offset" in scale.__doc__
    counter = probe.Counter()
    counter.value = 2
    assert counter.scale(3, offset=1) == 7 and scale(counter, 3) == 6
    assert str(inspect.signature(scale)) == "(self, factor, *, offset=0)"
    assert str(inspect.signature(counter.scale)) == "(factor, *, offset=0)"
    assert pickle.loads(pickle.dumps(scale)) is scale
    assert not asyncio.iscoroutinefunction(scale)


def test_one_native_function_type():
    """Plain methods, coroutine functions and the failure wrapper's wrappers are one native type; only coroutine ones say so."""
    from kestrix._internal.error_relay import VorelHandler

    wrapped_plain, wrapped_coro = VorelHandler(probe.Counter.scale), VorelHandler(probe.add)
    kinds = {type(probe.Counter.scale), type(probe.add), type(wrapped_plain), type(wrapped_coro)}
    assert len(kinds) == 1 and kinds.pop().__name__ == "native_function"
    assert [asyncio.iscoroutinefunction(f) for f in (probe.Counter.scale, wrapped_plain, probe.add, wrapped_coro)] == [
        False,
        False,
        True,
        True,
    ]
    assert str(inspect.signature(probe.sleep_retry)) == "(sleep_for, limit, attempts=1)"
    assert str(inspect.signature(wrapped_plain)) == "(self, factor, *, offset=0)"
    assert repr(probe.add).startswith("<native coroutine function add at ")
    assert repr(probe.Counter.scale).startswith("<native function Counter.scale at ")


def test_method_coroutine_keeps_owner_alive():
    """A running coroutine method keeps its owner alive even when the caller drops it."""

    async def main():
        counter = probe.Counter()
        counter.value = 10
        coro = counter.bump(1)
        del counter
        gc.collect()
        return await coro

    assert run(main()) == 11


def test_run_coroutine_threadsafe_on_daemon_loop():
    """A C++ coroutine submitted to a loop on a daemon thread returns its result; the thread closes its loop."""
    result, closed, alive = probe.run_in_loop_thread(lambda: probe.sleep_retry(1.0, 0.05, 4), 10.0)
    assert result == (2, 3)
    assert closed and not alive


def test_cancel_from_other_thread():
    """Cancelling a submitted C++ coroutine from another thread reaches its innermost await."""
    loop, thread = probe.start_loop_thread("cancel-test")
    log = []
    try:
        fut = asyncio.run_coroutine_threadsafe(asyncio.sleep(0, loop.create_future()), loop).result(5_000 * MS)
        cfut = asyncio.run_coroutine_threadsafe(probe.outer_wait(log, fut), loop)
        while not log and not fut.cancelled():
            # Wait until the task is parked on the future, then cancel from here.
            if cfut.running() or loop.is_running():
                break
        threading.Event().wait(0.05)
        cfut.cancel()
        # Cancelled before or while it runs: either way result() raises, which is all this checks.
        with pytest.raises(Exception):  # noqa: B017
            cfut.result(5_000 * MS)
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0.01), loop).result(5_000 * MS)
        assert fut.cancelled()
        assert log == ["inner", "outer"]
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5_000 * MS)
    assert loop.is_closed()


def test_wait_future_time_limit_and_result():
    """wait_future returns the result, raises its exception, and cancels at its time limit."""
    loop, thread = probe.start_loop_thread("wait-test")
    try:
        ok = asyncio.run_coroutine_threadsafe(probe.add(2, 2), loop)
        assert probe.wait_future(ok) == 4
        bad = asyncio.run_coroutine_threadsafe(probe.raise_cpp("x"), loop)
        with pytest.raises(RuntimeError, match="x"):
            probe.wait_future(bad, 5_000 * MS)
        slow = asyncio.run_coroutine_threadsafe(asyncio.sleep(10), loop)
        with pytest.raises(TimeoutError):
            probe.wait_future(slow, 0.05)
        assert slow.cancelled()
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5_000 * MS)


def test_clean_exit_with_daemon_loop_suspended_in_cpp():
    """The interpreter exits cleanly while a daemon loop thread is suspended inside a C++ body."""
    proc = run_child(
        """
        import asyncio, time
        from kestrix import _probe as probe
        loop, thread = probe.start_loop_thread("daemon")
        fut = asyncio.run_coroutine_threadsafe(asyncio.sleep(0, loop.create_future()), loop).result(5_000 * MS)
        asyncio.run_coroutine_threadsafe(probe.outer_wait([], fut), loop)
        asyncio.run_coroutine_threadsafe(probe.sleep_retry(30, 20, 1), loop)
        time.sleep(0.1)
        print("exiting")
        """
    )
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "exiting", "")


def test_ctrl_c_interrupts_wait_future():
    """Ctrl-C reaches a main thread waiting on a future, and the future is cancelled."""
    proc = run_child(
        """
        import asyncio, os, signal, threading
        from kestrix import _probe as probe
        loop, thread = probe.start_loop_thread("ctrl-c")
        slow = asyncio.run_coroutine_threadsafe(asyncio.sleep(30), loop)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            probe.wait_future(slow)
        except KeyboardInterrupt:
            print("interrupted", slow.cancelled())
        """
    )
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "interrupted True", "")


def _linked(*errors, by="__context__"):
    """The errors, each one's ``by`` (``__context__`` or ``__cause__``) the next; the first."""
    for upper, lower in zip(errors, errors[1:]):
        setattr(upper, by, lower)
    return errors[0]


@pytest.mark.parametrize(
    "build, follow, expected",
    [
        # The cause comes first; a link without one goes on to its context.
        (lambda e: _linked(e[0], _linked(e[1], e[2]), by="__cause__"), "raised", [0, 1, 2]),
        # A context hidden by `raise ... from None` ends the chain as a traceback shows it, not as it happened.
        (lambda e: (_linked(e[0], e[1]), setattr(e[0], "__suppress_context__", True))[0], "shown", [0]),
        (lambda e: (_linked(e[0], e[1]), setattr(e[0], "__suppress_context__", True))[0], "raised", [0, 1]),
        # The contexts only: the chain Python's own raise extends.
        (lambda e: (_linked(e[0], e[1]), setattr(e[0], "__cause__", e[2]))[0], "contexts", [0, 1]),
        # A chain made circular by hand ends where it comes back.
        (lambda e: _linked(e[0], e[1], e[2], e[0]), "raised", [0, 1, 2]),
        # However deep, at most the walker's bound.
        (lambda e: _linked(*e), "raised", list(range(probe.CHAIN_LIMIT))),
        (lambda e: None, "raised", []),
    ],
    ids=["cause first", "suppressed shown", "suppressed raised", "contexts", "circular", "deep", "none"],
)
def test_the_chain_walker_reads_each_link_once_within_its_bound(build, follow, expected):
    """The one walk down an exception's chain: cause else context, as asked, each link once, bounded."""
    errors = [ValueError(i) for i in range(40)]
    links = probe.chain_links(build(errors), follow)
    assert [errors.index(link) for link in links] == expected


def test_runtime_helpers():
    """Exception with explicit context, class with Python bases and C++ methods, call-time global lookup."""
    ctx = KeyError("cause")
    try:
        try:
            raise OSError("being handled")
        except OSError:
            probe.raise_with_context(ValueError("converted"), ctx)
    except ValueError as e:
        assert e.__context__ is ctx

    cls = probe.make_class("ProbeError", (Exception,))
    assert issubclass(cls, Exception) and cls.__module__ == "kestrix._probe"
    assert cls("x").describe() == "ProbeError!"
    with pytest.raises(cls):
        raise cls("raised")

    import json

    original = json.dumps
    json.dumps = "rebound"
    try:
        assert probe.lookup("json", "dumps") == "rebound"
    finally:
        json.dumps = original
