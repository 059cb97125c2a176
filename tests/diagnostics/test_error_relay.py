"""Exception conversion and reporting, and the failure wrapper VorelHandler."""

import asyncio
import functools
import gc
import pickle

import pytest

from kestrix import _probe as probe
from kestrix._internal import error_model as em
from kestrix._internal import error_relay as er

VorelException = em.VorelException


@pytest.fixture
def lines(monkeypatch):
    """Records the explanation lines printed through bad_news and warn_news."""
    seen = []
    monkeypatch.setattr(er, "bad_news", lambda *a, **k: seen.append(("bad", *a)))
    monkeypatch.setattr(er, "warn_news", lambda *a, **k: seen.append(("warn", *a)))
    return seen


class Recorder:
    """A plain reporter that remembers its calls."""

    def __init__(self, error=None):
        self.calls, self.error = [], error

    def __call__(self, *args):
        self.calls.append(args)
        if self.error:
            raise self.error


def async_recorder(error=None):
    rec = Recorder(error)

    async def report(*args):
        rec(*args)

    report.calls = rec.calls
    return report


def texts(cls):
    return em._EXCEPTION_MAP[cls]


# --- the operation under test, in every shape VorelHandler meets -----------------

KINDS = ["sync", "method", "python-coroutine", "async-method", "cpp-coroutine"]
WHERE_KIND = {
    "sync": "function",
    "method": "function",
    "python-coroutine": "function",
    "async-method": "function",
    "cpp-coroutine": "native_function",
}


def build(kind, decorate, body):
    """Wraps an operation of `kind` that returns body(); gives (wrapper, call-it-to-completion)."""
    if kind == "sync":

        def op():
            return body()

        w = decorate(op)
        return w, lambda: w()
    if kind == "method":

        class Holder:
            @decorate
            def op(self):
                assert isinstance(self, Holder)
                return body()

        h = Holder()
        return Holder.op, lambda: h.op()
    if kind == "python-coroutine":

        async def op():
            await asyncio.sleep(0)
            return body()

        w = decorate(op)
        return w, lambda: asyncio.run(w())
    if kind == "async-method":

        class Holder:
            @decorate
            async def op(self):
                assert isinstance(self, Holder)
                await asyncio.sleep(0)
                return body()

        h = Holder()
        return Holder.op, lambda: asyncio.run(h.op())
    assert kind == "cpp-coroutine"

    async def inner():
        await asyncio.sleep(0)
        return body()

    w = decorate(probe.await_it)
    return w, lambda: asyncio.run(w(inner()))


def raising(exc):
    def body():
        raise exc

    return body


def where(kind):
    return f"{WHERE_KIND[kind]} {'await_it' if kind == 'cpp-coroutine' else 'op'}: "


FORMS = {
    "bare": lambda opts: er.VorelHandler,
    "empty-call": lambda opts: er.VorelHandler(),
    "options": lambda opts: er.VorelHandler(**opts),
    "ignored-positional": lambda opts: er.VorelHandler("not callable", **opts),
}

