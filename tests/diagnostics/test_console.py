"""Console output: safe_print, the news printers, the service line and the progress banner."""

import contextlib
import io
import os
import pty
import subprocess
import sys
import textwrap
import types

import pytest
from support import MS

from kestrix._internal import console

ESC = "\033"
PRINTERS = ["good_news", "bad_news", "warn_news", "info_news", "patch_news", "no_news"]
COLOURS = {
    "good_news": "GREEN",
    "bad_news": "RED",
    "warn_news": "WARN_COLOUR",
    "info_news": "INFO_COLOUR",
    "patch_news": "BLUE",
    "no_news": "NONE",
}


@pytest.fixture(autouse=True)
def no_colour_env(monkeypatch):
    """Each test starts with neither colour variable set."""
    monkeypatch.delenv("FORCE_COLOR", raising=False)
    monkeypatch.delenv("CLICOLOR_FORCE", raising=False)


@pytest.fixture
def printed(monkeypatch):
    """Replaces _print with a recorder of (text, keywords)."""
    calls = []
    monkeypatch.setattr(console, "_print", lambda *a, **k: calls.append((a, k)))
    return calls


def test_printers_on_a_real_terminal():
    """On a pseudo-terminal coloured printers wrap the line in colour and reset; no_news never does."""
    script = textwrap.dedent(f"""
        from kestrix._internal import console
        for name in {PRINTERS!r}:
            getattr(console, name)(name, 1)
        console.bad_news()
    """)
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "CLICOLOR_FORCE")}
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    _, err = proc.communicate(timeout=60_000 * MS)
    assert proc.returncode == 0, err
    lines = out.decode().split("\r\n")
    for name, line in zip(PRINTERS, lines):
        colour = getattr(console, COLOURS[name])
        expected = f"{name} 1" if name == "no_news" else f"{colour}{name} 1{console.RESET}"
        assert line == expected
    # What reaches the terminal: each coloured printer its own escape code, closed by an escape code.
    shown = {line[: -len(f"{name} 1{console.RESET}")] for name, line in zip(PRINTERS[:-1], lines)}
    assert len(shown) == len(PRINTERS) - 1 and all(c.startswith(ESC) for c in shown | {console.RESET})
    assert lines[len(PRINTERS)] == console.RED + console.RESET


@pytest.mark.parametrize(
    "env, coloured",
    [
        ({}, False),
        ({"FORCE_COLOR": "1"}, True),
        ({"FORCE_COLOR": "0"}, False),
        ({"FORCE_COLOR": "true"}, True),
        ({"CLICOLOR_FORCE": "1"}, True),
        ({"CLICOLOR_FORCE": "0"}, False),
    ],
)
def test_printers_redirected(monkeypatch, capsys, env, coloured):
    """Redirected output is plain unless a colour variable asks; the line goes to stdout only."""
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    for name in PRINTERS:
        getattr(console, name)("msg")
    out, err = capsys.readouterr()
    expected = [
        f"{getattr(console, COLOURS[name])}msg{console.RESET}" if coloured and name != "no_news" else "msg"
        for name in PRINTERS
    ]
    assert out.splitlines() == expected and err == ""


@pytest.mark.parametrize(
    "stdout", [None, types.SimpleNamespace(write=lambda s: None, flush=lambda: None)], ids=["no-stream", "no-isatty"]
)
def test_printers_without_a_usable_stream(monkeypatch, stdout):
    """A missing stdout or one without isatty is not a terminal; printing there does not raise."""
    monkeypatch.setattr(sys, "stdout", stdout)
    assert not console._is_tty()
    for name in PRINTERS:
        getattr(console, name)("nothing to see")
    console.safe_print("still fine")


def test_safe_print_joins_and_flushes(printed):
    """Arguments are joined into one text; flush defaults to true but a caller's false wins."""
    console.safe_print("a", 1, None, sep="-")
    console.safe_print(flush=False)
    console.no_news("x", 2)
    assert printed == [
        (("a 1 None",), {"sep": "-", "flush": True}),
        (("",), {"flush": False}),
        (("x 2",), {"flush": True}),
    ]


def test_safe_print_to_another_stream(capsys):
    """A file keyword sends the line there; stdout stays empty."""
    target = io.StringIO()
    console.warn_news("elsewhere", file=target)
    assert target.getvalue() == "elsewhere\n"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("encoding, expected", [("ascii", "caf? ?"), ("latin-1", "café ?")])
def test_safe_print_unencodable_text(monkeypatch, encoding, expected):
    """Text the console cannot encode is printed once, with replacements, instead of raising."""
    buffer = io.BytesIO()
    stream = io.TextIOWrapper(buffer, encoding=encoding, errors="strict")
    monkeypatch.setattr(sys, "stdout", stream)
    console.safe_print("café ☃")
    stream.flush()
    assert buffer.getvalue().decode(encoding) == expected + "\n"


