"""Tests of the fault switches: each one seen once by a real websockets client."""

import asyncio
import json
import time

import pytest
from support import MS
from websockets.exceptions import ConnectionClosed, InvalidStatus

from localserver import FOREVER, MALFORMED_FRAME, NON_OBJECT_FRAME, RELAY, LocalServer, oversize_frame
from localserver import constants as C
from localserver.pytest_plugin import TEST_API_KEY
from localserver.testing import dial, recv_json, send_json

# Waits for frames that must not come are short, in the suite's time unit.
QUIET = 300 * MS
OFF_LOOPBACK = "ws://198.51.100.7:8080/ws"


async def next_event(ws, events):
    """Read frames until a control object arrives; log everything seen. Returns the frame or None."""
    while True:
        try:
            raw = await asyncio.wait_for(ws.recv(), QUIET)
        except TimeoutError:
            events.append("timeout")
            return None
        except ConnectionClosed as closed:
            events.append(
                f"closed {closed.rcvd.code}" if closed.rcvd else f"failed {closed.sent.code}" if closed.sent else "cut"
            )
            return None
        try:
            frame = json.loads(raw)
        except ValueError:
            frame = None
        if isinstance(frame, dict):
            return frame
        events.append(f"raw {raw[:12]}")


async def attempt(url):
    """One trainer dial and, when accepted, its promotion: the list of what the client saw."""
    events = []
    try:
        async with dial(url, C.ROLE_TRAINER, key=TEST_API_KEY) as ws:
            first = await next_event(ws, events)
            if first is None:
                return events
            data = first["data"]
            events.append(f"{first['type']} {data.get('url') or data.get('detail')}")
            if first["type"] == "accept":
                await send_json(ws, "join_trainer", trainer_id=None)
                reply = await next_event(ws, events)
                if reply is not None:
                    events.append(" ".join([reply["type"], *sorted(reply["data"])]))
    except InvalidStatus as refused:
        events.append(f"refused {refused.response.status_code}")
    return events


URL = "<url>"
OK = [f"accept {URL}", "join_trainer env_runner_limit trainer_id trainer_secret worker_limit"]


@pytest.mark.parametrize(
    ("switches", "dials", "expected"),
    [
        ({"refuse_upgrades": 2}, 3, [["refused 503"], ["refused 503"], OK]),
        ({"refuse_upgrades": 1, "refuse_status": 401}, 2, [["refused 401"], OK]),
        ({"reject": 1}, 2, [["reject rejected by a fault switch"], OK]),
        ({"reject": 2, "reject_detail": None}, 3, [["reject None"], ["reject None"], OK]),
        ({"redirect": 1}, 2, [[f"redirect {URL}"], OK]),
        ({"redirect": FOREVER}, 3, [[f"redirect {URL}"]] * 3),
        ({"redirect": 1, "redirect_url": OFF_LOOPBACK}, 2, [[f"redirect {OFF_LOOPBACK}"], OK]),
        ({"omit": {"accept": 1}}, 2, [["timeout"], OK]),
        ({"omit": {"join_trainer": 1}}, 2, [[f"accept {URL}", "timeout"], OK]),
        (
            {"omit_keys": {"join_trainer": ["worker_limit"]}},
            1,
            [[f"accept {URL}", "join_trainer env_runner_limit trainer_id trainer_secret"]],
        ),
        (
            {"omit_keys": {"accept": ["url"]}},
            1,
            [["accept None", "join_trainer env_runner_limit trainer_id trainer_secret worker_limit"]],
        ),
        (
            {"inject": {"accept": [MALFORMED_FRAME, NON_OBJECT_FRAME]}},
            2,
            [["raw {this is not", "raw [1, 2, 3]", *OK], OK],
        ),
        ({"inject": {"accept": [oversize_frame()]}}, 2, [["failed 1009"], OK]),
        ({"cut": {"accept": 1}}, 2, [["cut"], OK]),
        ({"cut": {"join_trainer": 1}}, 2, [[f"accept {URL}", "cut"], OK]),
        ({"close": {"accept": 1}}, 2, [["closed 1000"], OK]),
        ({"close": {"join_trainer": 1}}, 1, [[f"accept {URL}", "closed 1000"]]),
        ({"roles": {C.ROLE_SIMULATOR}, "reject": 1, "refuse_upgrades": 1}, 1, [OK]),
    ],
    ids=lambda v: json.dumps(v, default=str)[:40] if isinstance(v, dict) else None,
)
def test_fault_switch(local_server, switches, dials, expected):
    """Each switch changes exactly the occurrences it counts; the dials after them are served normally."""
    for name, value in switches.items():
        setattr(local_server.faults, name, value)

    async def scenario():
        return [await attempt(local_server.url) for _ in range(dials)]

    seen = asyncio.run(scenario())
    assert seen == [[event.replace(URL, local_server.url) for event in events] for events in expected]


def test_delay_holds_the_reply_back():
    """A delayed reply still comes, after at least the delay (server run on the test's own loop)."""

    async def scenario():
        async with LocalServer([TEST_API_KEY]) as server:
            server.faults.delay["accept"] = 3 * QUIET
            async with dial(server.url, key=TEST_API_KEY) as ws:
                start = time.monotonic()
                with pytest.raises(TimeoutError):
                    await asyncio.wait_for(asyncio.shield(recv := asyncio.ensure_future(ws.recv())), QUIET)
                frame = json.loads(await asyncio.wait_for(recv, 10_000 * MS))
                return frame["type"], time.monotonic() - start

    kind, elapsed = asyncio.run(scenario())
    assert kind == "accept" and elapsed >= 3 * QUIET


@pytest.mark.parametrize(
    ("switches", "seen"),
    [({"omit": {RELAY: 1}}, ["timeout", "msg|0|1|2|QUJE"]), ({"cut": {RELAY: 1}}, ["cut"])],
)
def test_relay_echo_switches(local_server, switches, seen):
    """The relay echo obeys the switches of the RELAY kind."""
    for name, value in switches.items():
        setattr(local_server.faults, name, value)

    async def scenario():
        events = []
        async with dial(local_server.url, C.ROLE_WORKER_RELAY, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            for frame in ["msg|0|1|1|QUJD", "msg|0|1|2|QUJE"]:
                await ws.send(frame)
                try:
                    events.append(await asyncio.wait_for(ws.recv(), QUIET))
                except TimeoutError:
                    events.append("timeout")
                except ConnectionClosed:
                    events.append("cut")
                    break
        return events

    assert asyncio.run(scenario()) == seen


def test_peer_cut_and_raw_frames_on_demand(local_server):
    """A test can send any raw frame to a live connection and cut it without a close frame."""

    async def scenario():
        async with dial(local_server.url, key=TEST_API_KEY) as ws:
            await recv_json(ws)
            peer = await asyncio.wrap_future(local_server.submit(local_server.wait_peer()))
            await asyncio.wrap_future(local_server.submit(peer.send_raw(NON_OBJECT_FRAME)))
            assert await ws.recv() == NON_OBJECT_FRAME
            await asyncio.wrap_future(local_server.submit(peer.cut()))
            with pytest.raises(ConnectionClosed) as closed:
                await ws.recv()
            return closed.value

    closed = asyncio.run(scenario())
    assert closed.rcvd is None
