"""The node against the local coordination server: start, handlers, variables, reconnection, shutdown."""

import asyncio
import functools
import textwrap
import threading

import pytest
from support import MS, eventually, run_child

from kestrix._internal import error_model as em
from kestrix._internal import transport
from kestrix._internal.node_core import VorelNode, get_ws_url
from localserver import constants as C
from localserver.faults import FOREVER
from localserver.pytest_plugin import TEST_API_KEY

ENV = ("KESTRIX_USE_DEPLOYMENT", "KESTRIX_DEPLOYMENT", "KESTRIX_SERVER_URL")


@pytest.fixture
def quick_policy(monkeypatch):
    """Communicators built without a policy give up after two attempts, 10 ms apart."""
    monkeypatch.setattr(
        transport,
        "ConnectionPolicy",
        functools.partial(
            transport.ConnectionPolicy, max_attempts=2, base_delay=10 * MS, max_delay=10 * MS, jitter=0.0
        ),
    )


def reports(peer):
    return [r for r in peer.received if r.kind == "report"]


@pytest.mark.parametrize(
    "env, url, announced",
    [
        ({}, "wss://coordination.kestrix.example/ws", None),
        ({"KESTRIX_DEPLOYMENT": "staging"}, "wss://coordination.kestrix.example/ws", None),
        (
            {"KESTRIX_USE_DEPLOYMENT": " Yes ", "KESTRIX_DEPLOYMENT": "production"},
            "wss://coordination.kestrix.example/ws",
            None,
        ),
        (
            {"KESTRIX_USE_DEPLOYMENT": "1", "KESTRIX_DEPLOYMENT": " Staging "},
            "wss://coordination.kestrix.example/staging/ws",
            "Staging deployment",
        ),
        ({"KESTRIX_SERVER_URL": " WS://127.0.0.1:9/WS "}, "ws://127.0.0.1:9/ws", "KESTRIX_SERVER_URL"),
        (
            {
                "KESTRIX_SERVER_URL": "wss://other.example/ws",
                "KESTRIX_USE_DEPLOYMENT": "on",
                "KESTRIX_DEPLOYMENT": "eu",
            },
            "wss://other.example/ws",
            "KESTRIX_SERVER_URL",
        ),
        ({"KESTRIX_SERVER_URL": "ws://example.com/ws"}, "wss://coordination.kestrix.example/ws", None),
        ({"KESTRIX_SERVER_URL": "wss://other.example/api"}, "wss://coordination.kestrix.example/ws", None),
        ({"KESTRIX_SERVER_URL": "https://other.example/ws"}, "wss://coordination.kestrix.example/ws", None),
        ({"KESTRIX_SERVER_URL": "wss:///ws"}, "wss://coordination.kestrix.example/ws", None),
        (
            {"KESTRIX_SERVER_URL": "wss://coordination.kestrix.example/ws"},
            "wss://coordination.kestrix.example/ws",
            None,
        ),
        # Once, the announcement printed the user-info of the address.
        (
            {"KESTRIX_SERVER_URL": "wss://user:secret@other.example/ws"},
            "wss://user:secret@other.example/ws",
            "(wss://***@other.example/ws)",
        ),
    ],
)
def test_server_address(monkeypatch, capsys, env, url, announced):
    """The address comes from the switch, the deployment and a validated override, announced when not standard."""
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert get_ws_url() == url
    out = capsys.readouterr().out
    if announced is None:
        assert out == ""
    else:
        assert announced in out and out.count("\n") == 1
    assert "secret" not in out


def test_no_api_key_and_singleton(make_node):
    """instance() without a key and no node raises NoApiKeyError; later calls return the one node."""
    with pytest.raises(em.NoApiKeyError):
        VorelNode.instance(None)
    node = make_node()
    assert VorelNode.instance(None) is node
    assert VorelNode.instance("other-key", role="join_simulator") is node


def test_trainer_node_reads_its_grants(make_node, local_server):
    """A trainer node dials, promotes, keeps its grants and its identity, and runs its listener."""
    node = make_node(version="9.9.9")
    assert node.trainer_id and node.trainer_id.startswith("trainer-")
    assert node.worker_limit > 0 and node.max_env_runners > 0
    assert {"max_workers", "max_env_runners", "trainer_id", "worker_limit"} <= set(node.role_keys)
    assert node.thread.is_alive() and node.thread.daemon and not node.listener.done()
    assert node.ws is not None and node.simulator_id is None
    assert local_server.peers[0].client_tag == "9.9.9"
    # Once, the connect factory was a functools.partial whose repr showed the key.
    assert TEST_API_KEY not in repr(node.communicator.connect)