def test_safe_print_encoding_fallback(monkeypatch, printed):
    """With no encoding on stdout, the re-encoding uses the fixed fallback."""
    monkeypatch.setattr(sys, "stdout", types.SimpleNamespace(encoding=None))
    calls = []

    def fussy(text, **kw):
        calls.append(text)
        if len(calls) == 1:
            raise UnicodeEncodeError("ascii", text, 0, 1, "no")

    monkeypatch.setattr(console, "_print", fussy)
    console.safe_print("é")
    assert calls == ["é", "é"]


@pytest.mark.parametrize("failures, raised", [(1, None), (2, OSError)])
def test_safe_print_retries_once(monkeypatch, failures, raised):
    """Another ordinary failure is retried once; a second failure reaches the caller."""
    calls = []

    def flaky(text, **kw):
        calls.append(text)
        if len(calls) <= failures:
            raise OSError("busy")

    monkeypatch.setattr(console, "_print", flaky)
    if raised:
        with pytest.raises(raised):
            console.safe_print("m")
    else:
        console.safe_print("m")
    assert calls == ["m", "m"]


@pytest.mark.parametrize("target", ["stdout", "file-keyword"])
@pytest.mark.parametrize("closed", ["reader-gone", "file-closed"])
def test_a_line_for_a_stream_closed_for_good_is_dropped(monkeypatch, closed, target):
    """A pipe whose reader has gone (a `| head` that ended, the console reading it killed) or a closed file takes no
    more lines: each printer's line for it is dropped instead of raising, an unencodable one too (regression: the
    BrokenPipeError of a progress line ended the env runner that printed it)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    stream = open(write_end, "w", encoding="ascii")
    try:
        if closed == "file-closed":
            stream.close()
        keywords = {"file": stream} if target == "file-keyword" else {}
        if target == "stdout":
            monkeypatch.setattr(sys, "stdout", stream)
            assert not console._is_tty()  # a closed stream's isatty raises: it is no terminal
        for name in PRINTERS:
            getattr(console, name)("nobody reads this", **keywords)
        console.safe_print("caf\u00e9" if target == "stdout" else "plain", **keywords)
    finally:
        with contextlib.suppress(BrokenPipeError):  # the lines left in its buffer, flushed on closing
            stream.close()


def test_safe_print_interrupt_is_not_retried(monkeypatch):
    """A keyboard interrupt from print passes through at once."""
    calls = []

    def interrupted(text, **kw):
        calls.append(text)
        raise KeyboardInterrupt

    monkeypatch.setattr(console, "_print", interrupted)
    with pytest.raises(KeyboardInterrupt):
        console.safe_print("m")
    assert calls == ["m"]


def test_printer_keeps_its_colour_but_reads_reset_per_call(monkeypatch, capsys):
    """A printer's colour is fixed when made; RESET is read at every call."""
    monkeypatch.setenv("FORCE_COLOR", "1")
    printer = console._colour_printer("<c>")
    monkeypatch.setattr(console, "RESET", "</c>")
    monkeypatch.setattr(console, "GREEN", "<changed>")
    printer("x")
    console.good_news("y")
    assert capsys.readouterr().out.splitlines() == ["<c>x</c>", "\033[32my</c>"]


MID = "\033[38;5;208m"


@pytest.mark.parametrize(
    "level, colour",
    [
        (0, "GREEN"),
        (29, "GREEN"),
        (30, MID),
        (39, MID),
        (40, "RED"),
        (99, "RED"),
        (" 35 ", MID),
        ("41", "RED"),
        ("3.5", "GREEN"),
        (None, "GREEN"),
        ("", "GREEN"),
        (39.9, MID),
    ],
)
def test_service_info_colour(monkeypatch, capsys, level, colour):
    """The level picks the colour by its whole number; the line shows it as received."""
    monkeypatch.setenv("FORCE_COLOR", "1")
    console.service_info(service="relay", level=level)
    code = getattr(console, colour, colour)
    assert capsys.readouterr().out == f"{code}[service relay | level {level}]{console.RESET}\n"


@pytest.mark.parametrize(
    "suffix, remark, lines",
    [
        (None, None, ["[service s | level 1]"]),
        ("", "", ["[service s | level 1]"]),
        (0, None, ["[service s | level 1]"]),
        ("slow", None, ["[service s | level 1] slow"]),
        ("slow", "queue full", ["[service s | level 1] slow", "  details: queue full"]),
    ],
)
def test_service_info_parts(capsys, suffix, remark, lines):
    """Suffix and remark appear only when truthy; the remark is a second line."""
    console.service_info(service="s", level=1, suffix=suffix, remark=remark)
    assert capsys.readouterr().out.splitlines() == lines


def test_service_info_strips_control_characters(capsys):
    """Server text cannot drive the terminal: control characters are removed from every field."""
    console.service_info(service="a\x1b]0;title\x07b", level="2\x1b[2J", suffix="s\r\x9bx", remark="r\x00\x7fz")
    assert capsys.readouterr().out.splitlines() == [
        "[service a]0;titleb | level 2[2J] sx",
        "  details: rz",
    ]


