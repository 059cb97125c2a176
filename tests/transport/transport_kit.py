"""Test kit for the transport: a WebSocket echo server with per-connection faults, a Transport over a
real client socket, a connect factory, and stand-ins for the connection classes."""

import asyncio
import json

# One time unit; KESTRIX_TEST_TIMEOUT_FACTOR stretches it on slow machines.
from support import MS  # noqa: F401  (re-exported to the transport tests)
from websockets.asyncio.client import connect as ws_connect
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed
from websockets.protocol import State


class EchoServer:
    """Echoes every JSON message as {"echo": msg}; records messages and report frames per connection.

    `modes` gives the behaviour of each new connection in turn (then "echo"):
    - "echo": answer every message at once;
    - "cut": drop the TCP connection, without a closing handshake, on the first message;
    - "late": answer the first message after `late_delay` seconds, the rest at once;
    - "silent": never answer;
    - "foreign": answer every message with a reply that carries another request id.
    """

    def __init__(self, modes=(), late_delay=0.5):
        self.modes = list(modes)
        self.late_delay = late_delay
        self.connections = []  # one list of received messages per connection
        self.reports = []  # data of every `report` frame
        self.late_tasks = []
        self.server = None
        self.url = None

    async def handler(self, ws):
        received = []
        self.connections.append(received)
        mode = self.modes.pop(0) if self.modes else "echo"
        async for text in ws:
            msg = json.loads(text)
            if msg.get("type") == "report":
                self.reports.append(msg["data"])
                continue
            received.append(msg)
            if mode == "cut":
                ws.transport.abort()
                return
            if mode == "silent":
                continue
            if mode == "foreign":
                await ws.send(json.dumps({"echo": msg, "rid": f"{msg.get('rid')}-not-this-one"}))
                continue
            if mode == "late" and len(received) == 1:
                asyncio.get_running_loop().call_later(self.late_delay, self._reply_late, ws, msg)
                continue
            await ws.send(json.dumps({"echo": msg}))

    def _reply_late(self, ws, msg):
        self.late_tasks.append(asyncio.ensure_future(self._send_late(ws, msg)))

    @staticmethod
    async def _send_late(ws, msg):
        try:
            await ws.send(json.dumps({"echo": msg}))
        except ConnectionClosed:
            pass  # the client gave up on this connection, as it should

    async def __aenter__(self):
        # No keepalive pings: their timers would mix with the sleeps some tests record.
        self.server = await serve(self.handler, "127.0.0.1", 0, ping_interval=None)
        port = self.server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{port}"
        return self

    async def __aexit__(self, *exc):
        for task in self.late_tasks:
            task.cancel()
        self.server.close()
        await self.server.wait_closed()

    async def wait_for_messages(self, count, timeout=2_000 * MS):
        """Waits until `count` messages (reports included) have arrived in all."""
        deadline = asyncio.get_running_loop().time() + timeout
        while sum(map(len, self.connections)) + len(self.reports) < count:
            assert asyncio.get_running_loop().time() < deadline, "the server did not get the messages"
            await asyncio.sleep(MS)


class WsTransport:
    """A raw connection that satisfies Transport itself: JSON messages over a real WebSocket.

    It also offers what a control connection gives a VorelLogger (`ws`, `send_control`, `api_key`).
    """

    def __init__(self, ws, api_key="test-key-0123"):
        self.ws = ws
        self.api_key = api_key
        self.sent = []  # every message handed to send, in order

    async def send(self, msg=None, *, data=None):
        msg = data if msg is None else msg
        self.sent.append(dict(msg))
        await self.ws.send(json.dumps(msg))

    async def receive(self):
        return json.loads(await self.ws.recv())

    @property
    def closed(self):
        return self.ws.state is State.CLOSED

    async def close(self):
        await self.ws.close()

    async def send_control(self, kind, *, data=None):
        await self.ws.send(json.dumps({"type": kind, "data": data}))


class Dialer:
    """A connect factory: dials the server once per call, failing the first `failures` calls."""

    def __init__(self, url, failures=0, error=ConnectionRefusedError):
        self.url = url
        self.failures = failures
        self.error = error
        self.calls = 0
        self.opened = []  # every WsTransport returned

    async def __call__(self):
        self.calls += 1
        if self.calls <= self.failures:
            raise self.error(f"dial {self.calls} refused")
        conn = WsTransport(await ws_connect(self.url, ping_interval=None))
        self.opened.append(conn)
        return conn

    async def close_all(self):
        for conn in self.opened:
            await conn.ws.close()


class FakeStateWs:
    """Only the state of a WebSocket connection, by the name of the library's State member."""

    def __init__(self, state_name):
        self.state = State[state_name]


async def wait_closed(conn, timeout=2_000 * MS):
    """Waits until a WsTransport's socket reports itself closed."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not conn.closed:
        assert asyncio.get_running_loop().time() < deadline, "the connection did not close"
        await asyncio.sleep(MS)


class StandInControl:
    """Stands in for VorelControl (the real class lives in control_link): the members adapters use."""

    def __init__(self, ws=None):
        self.ws = ws
        self.role_keys = {}
        self.calls = []
        self.frames = []

    async def send_control(self, *args, **kwargs):
        self.calls.append(("send_control", args, kwargs))
        return "ignored"

    async def receive_control(self, *args, **kwargs):
        self.calls.append(("receive_control", args, kwargs))
        return self.frames.pop(0) if self.frames else None


class StandInRelay(StandInControl):
    """Stands in for VorelRelay, a VorelControl subclass."""

    async def send_relay(self, *args, **kwargs):
        self.calls.append(("send_relay", args, kwargs))
        return "ignored"

    async def receive_relay(self, *args, **kwargs):
        self.calls.append(("receive_relay", args, kwargs))
        return {"reply": 1}