def test_simulator_node_asks_its_runner_limit(make_node, local_server):
    """A simulator node sends node_option as its runner limit and keeps the granted one."""
    node = make_node(role="join_simulator", node_option=3, is_sim=True)
    assert node.runner_limit == 3 and node.simulator_id.startswith("simulator-")
    promotion = local_server.call(local_server.wait_frame("join_simulator"), timeout=5_000 * MS)
    assert promotion.get("runner_limit") == 3 and promotion.get("simulator_id") is None


def test_other_role_only_dials(make_node):
    """A role other than trainer or simulator gets a node after the dial alone, with default limits."""
    node = make_node(role="observer")
    assert (node.trainer_id, node.simulator_id, node.worker_limit, node.runner_limit) == (None, None, 1, 1)


def test_heartbeat_and_service_log_lines(make_node, local_server, capsys):
    """Heartbeats update the banner line; service logs print a status line with control characters removed."""
    node = make_node()
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    local_server.call(local_server.heartbeat(peer, 5, 100))
    local_server.call(local_server.heartbeat(peer, None))
    local_server.call(local_server.service_log(peer, "scheduler\x1b[2J", 40, "degraded", "disk full"))
    seen = []

    def printed():
        seen.append(capsys.readouterr().out)
        return "disk full" in "".join(seen)

    eventually(printed)
    out = "".join(seen)
    assert "5" in out and "100" in out  # the banner line of the first heartbeat
    assert "scheduler" in out and "\x1b[2J" not in out
    assert node.banner.display()


def test_variables_from_server(make_node, local_server):
    """A variables message sets declared variables; an undeclared one is reported and the rest still apply."""
    node = make_node()
    node.declare_var("alpha", {"type": "int"}, initial=0)
    node.declare_var("gamma", {"type": "int"})
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    local_server.call(local_server.variables(peer, {"alpha": 1, "beta": 2, "gamma": 3}))
    eventually(lambda: node.get_var("gamma") == 3)
    assert node.get_var("alpha") == 1 and node.get_var("beta", "absent") == "absent"
    report = local_server.call(local_server.wait_frame("report"), timeout=5_000 * MS)
    assert "beta" in report.data["text"]


def test_undeclared_set_var_and_duplicate_task(make_node, local_server):
    """set_var of an undeclared name and a duplicate task name fail converted; the first task runs on."""
    node = make_node()
    with pytest.raises(em.VorelException):
        node.set_var("nope", 1)

    async def forever():
        await asyncio.sleep(3600)

    async def add_twice():
        node.add_task("tick", forever())
        try:
            node.add_task("tick", forever())
        except em.VorelException as exc:
            return exc.title, node.tasks["tick"].done()

    title, done = asyncio.run_coroutine_threadsafe(add_twice(), node.loop).result(5_000 * MS)
    assert title == em._EXCEPTION_MAP[em.DuplicateOptionError][0] and not done
    assert local_server.call(local_server.wait_frame("report"), timeout=5_000 * MS)
    node.loop.call_soon_threadsafe(node.cancel_task, "tick")


def test_bad_frames_do_not_kill_the_listener(make_node, local_server):
    """Undecodable, too deeply nested, non-object and unusable-type frames are reported and skipped."""
    node = make_node()
    node.declare_var("alpha", {})
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    depth = 100_000  # Once, a RecursionError in the decoder ended the listener for good
    bad = [
        "{not json",
        "[1, 2]",
        "[" * depth + "]" * depth,
        '{"type": ["variables"], "data": {}}',
        '{"type": {"kind": "variables"}, "data": {}}',
    ]  # unhashable kinds
    for frame in bad:
        local_server.call(peer.send_raw(frame))
    local_server.call(local_server.variables(peer, {"alpha": 7}))
    eventually(lambda: node.get_var("alpha") == 7)
    eventually(lambda: len(reports(peer)) >= len(bad))
    texts = [r.data["text"] for r in reports(peer)]
    assert len(texts) == len(bad) and "recursion" in texts[2] and "list" in texts[3] and "dict" in texts[4]
    assert not node.listener.done()