@pytest.mark.parametrize(
    "text, kwargs, expected",
    [
        ("ref session-ab12 trainer-99", {}, "ab12"),
        ("trainer_42 joined", {}, "42"),
        ("0123456789abcdef", {}, "89abcdef"),
        ("short", {}, "short"),
        ("", {}, ""),
        ("0123456789", {"tail": 3}, "789"),
        ("0123456789", {"tail": 0}, "0123456789"),
    ],
)
def test_extract_trainer_id(text, kwargs, expected):
    """The session id wins over the trainer id; otherwise the text's tail comes back."""
    assert console.extract_trainer_id(text, **kwargs) == expected


def test_extract_trainer_id_rejects_non_text():
    """A value that is not a text raises TypeError."""
    with pytest.raises(TypeError):
        console.extract_trainer_id(123)


class Clock:
    """Stands in for the time module: monotonic() returns what the test set."""

    def __init__(self, now=1000.0):
        self.now = now

    def monotonic(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(console, "time", c)
    return c


def parts(banner):
    return banner.display().split(" | ")


def test_banner_first_update(clock):
    """The first update stores its values and computes no rate; the estimate is still warming up."""
    b = console.BannerDisplay("trainer")
    b.update(count=100, total=500)
    assert (b.start_time, b.last_time, b.last_count, b.rate, b.total) == (1000.0, 1000.0, 100, 0.0, 500)
    assert parts(b) == ["kestrix", "trainer", "100 left", "500", "elapsed 0:00:00", "eta estimating"]


def test_banner_rate_and_estimate(clock):
    """A falling count sets a smoothed rate per second and an estimate in whole seconds."""
    b = console.BannerDisplay("sim")
    b.update(count=100, total=None)
    clock.now += 60
    b.update(count=90, total=None)  # 10 per minute sampled: 0.7 * 0 + 0.3 * 10 / 60
    assert b.rate == pytest.approx(0.05)
    assert parts(b) == ["kestrix", "sim", "90 left", "elapsed 0:01:00", "eta 0:30:00"]
    clock.now += 30
    b.update(count=90, total=None)  # no fall: rate unchanged, time moves on
    assert b.rate == pytest.approx(0.05) and b.last_time == 1090.0
    clock.now += 30
    b.update(count=95, total=7)  # rise: decay, no sample
    assert b.rate == pytest.approx(0.035) and b.total == 7
    clock.now -= 5
    b.update(count=10, total=0)  # clock not later: rate unchanged, values stored, falsy total kept
    assert (b.rate, b.last_count, b.total) == (pytest.approx(0.035), 10, 7)
    clock.now += 10
    b.update(count=4, total=None)  # under a minute left: the estimate is still seconds, not zero
    assert parts(b)[-1] == "eta 0:00:19"  # 4 / (0.7 * 0.035 + 0.3 * 0.6)


def test_banner_estimate_limits(clock):
    """Tiny rates show the no-estimate text instead of overflowing; negative counts show zero."""
    b = console.BannerDisplay("")
    b.update(count=50, total=None)
    b.rate = 1.5e-6  # 50 / rate: beyond 100 days
    assert parts(b)[-1] == "eta no estimate"
    b.rate = 2.0
    b.last_count = -40
    assert parts(b) == ["kestrix", "-40 left", "elapsed 0:00:00", "eta 0:00:00"]
    b.last_count = 0
    assert parts(b)[-1] == "eta 0:00:00"
    b.last_count = float("inf")
    assert parts(b)[-1] == "eta no estimate"


def test_banner_warmup_ends(clock):
    """Without a rate the waiting text turns into the no-estimate text after the warm-up."""
    b = console.BannerDisplay("trainer")
    b.update(count=5, total=None)
    clock.now += 59.9
    assert parts(b)[-1] == "eta estimating"
    clock.now += 0.1
    assert parts(b)[-2:] == ["elapsed 0:01:00", "eta no estimate"]
    clock.now += 86400 * 2
    assert parts(b)[-2] == "elapsed 2 days, 0:01:00"


def test_banner_note_and_numeric_total(clock):
    """A numeric total is written as text (it once raised TypeError); a truthy note is shown."""
    b = console.BannerDisplay("trainer")
    b.update(count=1234567, total=2000000)
    b.note = 0.5
    assert parts(b) == [
        "kestrix",
        "trainer",
        "1,234,567 left",
        "2000000",
        "elapsed 0:00:00",
        "eta estimating",
        "note 0.50",
    ]


def test_banner_misuse():
    """display before update, and a count that cannot subtract, raise TypeError."""
    b = console.BannerDisplay("t")
    with pytest.raises(TypeError):
        b.display()
    b.update(count=3, total=None)
    with pytest.raises(TypeError):
        b.update(count="x", total=9)
    assert (b.last_count, b.total) == (3, None)