# (id, form, options, failure, entry whose texts it carries, context args after the wrapper, detail text)
CONVERSIONS = [
    ("bare", "bare", {}, lambda: ValueError("boom"), em.KestrixError, ("boom",), "boom"),
    ("empty-call", "empty-call", {}, lambda: ValueError("boom"), em.KestrixError, ("boom",), "boom"),
    (
        "mapped-keeps-own",
        "options",
        {"error_class": em.EnvResetError, "error_message": "reset failed"},
        lambda: em.EnvStepError("lost"),
        em.EnvStepError,
        ("lost",),
        "lost",
    ),
    (
        "mapped-group",
        "options",
        {"error_class": em.EnvResetError},
        lambda: em.KestrixNetworkError("net"),
        em.KestrixNetworkError,
        ("net",),
        "net",
    ),
    (
        "gym-error-mapped",
        "options",
        {"error_class": em.EnvResetError},
        lambda: em.gym.error.Error("g"),
        em.gym.error.Error,
        ("g",),
        "g",
    ),
    (
        "unmapped-message",
        "options",
        {"error_message": "reset failed"},
        lambda: ValueError("boom"),
        em.KestrixError,
        ("reset failed", "boom"),
        "('reset failed', 'boom')",
    ),
    (
        "unmapped-class",
        "options",
        {"error_class": em.EnvResetError},
        lambda: ValueError("boom"),
        em.EnvResetError,
        ("boom",),
        "boom",
    ),
    (
        "unmapped-class-message",
        "options",
        {"error_class": em.EnvResetError, "error_message": "reset failed"},
        lambda: ValueError("boom"),
        em.EnvResetError,
        ("reset failed", "boom"),
        "reset failed",
    ),
    (
        "message-not-text",
        "options",
        {"error_message": 42},
        lambda: ValueError("boom"),
        em.KestrixError,
        ("boom",),
        "boom",
    ),
    ("message-empty", "options", {"error_message": ""}, lambda: ValueError("boom"), em.KestrixError, ("boom",), "boom"),
    (
        "ignored-positional",
        "ignored-positional",
        {"error_class": em.EnvMakeError},
        lambda: KeyError("k"),
        em.EnvMakeError,
        ("k",),
        "'k'",
    ),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "form, options, make_failure, entry, context_args, detail",
    [c[1:] for c in CONVERSIONS],
    ids=[c[0] for c in CONVERSIONS],
)
def test_failure_is_converted_once(lines, kind, form, options, make_failure, entry, context_args, detail):
    """A failure leaves as a pending VorelException with its entry's texts and the failure as context."""
    failure = make_failure()
    _, call = build(kind, FORMS[form](options), raising(failure))
    with pytest.raises(VorelException) as info:
        call()
    exc = info.value
    title, summary, hint = texts(entry)
    assert (exc.title, exc.summary) == (title, summary)
    assert exc.hint.startswith(hint) and detail in exc.hint[len(hint) :]
    assert exc.pending_report is True and exc.context is None
    assert exc.__context__ is failure and exc.__cause__ is None and not exc.__suppress_context__
    assert type(failure).__name__ == type(exc.__context__).__name__ and failure.args == context_args
    assert exc.full_message.startswith(exc.hint)
    assert where(kind) in exc.full_message
    assert lines == []  # announce is off


@pytest.mark.parametrize("kind", KINDS)
def test_announce_prints_one_line(lines, kind):
    """With announce the converting wrapper prints exactly one bad_news line of title and hint."""
    _, call = build(kind, er.VorelHandler(error_class=em.EnvStepError, announce=True), raising(OSError("io")))
    with pytest.raises(VorelException) as info:
        call()
    assert lines == [("bad", f"kestrix: {info.value.title}. {info.value.hint}")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("result", [None, 0, "text", ("a", 1)])
def test_success_returns_the_result(lines, kind, result):
    """The wrapped operation's result, None included, comes back unchanged."""
    _, call = build(kind, er.VorelHandler(error_class=em.EnvStepError, announce=True), lambda: result)
    assert call() == result
    assert lines == []


@pytest.mark.parametrize("kind", KINDS)
def test_wrapper_carries_identity(kind):
    """Name, qualified name, docs and the coroutine nature are those of the wrapped function."""
    wrapper, _ = build(kind, er.VorelHandler(error_class=em.EnvStepError), lambda: None)
    func = wrapper.__wrapped__
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
        func.__name__,
        func.__qualname__,
        func.__doc__,
        func.__module__,
    )
    assert (
        asyncio.iscoroutinefunction(wrapper)
        == asyncio.iscoroutinefunction(func)
        == ("coroutine" in kind or "async" in kind)
    )


def test_wrapper_copies_attribute_dict_and_binds():
    """The wrapped function's attributes are copied, and a wrapped method binds like a method."""

    def op(self, x):
        return (self, x)

    op.marker = "m"

    class Holder:
        meth = er.VorelHandler(op)
        ameth = er.VorelHandler(probe.add)

    h = Holder()
    assert Holder.meth.marker == "m"
    assert h.meth(1) == (h, 1)
    assert Holder.meth(h, 2) == (h, 2)
    assert h.meth.__self__ is h
    assert asyncio.run(Holder.ameth(3, 4)) == 7


def test_coroutine_wrapper_runs_nothing_until_awaited():
    """Calling a wrapped coroutine function returns an awaitable and runs nothing yet."""
    ran = []

    @er.VorelHandler
    async def op():
        ran.append(1)
        raise ValueError("late")

    coro = op()
    assert ran == [] and asyncio.iscoroutine(coro)
    with pytest.raises(VorelException):
        asyncio.run(coro)
    assert ran == [1]


def test_generator_function_gets_the_plain_wrapper():
    """A generator function is wrapped plainly: its generator comes back and iteration is not converted."""

    @er.VorelHandler(error_class=em.EnvStepError)
    def gen():
        yield 1
        raise ValueError("inside")

    assert not asyncio.iscoroutinefunction(gen)
    it = gen()
    assert next(it) == 1
    with pytest.raises(ValueError, match="inside"):
        next(it)


# --- reporting through nested wrappers -------------------------------------------