def test_listener_restarts_after_a_pause(make_node, local_server):
    """start_listener right after _pause_listener gives one running listener that keeps its handle."""
    # Once, the new listener read beside the old one, and the old one cleared the new one's handle.
    node = make_node()
    node.declare_var("alpha", {})
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    for value in range(3):
        node._pause_listener()
        node.start_listener()
        listener = node.listener
        local_server.call(local_server.variables(peer, {"alpha": value}))
        eventually(lambda value=value: node.get_var("alpha") == value)
        assert node.listener is listener and not listener.done()


def test_reports_made_while_reconnecting_reach_the_new_connection(make_node, local_server):
    """A report made while the control connection is being reopened is sent on the new one."""
    # Once, it went to the logger of the lost connection and was dropped.
    node = make_node()
    first = local_server.call(local_server.wait_peer(role="join_trainer"))
    local_server.faults.delay = {"join_trainer": 500 * MS}  # the re-join takes a while
    local_server.call(first.cut())
    eventually(lambda: not node.logger.connected)
    node.report_sync("test", "while_away", text="held report")
    second = local_server.call(local_server.wait_peer(role="join_trainer", promoted="join_trainer", index=1))
    eventually(lambda: [r for r in reports(second) if r.data["text"] == "held report"])
    assert not [r for r in reports(first) if r.data["text"] == "held report"]


def test_node_reconnects_after_cut(make_node, local_server):
    """When the server cuts the control connection, the node re-dials, re-joins with its identity and listens again."""
    node = make_node()
    node.declare_var("alpha", {})
    first = local_server.call(local_server.wait_peer(role="join_trainer"))
    local_server.call(first.cut())
    second = local_server.call(
        local_server.wait_peer(role="join_trainer", promoted="join_trainer", index=1), timeout=20
    )
    rejoin = [r for r in second.received if r.kind == "join_trainer"][0]
    assert rejoin.get("trainer_id") == node.trainer_id
    local_server.call(local_server.variables(second, {"alpha": "back"}))
    eventually(lambda: node.get_var("alpha") == "back")


def test_wait_until_complete_ends_with_listener_error(make_node, local_server):
    """When reconnection fails for good, wait_until_complete raises the listener's error instead of polling forever."""
    from kestrix._internal.transport import ConnectionPolicy

    node = make_node()
    node.communicator.policy = ConnectionPolicy(max_attempts=2, base_delay=0.01, max_delay=0.01, jitter=0)
    local_server.faults.refuse_upgrades = FOREVER
    local_server.faults.refuse_status = 401
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    local_server.call(peer.cut())
    with pytest.raises(em.VorelException) as info:
        node.wait_until_complete(interval=0.02)
    # The reconnection's own failure (the refused key) is what the wait reports.
    assert info.value.title == em._EXCEPTION_MAP[em.InvalidApiKeyError][0]


@pytest.mark.parametrize("where", ["other_thread", "loop_thread", "with", "no_join", "no_limit"])
def test_shutdown(make_node, where):
    """Shutdown from another thread, from the loop thread, under with, or without join: the node is forgotten, twice is fine."""
    node = make_node()
    if where == "other_thread":
        t = threading.Thread(target=node.shutdown)
        t.start()
        t.join(10_000 * MS)
    elif where == "loop_thread":
        node.loop.call_soon_threadsafe(node.shutdown)
    elif where == "with":
        with pytest.raises(KeyError):
            with node:
                raise KeyError("block error is not swallowed")
    elif where == "no_join":
        node.shutdown(join=False)
    else:
        node.shutdown(timeout=None)  # None: every wait without a limit
    eventually(lambda: not node.thread.is_alive())
    eventually(lambda: node.loop.is_closed())
    assert VorelNode._instance is None and node.closing
    node.shutdown()  # a second call does nothing
    node.wait_until_complete()  # returns at once once closing


