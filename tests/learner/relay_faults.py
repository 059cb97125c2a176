"""What the server does around the reply of one worker request, for the tests of the exchanges that carry a request
out on a borrowed relay socket (a gateway's training thread, a process worker): each case must end as it does when
the loop carries the request out, with the socket back on the loop."""

import json
import threading
import time

from support import MS

from kestrix._internal.error_relay import VorelException
from localserver.faults import MALFORMED_FRAME, RELAY


def worker_peer(local_server):
    return next(p for p in local_server.peers if p.role == "worker_relay" and not p.ws.state.name == "CLOSED")


def outcome(call):
    """What a request came to: the reply (without its request id), or the error's class and what it said."""
    try:
        reply = call()
        return ("reply", {k: v for k, v in reply.items() if k != "rid"})
    except VorelException as error:
        return ("error", type(error).__name__, "stopped" in error.full_message)


def ping_meanwhile(local_server):
    """The server pings the worker connection while its reply is held back."""

    async def write_ping():
        worker_peer(local_server).ws.transport.write(b"\x89\x02kx")

    def ping():
        time.sleep(60 * MS)
        local_server.call(write_ping())

    threading.Thread(target=ping, daemon=True).start()


CASES = {
    "a ping while the reply is held back": lambda s: (s.faults.delay.__setitem__(RELAY, 200 * MS), ping_meanwhile(s)),
    "a relay notice before the reply": lambda s: s.faults.inject.__setitem__(
        RELAY, [json.dumps({"notice_code": 4400, "reason": "test"})]
    ),
    "a control text that does not decode": lambda s: s.faults.inject.__setitem__(RELAY, [MALFORMED_FRAME]),
    "a reply that does not unpack": lambda s: s.faults.inject.__setitem__(RELAY, [b"\x00 not a packed message"]),
    "the connection cut instead of the reply": lambda s: s.faults.cut.__setitem__(RELAY, 1),
    "the connection closed instead of the reply": lambda s: s.faults.close.__setitem__(RELAY, 1),
}