def test_nested_reporters_sync():
    """The innermost wrapper converts, the first one with a reporter reports, no one after it."""
    middle_rep, outer_rep, seen = Recorder(), Recorder(), []

    @er.VorelHandler(error_class=em.EnvStepError)
    def inner():
        raise ValueError("deep")

    @er.VorelHandler(reporter=middle_rep)
    def middle():
        try:
            inner()
        except VorelException as e:
            seen.append(e)
            assert e.pending_report
            raise

    @er.VorelHandler(reporter=outer_rep)
    def outer():
        try:
            middle()
        except VorelException as e:
            seen.append(e)
            raise

    with pytest.raises(VorelException) as info:
        outer()
    exc = info.value
    assert seen == [exc, exc]
    title, summary, _ = texts(em.EnvStepError)
    assert len(middle_rep.calls) == 1 and outer_rep.calls == []
    reported = middle_rep.calls[0]
    assert reported[:2] == (title, summary) and reported[2].endswith("function inner: deep")
    assert (exc.pending_report, exc.title, exc.summary, exc.full_message) == (False, title, None, None)


def test_nested_reporters_async():
    """A coroutine reporter is scheduled, not awaited, kept referenced, and runs once."""
    middle_rep, outer_rep = async_recorder(), async_recorder()

    @er.VorelHandler(error_class=em.EnvStepError)
    async def inner():
        await asyncio.sleep(0)
        raise ValueError("deep")

    @er.VorelHandler(reporter=middle_rep)
    async def middle():
        await inner()

    @er.VorelHandler(reporter=outer_rep)
    async def outer():
        await middle()

    async def main():
        with pytest.raises(VorelException) as info:
            await outer()
        assert middle_rep.calls == [] and len(er._report_tasks) == 1  # scheduled, not yet run
        gc.collect()  # the pending report must survive a collection
        for _ in range(3):
            await asyncio.sleep(0)
        assert len(middle_rep.calls) == 1 and outer_rep.calls == []
        assert not er._report_tasks
        return info.value

    exc = asyncio.run(main())
    assert exc.pending_report is False


def test_reported_exception_passes_without_report():
    """A VorelException already reported is raised again without calling the reporter."""
    rep = Recorder()
    done = VorelException("t", "s", "h", "f")
    done.pending_report = False

    @er.VorelHandler(reporter=rep)
    def op():
        raise done

    with pytest.raises(VorelException) as info:
        op()
    assert info.value is done and rep.calls == []


def test_failed_report_counts_as_reported():
    """A reporter that raises is swallowed and has had its one call: no enclosing wrapper reports again."""
    # Issue 9: the exception stayed pending, so each of three wrappers called the reporter.
    broken = Recorder(ValueError("server down"))

    @er.VorelHandler(reporter=broken)
    def inner():
        raise OSError("x")

    @er.VorelHandler(reporter=broken)
    def middle():
        inner()

    @er.VorelHandler(reporter=broken)
    def outer():
        middle()

    with pytest.raises(VorelException) as info:
        outer()
    assert len(broken.calls) == 1
    assert info.value.pending_report is False


# --- what passes untouched, and exits ------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "interruption",
    [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), UserWarning("WARN: the obs is not within the space")],
    ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit", "warning raised by a filter"],
)
def test_interruptions_pass_untouched(lines, kind, interruption):
    """Interruptions leave as themselves: nothing is printed, converted or reported. So does a warning that the
    caller's filter made an error (-W error): converted, it would no longer be the category the filter names."""
    rep = Recorder()
    _, call = build(
        kind,
        er.VorelHandler(error_class=em.EnvStepError, reporter=rep, announce=True, exit_on_error=True),
        raising(interruption),
    )
    with pytest.raises(BaseException) as info:
        call()
    assert info.value is interruption
    assert lines == [] and rep.calls == []


