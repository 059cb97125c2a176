"""A local server behind the fault proxy, for tests of what a trainer does after a fault: the server out of reach,
restarted, or its simulator killed."""

import contextlib

from fault_proxy import FaultProxy
from remote_kit import simulator_process
from support import MS

from localserver.pytest_plugin import TEST_API_KEY

# The grace the server gives a dropped connection before it clears its runners: far above a reconnection.
LONG_GRACE = 60.0


class Site:
    """A local server behind a fault proxy, whose address every connection dials (the node, the workers and the
    simulator): the proxy can leave the server out of reach, or send every connection made from then on to a new
    server (the server restarted: it knows no trainer, secret or session). A simulator serves it, and can be killed
    and started again."""

    def __init__(self):
        self._servers = []
        self._simulator_cm = None
        self.proxy = FaultProxy("ws://127.0.0.1:1")  # aimed at the first server once it listens
        self.url = self.proxy.url + "/ws"

    def start_server(self):
        from localserver.background import ServerThread
        from localserver.server import LocalServer

        class Behind(LocalServer):
            url = self.url  # the accept's address: the proxy's, so that a dialled connection stays behind it

        cm = ServerThread(Behind(api_keys=[TEST_API_KEY]))
        self.server = cm.__enter__()
        self._servers.append(cm)
        self.server.settings.runner_grace = 500 * MS
        self.server.settings.release_grace = LONG_GRACE
        self.proxy.retarget(f"ws://127.0.0.1:{self.server.port}/ws")

    def start_simulator(self, runner_limit=8):
        self._simulator_cm = simulator_process(self.server, runner_limit=runner_limit)
        self.simulator = self._simulator_cm.__enter__()

    def stop_simulator(self):
        self._simulator_cm.__exit__(None, None, None)

    def simulator_serving(self):
        """True once a simulator has joined the current server (a restarted one, or a new simulator): its join
        answered, not only its connection open. A connection that has dialled but not yet joined is invited to no
        session, and on a loaded machine the gap between the two is long enough for a make to be refused in it."""
        from localserver import constants as C

        return any(
            p.role == C.ROLE_SIMULATOR and C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()
            for p in self.server.peers
        )

    def out_of_reach(self):
        """The server out of reach from now until ``back_in_reach``: every connection dropped, every new one reset."""
        self.proxy.refuse_for(float("inf"))

    def back_in_reach(self):
        self.proxy.admit()

    def simulator_reports(self, active_runners):
        """True once the simulator serving the current server has told it it holds ``active_runners`` env runners."""
        from localserver import constants as C

        return any(
            p.role == C.ROLE_SIMULATOR and not p.closed.is_set() and p.variables.get("active_runners") == active_runners
            for p in self.server.peers
        )

    def sessions(self):
        return set(self.server.pairing.sessions.live)

    def close(self):
        with contextlib.ExitStack() as stack:
            stack.callback(self.proxy.close)
            for cm in self._servers:
                stack.callback(cm.__exit__, None, None, None)
            stack.callback(self.stop_simulator)
