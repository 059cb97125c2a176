"""Shared test settings: the local server fixture, both sides of every native path, and the check that no C++
coroutine frame outlives its test."""

import contextlib
import gc
import importlib
import importlib.util
import os
import time

import pytest
from _pytest.runner import runtestprotocol
from support import LIBRARY_SIDE_SB3_RELEASE, RUNNING_FOLDER_VAR

# The PPO tests train tiny networks: one torch thread each is faster than a pool per process, and
# keeps a training from starving the simulator and server it shares the machine with. Set before
# anything imports torch; child processes inherit it.
os.environ.setdefault("OMP_NUM_THREADS", "1")

# The local coordination server, on a free loopback port, as the `local_server` fixture.
pytest_plugins = ["localserver.pytest_plugin"]

# Each hop of a remote step has a native path and the library's path it stands in for. The tests that
# step remote environments through those hops run on both sides, as `[native]` and `[library]`:
#
#   hop                     native side                    library side                     switched by
#   trainer exchange        direct: the training thread    loop: the gateway loop's own     KESTRIX_DIRECT_EXCHANGE=0, or
#                           drives its lent connection     exchange                         the relay's switch (it lends
#                                                                                           from the relay's reader)
#   relay send and receive  frames written and read here   websockets' send and recv        KESTRIX_WS_FAST_PATH=0, or a
#                                                                                           websockets release but 17.4
#   runner loop             lean: served where the relay   the request loop's coroutine     follows the relay (the lean
#                           reads the request                                               loop needs its reader)
#   SB3 step bookkeeping    buffers and copies made here   DummyVecEnv's _save_obs,         a stable-baselines3 release
#                                                          _obs_from_buf and deepcopy       but 2.9.2
#
# The library side turns both settings off and pretends another Stable-Baselines3 release; the native
# side clears the settings, whatever the shell set. `--hop-paths=native` or `=library` runs one side (the
# library side's run leaves out the tests that run once, below).
BOTH_SIDES_FOLDERS = ("learner", "environment", "transport")
# Tests that run once, on the side the shell's settings give: those of one native path itself, which choose
# their side themselves, and ones that consume what they are parametrised with (a second side would be fed what
# the first one left). A file, or one test function of a file.
ONE_SIDE = {
    "learner/test_sb3_bookkeeping.py",
    "learner/thread/test_gateway_drive.py",
    "environment/test_runner_link.py::test_planner",
    "transport/test_control_link.py::test_promote",
}
NATIVE, LIBRARY = "native", "library"
HERE = os.path.dirname(os.path.abspath(__file__))


def _switches():
    """The environment settings that turn a native path off."""
    from kestrix._internal import relay_link
    from kestrix._internal.learner.thread import gateway_loop

    return (gateway_loop.DIRECT_EXCHANGE_VAR, relay_link.WS_FAST_PATH_VAR)


def pytest_addoption(parser):
    parser.addoption(
        "--hop-paths",
        choices=("both", NATIVE, LIBRARY),
        default="both",
        help="which side of the native paths the remote-stepping tests run on (default: both)",
    )


def _where(path):
    """A test file's path under tests/, with forward slashes, and whether its folder runs on both sides."""
    relative = os.path.relpath(str(path), HERE).replace(os.sep, "/")
    return relative, relative.split("/")[0] in BOTH_SIDES_FOLDERS


def pytest_generate_tests(metafunc):
    path, both_sides = _where(metafunc.definition.path)
    once = path in ONE_SIDE or f"{path}::{metafunc.definition.originalname}" in ONE_SIDE
    if both_sides and not once:
        chosen = metafunc.config.getoption("--hop-paths")
        sides = [NATIVE, LIBRARY] if chosen == "both" else [chosen]
        # Session scope: every test of one side runs before the first of the other, so the settings
        # change once per run.
        metafunc.parametrize("hop_paths", sides, indirect=True, scope="session")


def pytest_collection_modifyitems(config, items):
    """With --hop-paths=library, the both-sides folders' tests that run once (ONE_SIDE) are left to the native run."""
    if config.getoption("--hop-paths") != LIBRARY:
        return
    once = {item for item in items if side_of(item) is None and _where(item.path)[1]}
    if once:
        config.hook.pytest_deselected(items=list(once))
        items[:] = [item for item in items if item not in once]


def side_of(item):
    """The side a collected test runs on; None outside the both-sides folders, and for no test."""
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("hop_paths") if callspec is not None else None


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """The last test of one side ends everything it set up before the other side starts."""
    here, there = side_of(item), side_of(nextitem)
    if here is None or there is None or here == there:
        return None
    # A module's server and simulator process, or its Ray session, started under one side's settings
    # would otherwise serve the other side's first tests: run alone, a module's tests of both sides
    # follow each other, and pytest keeps its module fixtures between them.
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    runtestprotocol(item, nextitem=None)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def _note_where(text):
    """Keeps where this test process is in its file of the folder RUNNING_FOLDER_VAR names, when it names one."""
    folder = os.environ.get(RUNNING_FOLDER_VAR)
    if not folder:
        return
    process = os.environ.get("PYTEST_XDIST_WORKER", "main")
    with contextlib.suppress(OSError), open(os.path.join(folder, process), "w") as f:
        f.write(f"   {process}: {text} {time.strftime('%H:%M:%S')}\n")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _note_where(f"in {item.nodeid} since")


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item, nextitem):
    _note_where(f"between tests (the last {item.nodeid}) since")


@pytest.fixture(scope="session", autouse=True)
def hop_paths(request):
    """The side of the native paths this test runs on: "native", "library", or None where it is not chosen."""
    side = getattr(request, "param", None)
    if side is None:
        yield None
        return
    with pytest.MonkeyPatch.context() as mp:
        for name in _switches():
            if side == LIBRARY:
                mp.setenv(name, "0")  # child processes (simulators, SubprocVecEnv children, Ray) inherit it
            else:
                mp.delenv(name, raising=False)
        if side == LIBRARY and importlib.util.find_spec("stable_baselines3") is not None:
            mp.setattr(importlib.import_module("stable_baselines3"), "__version__", LIBRARY_SIDE_SB3_RELEASE)
        yield side


def pytest_sessionstart(session):
    """The suite needs the package's test-only modules (built with KESTRIX_BUILD_TESTS, as `./dev build` does):
    without them the run fails at once instead of skipping every test."""
    try:
        importlib.import_module("kestrix._probe")
    except ImportError as e:
        raise pytest.UsageError(
            f"kestrix was installed without its test modules ({e}): build it with `./dev build`"
        ) from e


@pytest.fixture(autouse=True)
def no_frames_left():
    """Every C++ coroutine frame a test starts has finished or been freed when the test ends."""
    probe = importlib.import_module("kestrix._probe")
    before = probe.live_frames()
    yield
    # A full collection costs tens of milliseconds with torch and Ray loaded: only when needed.
    if probe.live_frames() > before:
        gc.collect()
    assert probe.live_frames() <= before


@pytest.fixture
def make_node(local_server, monkeypatch):
    """make_node(role, **options): this process's node on the local server. Every node made is shut down, and the
    node singleton forgotten, after the test; ``make_node.made`` lists them."""
    from kestrix._internal.node_core import VorelNode
    from localserver.pytest_plugin import TEST_API_KEY

    monkeypatch.setattr(VorelNode, "default_ws_url", local_server.url)

    def make(role="join_trainer", **options):
        node = VorelNode.instance(TEST_API_KEY, role=role, **options)
        make.made.append(node)
        return node

    make.made = []
    yield make
    for node in make.made:
        node.shutdown()
    VorelNode._instance = None
