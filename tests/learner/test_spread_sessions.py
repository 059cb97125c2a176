"""A session's env runners spread over simulator processes: every construction that takes several runners steps as
locally with each simulator serving its share, frees them on every simulator at its end, is refused for a shortage
counted over all simulators, and fails within its bound when one of its simulators is killed while the others serve
on. A simulator held by one environment's call gets no new session while another has room, and is named when none
has; a make racing a simulator's rejoin after a server restart is served. Live: this process as the trainer,
simulator children, the local server."""

import contextlib
import os
import threading
import time
import warnings

import gymnasium as gym
import numpy as np
import pytest
from fault_site import site  # noqa: F401
from paths import open_path, over_paths, rollout
from remote_kit import simulator_process, trainer
from spread_envs import HOLD_SEED
from support import MS, eventually

from kestrix._internal import codec
from kestrix._internal.error_model import VorelException
from localserver import constants as C
from localserver.background import ServerThread
from localserver.faults import FOREVER
from localserver.pytest_plugin import TEST_API_KEY
from localserver.server import LocalServer

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR_ENV = {"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "spread_envs"}
SEED = 7


def simulators(server):
    """The open simulator control connections, in the order they joined."""
    return [p for p in list(server.peers) if C.KIND_JOIN_SIMULATOR in p.promotions and not p.closed.is_set()]


@contextlib.contextmanager
def another_simulator(server, runner_limit):
    """One more simulator process; its id once it has joined. Killed on leaving."""
    before = {str(p.identity) for p in simulators(server)}
    with simulator_process(server, runner_limit=runner_limit, env=SIMULATOR_ENV) as proc:
        joined = eventually(lambda: [str(p.identity) for p in simulators(server) if str(p.identity) not in before])
        yield proc, joined[0]


@pytest.fixture(scope="module")
def server():
    """A local server with three simulator processes of one env runner each."""
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.release_grace = 200 * MS
        server.settings.runner_grace = 500 * MS
        server.settings.session_lines = True
        with contextlib.ExitStack() as stack:
            for _ in range(3):
                stack.enter_context(another_simulator(server, 1))
            yield server


def sessions(server):
    return list(server.pairing.sessions.live.values())


def serving(server, session):
    """Per simulator id, the slots of the session whose runner (on that simulator) has answered a request."""
    out = {}
    for slot in range(session.num_runners):
        link = server.pairing.links.get((session.session_id, slot))
        peer = link.peer if link is not None else None
        if peer is not None and len(peer.messages):
            out.setdefault(server.registry.runners[peer.identity].simulator_id, []).append(slot)
    return out


def all_free(server):
    """No session is live and every simulator reports no env runner in use."""
    return not sessions(server) and all(p.variables.get(C.ACTIVE_RUNNERS_KEY, 0) == 0 for p in simulators(server))


def actions(n, steps=6):
    return [[(s + i) % 2 for i in range(n)] for s in range(steps)]


@over_paths(["SubprocVecEnv", "AsyncVectorEnv factories", "DummyVecEnv"])
@pytest.mark.parametrize("n", [2, 3], ids=["two-simulators", "three-simulators"])
def test_a_session_over_several_simulators_steps_as_locally(server, path, n):
    """n environments on n simulators of one runner: the same values as locally, every simulator serving its one
    runner (a DummyVecEnv's gym.make session has init_kestrix's num_env_runners), all freed when the envs close."""
    local = open_path(path, "CartPole-v1", n)
    try:
        expected = rollout(local, SEED, actions(n))
    finally:
        local.close()
    with trainer(server, num_env_runners=n):
        remote = open_path(path, "CartPole-v1", n)
        try:
            got = rollout(remote, SEED, actions(n))
            (session,) = [s for s in sessions(server) if s.num_runners == n]
            placed, served = dict(session.placed), serving(server, session)
        finally:
            remote.close()
    assert got == expected
    assert len(placed) == n and set(placed.values()) == {1}
    assert set(served) == set(placed) and set(placed) <= {str(p.identity) for p in simulators(server)}
    eventually(lambda: all_free(server))


def test_a_shortage_is_counted_over_every_simulator(server):
    """Four runners asked of three simulators of one: refused with the free runners of all three counted and each
    named; three are then served."""
    with trainer(server, num_env_runners=1):
        with pytest.raises(VorelException) as refused:
            open_path("SubprocVecEnv", "CartPole-v1", 4)
        text = refused.value.full_message
        assert "4 env runners asked, 3 free on 3 simulators: " in text, text
        for peer in simulators(server):
            assert f"simulator {peer.identity} offers 1, 0 held by open sessions" in text
        remote = open_path("SubprocVecEnv", "CartPole-v1", 3)
        try:
            assert len(rollout(remote, SEED, actions(3, 2))) == 3
        finally:
            remote.close()
    eventually(lambda: all_free(server))


def test_a_simulator_killed_mid_session_fails_its_session_while_the_others_serve(server):
    """A SubprocVecEnv over three simulators loses one: its next step fails within a bound, while a gym.make on another
    simulator keeps stepping; a new SubprocVecEnv on the simulators left steps as locally."""
    from gymnasium.envs.classic_control import CartPoleEnv

    expected = local_rollout("SubprocVecEnv", 2, 3)
    with trainer(server, num_env_runners=1):
        single, twin = gym.make("CartPole-v1"), CartPoleEnv()
        try:
            np.testing.assert_array_equal(single.reset(seed=SEED)[0], twin.reset(seed=SEED)[0])
            with another_simulator(server, 1) as (child, killed):
                vec = open_path("SubprocVecEnv", "CartPole-v1", 3)
                try:
                    vec.reset(seed=SEED)
                    (session,) = [s for s in sessions(server) if s.num_runners == 3]
                    assert killed in session.placed and len(session.placed) == 3
                    child.kill()
                    child.wait(30_000 * MS)
                    started = time.monotonic()
                    with pytest.raises(VorelException):
                        vec.step([0, 1, 0])
                    failed_after = time.monotonic() - started
                finally:
                    with contextlib.suppress(VorelException), warnings.catch_warnings():
                        warnings.simplefilter("ignore", UserWarning)
                        vec.close()
            for action in (0, 1, 1):
                np.testing.assert_array_equal(single.step(action)[0], twin.step(action)[0])
        finally:
            single.close()
        again = open_path("SubprocVecEnv", "CartPole-v1", 2)
        try:
            got = rollout(again, SEED, actions(2, 3))
        finally:
            again.close()
    # Bounded by the server's grace for a runner that went (500 ms here), far below the request's time limit.
    assert failed_after < 20.0
    assert got == expected
    eventually(lambda: all_free(server))


@pytest.mark.parametrize("first", ["step", "make"], ids=["stepped-first", "made-first"])
def test_a_spread_session_that_loses_a_simulator_frees_the_other_and_the_next_make_is_served(server, first):
    """init_kestrix's num_env_runners=2 over two one-runner simulators, one killed: the session fails as a whole on
    the server within its grace, the surviving simulator's runner is freed, and with the killed simulator started
    again a new gym.make opens a new session over the two and steps as locally (the old session, were it kept, would
    hold the survivor and leave one runner free for a request of two)."""
    from gymnasium.envs.classic_control import CartPoleEnv

    with trainer(server, num_env_runners=2):
        # Two of the three simulators taken, so that the make's session goes to the third and the one to kill.
        full = open_path("SubprocVecEnv", "CartPole-v1", 2)
        old = again = None
        try:
            with another_simulator(server, 1) as (child, killed):
                old = gym.make("CartPole-v1")
                old.reset(seed=SEED)
                (session,) = [s for s in sessions(server) if s.num_runners == 2 and killed in s.placed]
                (survivor,) = [sid for sid in session.placed if sid != killed]
                child.kill()
                child.wait(30_000 * MS)
            eventually(lambda: session.session_id not in server.pairing.sessions.live)
            eventually(lambda: all_free_on(server, survivor))
            with another_simulator(server, 1) as (_, restarted):
                if first == "step":
                    with pytest.raises(VorelException):
                        old.step(0)
                again, twin = gym.make("CartPole-v1"), CartPoleEnv()
                np.testing.assert_array_equal(again.reset(seed=SEED)[0], twin.reset(seed=SEED)[0])
                for action in (1, 0, 1):
                    np.testing.assert_array_equal(again.step(action)[0], twin.step(action)[0])
                (fresh,) = [s for s in sessions(server) if s.num_runners == 2 and restarted in s.placed]
                assert set(fresh.placed) == {survivor, restarted}
                again.close()
                again = None
        finally:
            for env in (again, old, full):
                if env is not None:
                    with contextlib.suppress(VorelException), warnings.catch_warnings():
                        warnings.simplefilter("ignore", UserWarning)
                        env.close()
    eventually(lambda: all_free(server))


def all_free_on(server, simulator_id):
    """The simulator reports no env runner in use, and no live session holds one of it."""
    peer = next(p for p in simulators(server) if str(p.identity) == simulator_id)
    held = server.pairing.sessions.runners_on(simulator_id)
    return not held and peer.variables.get(C.ACTIVE_RUNNERS_KEY, 0) == 0


@pytest.mark.parametrize("stepped", [False, True], ids=["made-first", "stepped-first"])
def test_a_gym_session_that_loses_a_simulator_is_given_up_whole(stepped, capfd):
    """init_kestrix's num_env_runners=2 over two of three one-runner simulators, and one of the two killed: the
    trainer gives its gym session up as a whole (the runner on the simulator left is freed with it), and the next
    makes, whether the old environments were stepped first or not, are served on a new session over the two
    simulators left and step as locally; none is made locally, none is refused for want of runners."""
    from gymnasium.envs.classic_control import CartPoleEnv

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server, contextlib.ExitStack() as stack:
        server.settings.release_grace = 200 * MS
        server.settings.runner_grace = 500 * MS
        children = {sid: proc for proc, sid in (stack.enter_context(another_simulator(server, 1)) for _ in range(3))}
        with trainer(server, num_env_runners=2, sb3=False):
            old = [gym.make("CartPole-v1") for _ in range(2)]
            again = []
            try:
                for env in old:
                    env.reset(seed=SEED)
                (session,) = sessions(server)
                lost, kept = list(session.placed)
                children[lost].kill()
                children[lost].wait(30_000 * MS)
                # The server fails the whole session on its own, before the trainer touches it.
                eventually(lambda: session.session_id not in server.pairing.sessions.live)
                if stepped:
                    for env in old:
                        with contextlib.suppress(VorelException):
                            env.step(0)
                capfd.readouterr()
                again = [gym.make("CartPole-v1") for _ in range(2)]
                twins = [CartPoleEnv() for _ in again]
                for env, twin in zip(again, twins):
                    assert not isinstance(env.unwrapped, CartPoleEnv)
                    np.testing.assert_array_equal(env.reset(seed=SEED)[0], twin.reset(seed=SEED)[0])
                    for action in (0, 1, 1):
                        np.testing.assert_array_equal(env.step(action)[0], twin.step(action)[0])
                (new,) = sessions(server)
                assert new.session_id != session.session_id
                assert set(new.placed) == set(children) - {lost} and kept in new.placed
            finally:
                for env in old + again:
                    with contextlib.suppress(VorelException):
                        env.close()
            said = capfd.readouterr()
            assert "made locally instead" not in said.out + said.err, said
        eventually(lambda: all_free(server))


def local_rollout(path, n, steps):
    local = open_path(path, "CartPole-v1", n)
    try:
        return rollout(local, SEED, actions(n, steps))
    finally:
        local.close()


def test_a_simulator_held_by_an_environment_gets_no_new_session(server, tmp_path, monkeypatch):
    """One environment's reset holds a simulator of eight runners (its loop runs the call): a new session is told
    within the invitation's bound that the simulator has not answered, while the other simulators are full; once
    they have room, a new session goes to them at once and steps as locally. Released, the held simulator serves its
    other session again, and the trainer makes and steps as before."""
    from gymnasium.envs.classic_control import CartPoleEnv

    release = tmp_path / "release"
    expected = local_rollout("AsyncVectorEnv factories", 1, 3)
    with trainer(server, num_env_runners=1):
        gym.register("KxSpreadHold-v0", entry_point="spread_envs:HoldingCartPole", disable_env_checker=True)
        full = open_path("SubprocVecEnv", "CartPole-v1", 3)  # every one-runner simulator taken
        held = beside = None
        try:
            with another_simulator(server, 8) as (_, holding):
                held = gym.make("KxSpreadHold-v0", release=str(release))
                beside = open_path("AsyncVectorEnv factories", "CartPole-v1", 1)  # on the same simulator
                assert {next(iter(s.placed)) for s in sessions(server) if s.num_runners == 1} == {holding}
                beside.reset(seed=SEED)
                with monkeypatch.context() as short:
                    short.setattr(codec.Timeouts, "request_timeout", 1000 * MS)
                    with pytest.raises(VorelException):
                        held.reset(seed=HOLD_SEED)
                started = time.monotonic()
                with pytest.raises(VorelException) as refused:
                    open_path("AsyncVectorEnv factories", "CartPole-v1", 1)
                took = time.monotonic() - started
                text = refused.value.full_message
                # The cause leads: not the connection check, not the remedy for a shortage.
                assert text.startswith(
                    f"no simulator could take 1 env runner: simulator {holding} has not answered for "
                )
                assert "ask for fewer" not in text and "Check the connection" not in text
                assert "one of its environments' calls may be holding it" in text
                assert took < 20.0  # the invitation's bound (5 s), well before the trainer's own 30 s
                full.close()
                full = None
                started = time.monotonic()
                moved = open_path("AsyncVectorEnv factories", "CartPole-v1", 1)
                try:
                    assert time.monotonic() - started < 20.0
                    (session,) = [s for s in sessions(server) if s.num_runners == 1 and holding not in s.placed]
                    assert rollout(moved, SEED, actions(1, 3)) == expected
                finally:
                    moved.close()
                release.touch()
                assert rollout(beside, SEED, actions(1, 3)) == expected  # served again once the call returned
                with contextlib.suppress(VorelException):
                    held.close()
                held = None
                single, twin = gym.make("CartPole-v1"), CartPoleEnv()
                try:
                    np.testing.assert_array_equal(single.reset(seed=SEED)[0], twin.reset(seed=SEED)[0])
                    np.testing.assert_array_equal(single.step(1)[0], twin.step(1)[0])
                finally:
                    single.close()
        finally:
            release.touch()
            for env in (held, beside, full):
                if env is not None:
                    with contextlib.suppress(VorelException):
                        env.close()
            gym.registry.pop("KxSpreadHold-v0", None)
    eventually(lambda: all_free(server))


def test_a_make_racing_the_simulators_rejoin_after_a_restart_is_served(site):
    """Right after a server restart the trainer's make reaches the new server before its simulator has rejoined (its
    dials are refused until the request is in): the request waits for the simulator, and is served, not told to
    start one."""
    from gymnasium.envs.classic_control import CartPoleEnv

    with trainer(site, num_env_runners=1, sb3=False):
        env = gym.make("CartPole-v1")
        env.reset(seed=SEED)
        old = site.server

        def refuse_the_simulator(server):
            server.faults.roles, server.faults.refuse_upgrades = {C.ROLE_SIMULATOR}, FOREVER

        # Armed before the proxy sends anything to the new server: a simulator redialling in between was admitted.
        site.start_server(prepare=refuse_the_simulator)
        new = site.server

        def let_the_simulator_in():
            # Once the trainer's request is in, the simulator's next dial is admitted.
            with contextlib.suppress(Exception):
                new.call(new.wait_frame(C.KIND_OPEN_SESSION, timeout=60_000 * MS))
            new.faults.refuse_upgrades = 0

        opener = threading.Thread(target=let_the_simulator_in, daemon=True)
        opener.start()
        try:
            with contextlib.suppress(VorelException):
                env.step(0)  # the old session is gone with the old server
            with contextlib.suppress(VorelException):
                env.close()
            assert not site.simulator_serving()
            again, twin = gym.make("CartPole-v1"), CartPoleEnv()
            try:
                np.testing.assert_array_equal(again.reset(seed=SEED)[0], twin.reset(seed=SEED)[0])
                np.testing.assert_array_equal(again.step(1)[0], twin.step(1)[0])
            finally:
                again.close()
        finally:
            new.faults.refuse_upgrades = 0
            opener.join(70_000 * MS)
        assert old is not new and site.simulator_serving()
