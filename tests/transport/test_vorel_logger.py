"""VorelLogger: report frames over a real WebSocket, the connected flag, log_sync from any thread."""

import asyncio
import pathlib
import threading

import pytest
from transport_kit import MS, Dialer, EchoServer, FakeStateWs, wait_closed

from kestrix._internal.vorel_logger import VorelLogger


def run(coro):
    """Runs a coroutine on a fresh loop in asyncio debug mode."""
    return asyncio.run(coro, debug=True)


def test_log_sends_one_report_frame():
    """log writes {"type": "report", "data": {category, event, text, details}} and returns None."""

    async def main():
        async with EchoServer() as server:
            conn = await Dialer(server.url)()
            logger = VorelLogger(conn)
            assert logger.connected is True
            assert await logger.log("node", "start_failed", "it broke", details={"traceback": "tb"}) is None
            await logger.log("node", "note", text="plain")
            await server.wait_for_messages(2)
            await conn.close()
            return server.reports

    assert run(main()) == [
        {"category": "node", "event": "start_failed", "text": "it broke", "details": {"traceback": "tb"}},
        {"category": "node", "event": "note", "text": "plain", "details": None},
    ]


def test_report_masks_the_key_and_carries_any_details():
    """The account key never leaves in a report; values JSON cannot carry travel as their text."""

    async def main():
        async with EchoServer() as server:
            conn = await Dialer(server.url)()
            key = conn.api_key
            await VorelLogger(conn).log(
                "auth",
                "refused",
                f"key {key} refused",
                details={"headers": [f"Bearer {key}"], "path": pathlib.PurePosixPath("/x"), key: 1},
            )
            await server.wait_for_messages(1)
            await conn.close()
            return key, server.reports[0]

    key, report = run(main())
    assert key not in repr(report)
    assert report == {
        "category": "auth",
        "event": "refused",
        "text": "key *** refused",
        "details": {"headers": ["Bearer ***"], "path": "/x", "***": 1},
    }


class Bare:
    """A connection object with only the members a case gives it."""

    def __init__(self, **members):
        self.__dict__.update(members)


@pytest.mark.parametrize(
    "conn, connected",
    [
        (Bare(ws=FakeStateWs("OPEN")), True),
        (Bare(ws=FakeStateWs("CONNECTING")), False),  # still opening: not yet
        (Bare(ws=FakeStateWs("CLOSING")), False),
        (Bare(ws=FakeStateWs("CLOSED")), False),
        (Bare(ws=None), False),  # not dialled yet, or closed by its owner
        (Bare(closed=False), True),  # any other Transport: its own flag
        (Bare(closed=True), False),
        (Bare(), False),
    ],
)
def test_connected_follows_the_connection(conn, connected):
    """connected is true only while the connection (its WebSocket when it has one) is open."""
    assert VorelLogger(conn).connected is connected


def test_lost_connection_drops_reports_quietly():
    """A closed connection sends nothing; one lost during the write drops the report; other errors surface."""

    async def main():
        async with EchoServer(modes=["echo"]) as server:
            conn = await Dialer(server.url)()
            logger = VorelLogger(conn)
            await conn.ws.close()
            await wait_closed(conn)
            assert logger.connected is False
            assert await logger.log("c", "e", "after close") is None

        class LostMidWrite(Bare):
            async def send_control(self, kind, *, data=None):
                raise ConnectionResetError("reset by peer")

        assert await VorelLogger(LostMidWrite(closed=False)).log("c", "e", "t") is None

        class Broken(Bare):
            async def send_control(self, kind, *, data=None):
                raise ValueError("not a connection problem")

        with pytest.raises(ValueError):
            await VorelLogger(Broken(closed=False)).log("c", "e", "t")
        return server.reports

    assert run(main()) == []


def test_log_sync_on_the_loop_thread_only_schedules():
    """On its own loop, log_sync returns at once and the report goes out from a task kept until done."""

    async def main():
        async with EchoServer() as server:
            conn = await Dialer(server.url)()
            logger = VorelLogger(conn)
            assert logger.log_sync("c", "e", "from the loop", details={"n": 1}) is None
            pending = len(logger._tasks)
            assert server.reports == []  # nothing was sent before the loop ran again
            await server.wait_for_messages(1)
            while logger._tasks:
                await asyncio.sleep(MS)
            await conn.close()
            return pending, server.reports

    assert run(main()) == (1, [{"category": "c", "event": "e", "text": "from the loop", "details": {"n": 1}}])


def test_log_sync_from_another_thread_goes_to_the_connection_loop():
    """From another thread, log_sync hands the report to the connection's loop without waiting for it."""

    async def main():
        async with EchoServer() as server:
            conn = await Dialer(server.url)()
            logger = VorelLogger(conn)
            loop = asyncio.get_running_loop()
            returned = threading.Event()

            def other_thread():
                logger.log_sync("c", "e", "default loop")  # the loop of the connection's socket
                logger.log_sync("c", "e", "named loop", loop=loop)
                returned.set()

            thread = threading.Thread(target=other_thread)
            thread.start()
            await loop.run_in_executor(None, thread.join)
            assert returned.is_set()
            await server.wait_for_messages(2)
            await conn.close()
            return sorted(r["text"] for r in server.reports)

    assert run(main()) == ["default loop", "named loop"]


def test_log_sync_with_a_closed_loop_drops_the_report():
    """A report for a loop that has been closed is dropped without an error or a stray coroutine."""

    async def main():
        async with EchoServer() as server:
            other = asyncio.new_event_loop()
            conn = await Dialer(server.url)()
            logger = VorelLogger(conn)
            other.close()
            assert logger.log_sync("c", "e", "lost", loop=other) is None
            await conn.close()
            return server.reports

    assert run(main()) == []
