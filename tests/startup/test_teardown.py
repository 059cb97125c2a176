"""The process's shutdown manager: once-only teardown from any thread, lock and unlock, guarded steps."""

import sys
import threading
import types

import pytest
from support import MS

from kestrix._internal import teardown
from kestrix._internal.node_core import VorelNode
from localserver.pytest_plugin import TEST_API_KEY


@pytest.fixture(autouse=True)
def fresh_manager():
    """Every test starts and ends with no manager."""
    teardown._mgr = None
    teardown.ShutdownManager._instance = None
    yield
    teardown._mgr = None
    teardown.ShutdownManager._instance = None


@pytest.fixture
def steps(monkeypatch):
    """Records teardowns instead of running them."""
    calls = []
    monkeypatch.setattr(teardown.ShutdownManager, "_do_shutdown", lambda self: calls.append(self))
    return calls


def test_module_surface():
    """The module names its three public names and keeps no manager after loading."""
    assert teardown.__all__ == ["shutdown_kestrix", "ensure_shutdown_manager", "ShutdownManager"]
    assert teardown.get_shutdown_manager() is None
    assert teardown.ShutdownManager() is teardown.ShutdownManager()


def test_no_manager_no_teardown(steps):
    """shutdown_kestrix before any manager exists does nothing and makes no manager."""
    assert teardown.shutdown_kestrix() is None
    assert (steps, teardown.get_shutdown_manager()) == ([], None)


def test_lock_drops_requests_and_unlock_does_not_replay(steps, capsys):
    """A request while locked is dropped, with one line saying the teardown waits for ray.shutdown(); after unlock
    the next request tears down once."""
    teardown.lock_shutdown_manager()
    manager = teardown.get_shutdown_manager()
    assert manager.locked
    teardown.shutdown_kestrix()
    assert steps == []
    said = capsys.readouterr()
    assert (said.out + said.err).count("its teardown waits for ray.shutdown()") == 1
    teardown.unlock_shutdown_manager()
    assert steps == []
    teardown.shutdown_kestrix()
    assert steps == [manager]
    assert teardown.get_shutdown_manager() is None
    assert teardown.ensure_shutdown_manager() is not manager  # a fresh manager after the drop


def test_concurrent_and_nested_requests_tear_down_once(monkeypatch):
    """Many threads and a nested request from inside the teardown: exactly one teardown runs."""
    calls, nested, gate = [], [], threading.Event()

    def slow_teardown(self):
        calls.append(self)
        nested.append(teardown.shutdown_kestrix())  # a component escalating during the teardown
        gate.wait(5_000 * MS)

    monkeypatch.setattr(teardown.ShutdownManager, "_do_shutdown", slow_teardown)
    teardown.ensure_shutdown_manager()
    threads = [threading.Thread(target=teardown.shutdown_kestrix) for _ in range(8)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join(5_000 * MS)
    assert len(calls) == 1 and nested == [None]


def test_failing_teardown_still_drops_the_manager(monkeypatch):
    """An interruption inside the teardown leaves through shutdown_kestrix, and the manager is dropped."""

    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(teardown.ShutdownManager, "_do_shutdown", interrupted)
    teardown.ensure_shutdown_manager()
    with pytest.raises(KeyboardInterrupt):
        teardown.shutdown_kestrix()
    assert teardown.get_shutdown_manager() is None


def test_failing_steps_warn_and_the_rest_runs(monkeypatch, capsys):
    """A node whose shutdown raises and a detach that raises each print a warning; the closing line still comes."""
    detached = []

    class BrokenNode:
        def shutdown(self, **options):
            raise RuntimeError("node went wrong")

    def broken_detach():
        raise RuntimeError("detach went wrong")

    gym_patch = types.ModuleType("kestrix._internal.learner.gym_patch")
    gym_patch.detach_kestrix_gym = broken_detach
    sb3_patch = types.ModuleType("kestrix._internal.learner.sb3_patch")
    sb3_patch.detach_kestrix_sb3 = lambda: detached.append("sb3")
    for module in (gym_patch, sb3_patch):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    # A patch is undone only where its framework is loaded: Stable-Baselines3 is, RLlib is not.
    monkeypatch.setitem(
        sys.modules, "stable_baselines3", sys.modules.get("stable_baselines3") or types.ModuleType("stable_baselines3")
    )
    monkeypatch.delitem(sys.modules, "ray.rllib", raising=False)
    monkeypatch.setattr(VorelNode, "_instance", BrokenNode())

    teardown.ensure_shutdown_manager()
    assert teardown.shutdown_kestrix() is None  # a failing detach never reaches the caller
    out = capsys.readouterr().out
    assert "The node did not shut down cleanly" in out
    assert "Could not undo the kestrix patch of gymnasium; continuing the teardown.\n" in out
    assert out.rstrip().endswith("kestrix has shut down.")
    assert detached == ["sb3"]


def test_after_teardown_hooks_run_in_order_and_a_failing_one_only_warns(monkeypatch, capsys):
    """Hooks given to after_teardown run at the end of every teardown, in order; one that raises is a warning
    line, and the hooks after it and the closing line still come."""
    monkeypatch.setattr(teardown, "_after_teardown", [])
    ran = []

    def broken():
        ran.append("broken")
        raise RuntimeError("hook went wrong")

    teardown.after_teardown(broken)
    teardown.after_teardown(lambda: ran.append("second"))
    with pytest.raises(TypeError):
        teardown.after_teardown("not callable")
    teardown.ensure_shutdown_manager()
    teardown.shutdown_kestrix()
    teardown.ensure_shutdown_manager()
    teardown.shutdown_kestrix()
    assert ran == ["broken", "second"] * 2
    out = capsys.readouterr().out
    assert out.count("hook went wrong") == 2
    assert out.rstrip().endswith("kestrix has shut down.")


def test_teardown_shuts_the_real_node_down(local_server, capsys, monkeypatch):
    """The teardown shuts down the process's node, which leaves the server."""
    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)
    try:
        node = VorelNode.instance(TEST_API_KEY, role="join_trainer")
        teardown.ensure_shutdown_manager()
        teardown.shutdown_kestrix()
        assert VorelNode._instance is None and node.closing
        assert "kestrix has shut down." in capsys.readouterr().out
        peer = local_server.call(local_server.wait_peer(role="join_trainer"))
        assert local_server.call(peer.closed.wait(), timeout=10_000 * MS) is True
    finally:
        if VorelNode._instance is not None:
            VorelNode._instance.shutdown()