def test_failed_start_leaves_nothing_behind(local_server, monkeypatch, quick_policy):
    """A node whose connection never opens raises its failure converted, keeps no instance and no thread."""
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    before = {t.name for t in threading.enumerate() if t.is_alive()}
    local_server.faults.refuse_upgrades = FOREVER
    local_server.faults.refuse_status = 401
    with pytest.raises(em.VorelException) as info:
        VorelNode.instance(TEST_API_KEY, role="join_trainer")
    assert VorelNode._instance is None
    eventually(lambda: "kestrix-node" not in {t.name for t in threading.enumerate() if t.is_alive()} - before)
    # Once, the error was its own __context__, losing the cause and looping any walk of the chain.
    error, chain = info.value, []
    while error is not None and len(chain) < 10:
        chain.append(error)
        error = error.__context__
    assert error is None and len(set(map(id, chain))) == len(chain)
    assert chain[0].title == em._EXCEPTION_MAP[em.InvalidApiKeyError][0] and chain[0].__traceback__ is not None
    assert any(isinstance(e, em.InvalidApiKeyError) for e in chain)


def test_unknown_key_start_names_the_servers_remedy(local_server, monkeypatch, quick_policy):
    """A start with a key the local server was not started with fails with the invalid-key error, whose texts keep
    their own hint and carry the server's refusal, the remedy on this server; the wrong key is shown nowhere."""
    # Once, the refusal's text was dropped and the only advice was a new key from the hosted dashboard.
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    with pytest.raises(em.VorelException) as info:
        VorelNode.instance("not-the-key", role="join_trainer")
    error = info.value
    assert error.title == em._EXCEPTION_MAP[em.InvalidApiKeyError][0]
    assert error.hint.startswith(em._EXCEPTION_MAP[em.InvalidApiKeyError][2])
    assert f"The server said: {C.UNKNOWN_KEY_TEXT}" in error.hint and C.UNKNOWN_KEY_TEXT in error.full_message
    assert "not-the-key" not in error.hint + error.full_message + error.summary
    assert {status for status, _ in local_server.refusals} == {C.STATUS_UNKNOWN_KEY}


def test_refused_first_join_closes_every_connection(local_server, monkeypatch, quick_policy):
    """A first join refused for its grants fails the start, and every dialled connection is closed."""
    # Once, the connections stayed open until a garbage collection.
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    local_server.registry.grants.worker_limit = 0
    with pytest.raises(em.VorelException):
        VorelNode.instance(TEST_API_KEY, role="join_trainer")
    peers = list(local_server.peers)
    assert len(peers) == 2  # one per attempt of the policy
    eventually(lambda: all(p.closed.is_set() for p in peers), timeout=2000 * MS)
    assert [p.ws.protocol.close_code for p in peers] == [1000, 1000]  # closed by the client, not dropped


def test_silent_server_at_start_gives_the_promotions_error(local_server):
    """A server that never answers the join ends the start with the promotion's own error and a status frame."""
    # Once, the start-up limit equalled the promotion's, so the start ended first with a bare TimeoutError.
    local_server.faults.omit = {"join_trainer": FOREVER}
    code = f"""
        import functools
        from kestrix._internal import codec, transport
        codec.Timeouts.handshake_timeout = {200 * MS}  # read by VorelControl when it is declared
        codec.Timeouts.request_timeout = {300 * MS}
        transport.ConnectionPolicy = functools.partial(
            transport.ConnectionPolicy, max_attempts=1000, base_delay={50 * MS}, max_delay={50 * MS}, jitter=0.0)
        from kestrix._internal import error_model as em
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = {local_server.url!r}
        try:
            VorelNode.instance({TEST_API_KEY!r}, role="join_trainer")
        except em.VorelException as exc:
            print(exc.title == em._EXCEPTION_MAP[em.TrainerSessionOpenError][0])
        """
    proc = run_child(code, timeout=30_000 * MS)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "True", "")
    assert any(p.frames("status") for p in local_server.peers)


def test_ctrl_c_during_wait_until_complete(local_server):
    """Ctrl-C while the main thread waits shuts the node down and returns normally."""
    code = textwrap.dedent(
        f"""
        import os, signal, threading
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = {local_server.url!r}
        node = VorelNode.instance({TEST_API_KEY!r}, role="join_simulator", node_option=2, is_sim=True)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        node.wait_until_complete()
        print("returned", node.closing, VorelNode._instance is None)
        """
    )
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "returned True True"


