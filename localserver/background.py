"""Running a LocalServer on a thread of its own, with its own event loop, beside code that runs other loops."""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading

from kestrix._internal.event_loops import new_event_loop

from .server import LocalServer


class ServerThread:
    """Context manager: starts ``server`` on a daemon thread and stops it on exit.

    ``start_timeout`` and ``stop_timeout`` bound the waits for the thread's loop in seconds.
    """

    def __init__(self, server: LocalServer, *, start_timeout: float = 10.0, stop_timeout: float = 10.0) -> None:
        self.server = server
        self.start_timeout, self.stop_timeout = start_timeout, stop_timeout
        self._started: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._stop: asyncio.Event | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread = threading.Thread(target=self._run, name="localserver", daemon=True)

    async def _main(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        try:
            await self.server.start()
        except BaseException as error:
            self._started.set_exception(error)
            return
        self._started.set_result(None)
        try:
            await self._stop.wait()
        finally:
            await self.server.stop()

    def _run(self) -> None:
        with asyncio.Runner(loop_factory=new_event_loop) as runner:
            runner.run(self._main())

    def start(self) -> LocalServer:
        self._thread.start()
        self._started.result(self.start_timeout)
        return self.server

    def stop(self) -> None:
        if self._loop is not None and self._stop is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(self.stop_timeout)
        if self._thread.is_alive():
            raise RuntimeError(f"the local server thread did not stop within {self.stop_timeout} s")

    def __enter__(self) -> LocalServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
