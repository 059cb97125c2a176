"""A runner reply the server cannot read answers the worker at once with a notice naming why, on both ways a request
goes to runners, and the worker's next request is served."""

import asyncio

import numpy as np
import pytest
from session_kit import FakeRunner, FakeSimulator, ask_session, exchange, open_trainer, open_worker, run_scenario
from support import MS

from bench.reference_codec import ref_pack
from localserver import constants as C

UNREADABLE = np.array([(1, 2.0)] * 4, dtype=[("a", "i4"), ("b", "f4")])  # a dtype the server's codec cannot read


@pytest.fixture
def server(local_server):
    local_server.settings.reply_timeout = 600.0  # a dropped reply would be answered only after this: never in time
    return local_server


def packer(reply):
    """The wire text of a runner that packs what the package's own runner refuses to (the reference codec writes any
    dtype's text), with an unreadable observation where the worker sent the action "unreadable"."""
    shares = {
        k: ({**v, "arg": UNREADABLE} if isinstance(v, dict) and v.get("arg") == "unreadable" else v)
        for k, v in reply.items()
    }
    return ref_pack(shares)


#: (runner ids the worker assigns, its request for an action): one runner by index goes out the moment it is
#: read; a process worker's request split over two runners is routed and joined.
WAYS = [
    pytest.param(["0"], lambda action: {"type": "step", "action": {"0": action}, "runner_index": 0}, id="one runner"),
    pytest.param(
        ["r-1", "r-2"],
        lambda action: {"type": "step", "action": {"r-1": action, "r-2": 2}, "worker_id": "w"},
        id="split over two runners",
    ),
]


@pytest.mark.parametrize("runner_ids, request_of", WAYS)
def test_an_unreadable_runner_reply_answers_the_worker_with_why(server, monkeypatch, runner_ids, request_of):
    monkeypatch.setattr(FakeRunner, "packer", staticmethod(packer))

    async def scenario():
        async with FakeSimulator(server.url):
            trainer, trainer_id = await open_trainer(server.url)
            answer = await ask_session(trainer, trainer_id, len(runner_ids))
            worker = await open_worker(server.url, runner_ids, answer["session_id"])
            async with asyncio.timeout(30_000 * MS):
                refused = await exchange(worker, {**request_of("unreadable"), "rid": "a"})
                served = await exchange(worker, {**request_of(7), "rid": "b"})
            for ws in (worker, trainer):
                await ws.close()
            return refused, served

    refused, served = run_scenario(scenario())
    assert refused[C.NOTICE_CODE_KEY] == C.NOTICE_CODE
    reason = refused[C.NOTICE_REASON_KEY]
    assert "runner's reply could not be read" in reason and "('a', '<i4')" in reason
    assert served["rid"] == "b" and served[runner_ids[0]]["arg"] == 7