@pytest.mark.parametrize("target", ["python", "cpp"])
def test_cancellation_passes_untouched(lines, target):
    """Cancelling a task running a wrapped coroutine cancels it; nothing is printed or reported."""
    rep = Recorder()
    deco = er.VorelHandler(error_class=em.EnvStepError, reporter=rep, announce=True)
    wrapped = deco(asyncio.sleep) if target == "python" else deco(probe.await_it)

    async def main():
        task = asyncio.ensure_future(wrapped(10) if target == "python" else wrapped(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert lines == [] and rep.calls == []


def test_exit_on_error_after_conversion(lines):
    """A failure converted here is announced, not reported, and the process exit is raised."""
    rep = Recorder()
    failure = ValueError("fatal")

    @er.VorelHandler(error_class=em.EnvStepError, reporter=rep, announce=True, exit_on_error=True)
    def op():
        raise failure

    with pytest.raises(SystemExit) as info:
        op()
    assert info.value.code == 1 and info.value.__context__ is failure
    assert len(lines) == 1 and rep.calls == []


def test_exit_on_error_reports_first(lines):
    """A pending VorelException from below is reported before the exit is raised."""
    rep = Recorder()

    @er.VorelHandler
    def inner():
        raise ValueError("below")

    @er.VorelHandler(reporter=rep, exit_on_error=True)
    async def outer():
        inner()

    with pytest.raises(SystemExit) as info:
        asyncio.run(outer())
    assert info.value.code == 1 and isinstance(info.value.__context__, VorelException)
    assert len(rep.calls) == 1 and lines == []


# --- failures of the conversion itself ------------------------------------------------


class Picky(Exception):
    def __init__(self):
        super().__init__()


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_conversion_failure_leaves_with_context():
    """An error_class that refuses its text lets its own error out, chained to the failure."""
    failure = ValueError("boom")

    @er.VorelHandler(error_class=Picky)
    def op():
        raise failure

    with pytest.raises(TypeError) as info:
        op()
    assert info.value.__context__ is failure


def test_callable_without_name_fails_conversion():
    """A wrapped callable with no __name__ cannot be named: AttributeError leaves, chained."""
    failure = ValueError("boom")

    def op(x):
        raise failure

    wrapped = er.VorelHandler(functools.partial(op, 1))
    with pytest.raises(AttributeError) as info:
        wrapped()
    assert info.value.__context__ is failure


@pytest.mark.parametrize(
    "options, title", [({}, texts(em.KestrixError)[0]), ({"error_class": em.EnvStepError}, texts(em.EnvStepError)[0])]
)
def test_unprintable_failure_is_still_converted(options, title):
    """A failure whose str() raises is converted with its repr() instead of escaping."""
    failure = BadStr("x")

    @er.VorelHandler(**options)
    def op():
        raise failure

    with pytest.raises(VorelException) as info:
        op()
    assert info.value.title == title
    assert info.value.full_message.endswith("BadStr('x')")
    assert info.value.__context__ is failure


# --- create_exception, print_exception, report_exception -----------------------------


def test_create_exception_returns_a_vorel_exception_unchanged(lines):
    """A VorelException comes back as itself, nothing printed even when announcing."""
    exc = VorelException("t", "s", "h", "f")
    assert er.create_exception(exc, "function", "op", True) is exc
    assert lines == []


@pytest.mark.parametrize(
    "where_kind, where_name, middle",
    [
        ("function", "op", "function op: "),
        ("function", "", ""),
        ("", "op", ""),
        (None, None, ""),
    ],
)
def test_create_exception_full_message(lines, where_kind, where_name, middle):
    """The full message is hint, separator, the place when both names are given, and the text."""
    exc = er.create_exception(em.EnvStepError("lost"), where_kind, where_name)
    assert exc.full_message == f"{exc.hint} | {middle}lost"
    assert lines == [] and exc.pending_report


def test_create_exception_defaults(lines):
    """The failure alone gives a pending VorelException and prints nothing."""
    exc = er.create_exception(ValueError("v"))
    assert exc.title == texts(em.KestrixError)[0] and exc.full_message.endswith(" | v")
    assert lines == []


@pytest.mark.parametrize(
    "lookup",
    [
        lambda e: (_ for _ in ()).throw(ValueError("lookup broke")),
        lambda e: ("only", "two"),
        lambda e: ("one", "two", "three", "four"),
    ],
    ids=["raises", "two-texts", "four-texts"],
)
def test_failed_lookup_uses_the_fallback_triple(monkeypatch, lines, lookup):
    """When the lookup fails, the announcement and the exception carry the fallback triple."""
    monkeypatch.setattr(er, "determine_exception", lookup)
    exc = er.create_exception(ValueError("v"), announce=True)
    assert lines == [("bad", f"kestrix: {exc.title}. {exc.hint}")]
    assert exc.title and exc.summary and exc.hint and exc.title not in ("only", "one")
    er.print_exception(ValueError("v"))
    assert lines[1] == lines[0]


def test_print_exception(lines):
    """An error line goes through bad_news, a warning through warn_news; a VorelException is returned."""
    exc = VorelException("t", "s", "h", "f")
    assert er.print_exception(exc) is exc and er.print_exception(exc, is_error=False) is exc
    assert lines == []
    title, _, hint = texts(em.WorkerLimitExceededError)
    assert er.print_exception(em.WorkerLimitExceededError()) is None
    assert er.print_exception(em.WorkerLimitExceededError(), is_error=False) is None
    assert er.print_exception(BadStr()) is None
    assert lines[:2] == [("bad", f"kestrix: {title}. {hint}"), ("warn", f"kestrix: {title}. {hint}")]
    assert lines[2][0] == "bad" and len(lines) == 3


def fresh():
    return er.create_exception(em.EnvStepError("x"), "function", "op")


@pytest.mark.parametrize(
    "change",
    [
        {"pending_report": False},
        {"title": ""},
        {"summary": None},
        {"full_message": ""},
    ],
    ids=["reported", "no-title", "no-summary", "no-full-message"],
)
def test_report_exception_skips(change):
    """No call and no change when the exception is not pending or a report text is empty."""
    exc = fresh()
    for k, v in change.items():
        setattr(exc, k, v)
    before = dict(vars(exc))
    rep = Recorder()
    assert er.report_exception(exc, rep) is exc
    assert rep.calls == [] and vars(exc) == before


def test_report_exception_without_reporter():
    """Without a reporter the exception stays pending, for a later wrapper."""
    exc = fresh()
    assert er.report_exception(exc) is exc and exc.pending_report is True


def test_report_exception_once():
    """The triple (title, summary, full message) goes out once; two of its texts are cleared."""
    exc, rep = fresh(), Recorder()
    triple = (exc.title, exc.summary, exc.full_message)
    er.report_exception(exc, rep)
    er.report_exception(exc, rep)
    assert rep.calls == [triple]
    assert (exc.pending_report, exc.title, exc.summary, exc.full_message) == (False, triple[0], None, None)
    assert exc.hint


@pytest.mark.parametrize("make", [Recorder, async_recorder], ids=["plain", "coroutine"])
def test_failed_report_is_swallowed_and_counts(make):
    """A reporter that raises an ordinary error is swallowed; the exception is reported all the same."""
    exc, rep = fresh(), make(ValueError("down"))
    title = exc.title
    assert er.report_exception(exc, rep) is exc
    assert len(rep.calls) == 1
    assert (exc.pending_report, exc.title, exc.summary, exc.full_message) == (False, title, None, None)


def test_report_interrupted():
    """A keyboard interrupt from the reporter propagates and the exception stays pending."""
    exc = fresh()
    with pytest.raises(KeyboardInterrupt):
        er.report_exception(exc, Recorder(KeyboardInterrupt()))
    assert exc.pending_report is True


def test_coroutine_reporter_without_a_loop_keeps_the_thread_loop():
    """With no running loop the report finishes before returning; the thread's loop setting is kept."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        exc, rep = fresh(), async_recorder()
        er.report_exception(exc, rep)
        assert len(rep.calls) == 1 and exc.pending_report is False
        assert asyncio.get_event_loop_policy().get_event_loop() is loop
        assert not loop.is_closed()
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_coroutine_reporter_with_a_running_loop():
    """On a running loop the report is scheduled: report_exception returns before it runs."""

    async def main():
        exc, rep = fresh(), async_recorder()
        er.report_exception(exc, rep)
        assert rep.calls == [] and exc.pending_report is False
        await asyncio.sleep(0)
        assert len(rep.calls) == 1

    asyncio.run(main())


@er.VorelHandler(error_class=em.EnvMakeError)
def module_level_factory():
    return "made"


def test_wrapped_function_pickles_by_reference():
    """A wrapped module-level function pickles by name, as worker processes need."""
    assert pickle.loads(pickle.dumps(module_level_factory)) is module_level_factory


def test_wrapped_cpp_coroutine_method():
    """A C++ coroutine method keeps binding after wrapping and its result comes back."""

    class Counter(probe.Counter):
        bump = er.VorelHandler(error_class=em.EnvStepError)(probe.Counter.bump)

    c = Counter()
    c.value = 1
    assert asyncio.run(c.bump(2)) == 3
    with pytest.raises(VorelException) as info:
        asyncio.run(c.bump(None))
    assert isinstance(info.value.__context__, TypeError)
    assert "native_function bump: " in info.value.full_message


def test_long_failure_texts_are_cut_where_printed_and_carried(lines):
    """A failure text of 1.5 MB (a hostile remote error) is printed and carried cut to 2000 characters."""
    converted = er.create_exception(ValueError("z" * 1_500_000), "function", "f", True)
    (line,) = [text for _, text in lines]
    assert line.count("z") == 2000 and line.endswith("...(+1498000))")
    assert converted.full_message.count("z") == 2 * 2000  # in the hint's details and as the text itself
    short = er.create_exception(ValueError("y" * 2000), None, None, False)
    assert short.full_message.count("y") == 2 * 2000 and "(+" not in short.full_message