def test_interpreter_exit_with_running_node(local_server):
    """A process that leaves its node running exits cleanly through the node's exit hook."""
    code = textwrap.dedent(
        f"""
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = {local_server.url!r}
        node = VorelNode.instance({TEST_API_KEY!r}, role="join_trainer")
        print("up", node.trainer_id is not None)
        """
    )
    proc = run_child(code)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "up True", "")
    peer = local_server.call(local_server.wait_peer(role="join_trainer"))
    assert local_server.call(peer.closed.wait(), timeout=10_000 * MS) is True  # the hook closed the connection


def test_exit_while_another_thread_shuts_the_node_down_against_a_stopped_server(tmp_path):
    """The main thread leaves while a daemon thread is inside the node's shutdown and the server does not
    answer (stopped): every exit is clean (status 0, nothing on stderr), within the shutdown's bounded waits."""
    # Regression: the process died with SIGSEGV in about 9 of 15 runs at exit.
    import os
    import signal
    import subprocess
    import sys
    import time

    from support import ROOT

    env = {**os.environ, "KESTRIX_API_KEY": TEST_API_KEY}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, env.get("PYTHONPATH")) if p)
    server = subprocess.Popen(
        [sys.executable, "-m", "localserver", "--port", "0", "--heartbeat", "0"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    code = f"""
        import os, signal, sys, threading, time
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = sys.argv[1]
        node = VorelNode.instance({TEST_API_KEY!r}, role="join_trainer")
        os.kill(int(sys.argv[2]), signal.SIGSTOP)
        threading.Thread(target=node.shutdown, kwargs={{"timeout": {300 * MS}}}, daemon=True).start()
        time.sleep(float(sys.argv[3]))
        """
    outcomes = []
    try:
        url = server.stdout.readline().split()[-1]
        for run in range(10):
            start = time.monotonic()
            child = subprocess.run(
                [
                    sys.executable,
                    "-X",
                    "faulthandler",
                    "-c",
                    textwrap.dedent(code),
                    url,
                    str(server.pid),
                    str(run % 3 * 50 * MS),
                ],
                capture_output=True,
                text=True,
                timeout=60_000 * MS,
                env=env,
            )
            os.kill(server.pid, signal.SIGCONT)
            outcomes.append((child.returncode, child.stderr[-400:], time.monotonic() - start < 20_000 * MS))
    finally:
        os.kill(server.pid, signal.SIGCONT)
        server.kill()
        server.wait(10_000 * MS)
        server.stdout.close()
    assert outcomes == [(0, "", True)] * 10


@pytest.mark.parametrize("role", ["trainer", "simulator"])
def test_node_loop_is_asyncios_own(role, make_node, monkeypatch):
    """A node's loop is asyncio's own whether or not uvloop is installed: a simulator's env runners serve
    on the relay's native path, which reads and writes asyncio's socket transport."""
    monkeypatch.delenv("KESTRIX_UVLOOP", raising=False)
    node = make_node(role="join_simulator", node_option=1, is_sim=True) if role == "simulator" else make_node()
    assert type(node.loop).__module__.startswith("asyncio")
    node.report_sync("bench", "loop", text="served")


@pytest.mark.parametrize("role", ["join_trainer", "join_simulator"])
def test_a_forked_child_gives_the_node_up_and_leaves_at_once(local_server, role):
    """A child made with os.fork() that leaves by sys.exit finds the inherited node shut down and forgotten, exits
    within the bound, and the parent's node goes on reporting on its control connection."""
    # Regression: the child's exit shut the inherited node down, waiting on loops that no thread ran (16 s).
    code = f"""
        import os, sys, time
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = {local_server.url!r}
        node = VorelNode.instance({TEST_API_KEY!r}, role={role!r}, node_option=2, is_sim={role == "join_simulator"})
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            sys.exit(0 if getattr(node, "closing", False) and VorelNode._instance is None else 5)
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() - start < {5_000 * MS}:
            time.sleep(0.01)
        if not done[0]:
            os.kill(pid, 9)  # past the bound: the test has failed already
        node.report_sync("fork", "after_the_child", "the parent's node still reports")
        print(done[0] == pid and os.waitstatus_to_exitcode(done[1]), getattr(node, "closing", False),
              VorelNode._instance is node)
        """
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "0 False True"
    report = local_server.call(local_server.wait_frame("report", role=role))
    assert report.data["event"] == "after_the_child"
