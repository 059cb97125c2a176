"""After a fault that ended an environment or its session (the server out of reach past the reconnection budget, the
server restarted, the simulator killed), the trainer works again: a new environment on the same row of the paths table
(RLlib's env runner environment included) is made remotely, on a new session, and steps as a local one does."""

import contextlib
import re
import time
import warnings

import numpy as np
import pytest
from fault_site import FAULT_PATHS, RLLIB, SEED, Site, assert_same, local_twin, open_remote, site  # noqa: F401
from paths import open_path
from remote_kit import trainer
from support import MS, error_texts, eventually

from kestrix._internal import codec, transport
from kestrix._internal.error_model import VorelException


@pytest.fixture(autouse=True)
def quick_checks(monkeypatch):
    """As in the fault table: only the check of a late reply finds a dead connection, scaled down."""
    monkeypatch.setattr(codec.Timeouts, "request_timeout", None)
    monkeypatch.setattr(transport, "REPLY_CHECK_INTERVAL", 200 * MS)
    monkeypatch.setattr(transport, "REPLY_CHECK_TIMEOUT", 1000 * MS)


def _out_of_reach(site):
    # Until the step has failed, not for a fixed time: a refusal of fixed length outlasts the reconnection budget
    # only on a machine quick enough, and on a loaded one the step healed instead of failing.
    site.out_of_reach()
    return site.back_in_reach


def _restart(site):
    site.start_server()  # the same address; the connections of the old one are dropped


def _simulator_killed(site):
    site.stop_simulator()


def _fail_and_close(remote, heal):
    """The step that meets the fault fails, naming a remedy that works (never "restart training": the next make is
    served); the fault ends (``heal``, when it lasts until then); the environment, lost, is closed as a user's code
    would."""
    try:
        with pytest.raises(VorelException) as caught, warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # AsyncVectorEnv: its worker failed
            remote.step([1, 1])
        assert "Restart training" not in error_texts(caught.value), error_texts(caught.value)
    finally:
        if heal is not None:
            heal()
    with contextlib.suppress(VorelException), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        remote.close()


@pytest.mark.parametrize("path", FAULT_PATHS)
@pytest.mark.parametrize(
    "fault",
    [_out_of_reach, _restart, _simulator_killed],
    ids=["server-out-of-reach", "server-restart", "simulator-killed"],
)
def test_after_a_fault_a_new_environment_is_served_remotely(site, fault, path):
    """The fault ends the environment (its step fails); a new one on the same row is then made on a new session of
    the server now running, once a simulator serves it again, and steps as a local one does."""
    with trainer(site, num_env_runners=1) as config:
        remote = open_remote(path, config)
        try:
            remote.reset(seed=SEED)
            remote.step([0, 1])
            _fail_and_close(remote, fault(site))
        except BaseException:
            with contextlib.suppress(Exception):
                remote.close()
            raise
        if fault is _simulator_killed:
            site.start_simulator()
        eventually(site.simulator_serving, timeout=60_000 * MS)
        before = site.sessions()
        local = local_twin(path)
        again = open_remote(path, config)
        try:
            for got, want in zip(again.reset(seed=SEED), local.reset(seed=SEED)):
                np.testing.assert_array_equal(got, want)
            assert_same(again.step([0, 1]), local.step([0, 1]))
            assert site.sessions() - before  # made remotely: on a session opened after the fault
        finally:
            again.close()
            local.close()


# The rows whose makes share the trainer's gym session with the environment the fault ended (an AsyncVectorEnv or a
# SubprocVecEnv opens a session of its own for every construction).
SESSION_PATHS = [
    "gym.make",
    "gym.make(EnvSpec)",
    "EnvSpec.make",
    "registration.make",
    "make_vec",
    "make_vec sync",
    "SyncVectorEnv factories",
    "DummyVecEnv",
    "DummyVecEnv(EnvSpec.make)",
]


# What the make's line names as the end of the session, per fault: the restarted server's missing session, or the
# server's notice of the killed simulator (its session's share lost, or its env runner not connected).
SESSION_ENDED_BY = {
    _restart: "the coordination server has no session for this worker any more",
    _simulator_killed: "session session-",
}


@pytest.mark.parametrize("path", SESSION_PATHS)
@pytest.mark.parametrize("fault", [_restart, _simulator_killed], ids=["server-restart", "simulator-killed"])
def test_a_make_after_a_fault_heals_before_the_old_environment_is_touched(site, fault, path, capfd):
    """The fault ends the session, and nothing meets it before the next make (the old environment is not stepped):
    that make finds the session dead as a step would, opens a new one and is served there, stepping as locally; it is
    never made locally behind the caller's back, and nor is any make after it."""
    local, later_local = open_path(path, "CartPole-v1", 2), open_path(path, "CartPole-v1", 2)
    try:
        with trainer(site, num_env_runners=1) as config:
            old = open_remote(path, config)
            try:
                old.reset(seed=SEED)
                old.step([0, 1])
                fault(site)
                if fault is _simulator_killed:
                    site.start_simulator()
                eventually(site.simulator_serving, timeout=60_000 * MS)
                before = site.sessions()
                capfd.readouterr()
                again = open_remote(path, config)
                later = None
                try:
                    for got, want in zip(again.reset(seed=SEED), local.reset(seed=SEED)):
                        np.testing.assert_array_equal(got, want)
                    assert_same(again.step([0, 1]), local.step([0, 1]))
                    opened = site.sessions() - before
                    assert opened  # made remotely: on a session opened after the fault
                    later = open_remote(path, config)  # and the one after it, on that same session
                    for got, want in zip(later.reset(seed=SEED), later_local.reset(seed=SEED)):
                        np.testing.assert_array_equal(got, want)
                    assert_same(later.step([1, 0]), later_local.step([1, 0]))
                    assert site.sessions() - before == opened
                finally:
                    for env in (again, later):
                        if env is not None:
                            with contextlib.suppress(VorelException):
                                env.close()
                said = capfd.readouterr()
                assert "made locally instead" not in said.out + said.err, said
                assert said.out.count("kestrix: the gym session can serve no more makes (") == 1, said
                # It names what ended the session, in the server's own words; never an empty cause.
                cause = re.search(r"can serve no more makes \((.*)\); a new session is asked for", said.out)
                assert cause and SESSION_ENDED_BY[fault] in cause.group(1), said
                # What the make met is no failure of the user's (it was served): no line sends them to check the
                # environment id or to restart training.
                assert "Check the environment id" not in said.out + said.err, said
                assert "Restart training" not in said.out + said.err, said
            finally:
                with contextlib.suppress(VorelException):
                    old.close()
    finally:
        local.close()
        later_local.close()


@pytest.mark.parametrize("path", ["gym.make", "make_vec", "DummyVecEnv"])
def test_a_make_while_the_server_stays_out_of_reach_is_made_here_naming_why_then_served_again(site, path, capfd):
    """A make while the server stays out of reach past the reconnection budget (the old environment not touched) is
    made locally, with one line that names the cause; once the server is back, the next make is served remotely."""
    local = open_path(path, "CartPole-v1", 1)
    try:
        with trainer(site, num_env_runners=1) as config:
            old = open_remote(path, config, 1)
            try:
                old.reset(seed=SEED)
                site.out_of_reach()
                try:
                    capfd.readouterr()
                    here = open_remote(path, config, 1)
                finally:
                    site.back_in_reach()
                here.close()
                said = capfd.readouterr()
                fallback = [line for line in said.out.splitlines() if "made locally instead" in line]
                assert len(fallback) == 1, said
                # The cause: the new session, asked for once the make had found the old one's connection gone, could
                # not reach the server either.
                assert fallback[0].startswith("kestrix: could not make "), fallback
                cause = "'CartPole-v1' remotely: The session request could not be sent to the coordination server; "
                assert fallback[0].endswith(cause + "it is made locally instead."), fallback
                eventually(site.simulator_serving, timeout=60_000 * MS)
                before = site.sessions()
                again = open_remote(path, config, 1)
                try:
                    for got, want in zip(again.reset(seed=SEED), local.reset(seed=SEED)):
                        np.testing.assert_array_equal(got, want)
                    assert_same(again.step([1]), local.step([1]))
                    assert site.sessions() - before
                finally:
                    again.close()
            finally:
                with contextlib.suppress(VorelException):
                    old.close()
    finally:
        local.close()


def test_after_a_reset_past_its_time_limit_the_next_make_is_served_remotely(site, monkeypatch):
    """A reset whose replies never come fails on its time limit; a gym.make of the same script is then made remotely
    on the same session (the time-out ended the reset alone), not locally."""
    import gymnasium as gym

    from localserver import constants as C
    from localserver.faults import FOREVER, RUNNER_REPLY

    monkeypatch.setattr(codec.Timeouts, "request_timeout", 500 * MS)
    with trainer(site, num_env_runners=1, sb3=False):
        env = gym.make("CartPole-v1")
        site.server.faults.roles = {C.ROLE_WORKER_RELAY}
        site.server.faults.omit[RUNNER_REPLY] = FOREVER
        try:
            with pytest.raises(VorelException):
                env.reset(seed=SEED)
        finally:
            site.server.faults.omit.clear()
            site.server.faults.roles = None
            with contextlib.suppress(VorelException):
                env.close()
        before = site.sessions()
        from gymnasium.envs.classic_control import CartPoleEnv

        again, local = gym.make("CartPole-v1"), CartPoleEnv()
        try:
            assert not isinstance(again.unwrapped, CartPoleEnv)
            np.testing.assert_array_equal(again.reset(seed=SEED)[0], local.reset(seed=SEED)[0])
            np.testing.assert_array_equal(again.step(1)[0], local.step(1)[0])
            assert site.sessions() == before
        finally:
            again.close()


def test_after_a_restart_the_session_line_counts_only_what_is_held_now(site, capfd):
    """The restarted server knows none of the old trainer's sessions: the line of the first session opened after it
    counts that session's env runners alone, not the old ones' as well."""
    import gymnasium as gym

    with trainer(site, num_env_runners=1, sb3=False):
        env = gym.make("CartPole-v1")
        env.reset(seed=SEED)
        _restart(site)
        with pytest.raises(VorelException):
            env.step(0)
        with contextlib.suppress(VorelException):
            env.close()
        eventually(site.simulator_serving, timeout=60_000 * MS)
        capfd.readouterr()
        again = gym.make("CartPole-v1")
        try:
            again.reset(seed=SEED)
        finally:
            again.close()
        opened = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Training session ")]
        assert opened and opened[-1].endswith("env runners in use 1, workers in use 1"), opened


@pytest.mark.parametrize("runner_limit, restarts", [(1, 1), (8, 3)], ids=["1 runner", "8 runners, 3 restarts"])
def test_a_restart_with_every_runner_in_use_leaves_no_runner_held(runner_limit, restarts):
    """The restarted server knows none of the simulator's sessions: the simulator ends the runner of the open one
    (its relay, reopened on the new server, names a session nobody holds) and reports what it holds truthfully, so
    the next make is served; across restarts no runner stays counted, and once the trainer has gone the simulator
    holds none."""
    import gymnasium as gym
    from gymnasium.envs.classic_control import CartPoleEnv

    site = Site()
    try:
        site.start_server()
        site.start_simulator(runner_limit=runner_limit)
        with trainer(site, num_env_runners=1, sb3=False):
            env = gym.make("CartPole-v1")
            try:
                env.reset(seed=SEED)
                for _ in range(restarts):
                    _restart(site)
                    with pytest.raises(VorelException):
                        env.step(0)
                    with contextlib.suppress(VorelException):
                        env.close()
                    eventually(site.simulator_serving, timeout=60_000 * MS)
                    # The runner of the session the old server held is ended once its relay is back.
                    eventually(lambda: site.simulator_reports(0), timeout=60_000 * MS)
                    before = site.sessions()
                    env, local = gym.make("CartPole-v1"), CartPoleEnv()
                    assert not isinstance(env.unwrapped, CartPoleEnv)
                    np.testing.assert_array_equal(env.reset(seed=SEED)[0], local.reset(seed=SEED)[0])
                    np.testing.assert_array_equal(env.step(1)[0], local.step(1)[0])
                    assert site.sessions() - before
                    assert site.simulator_reports(1)
            finally:
                with contextlib.suppress(VorelException):
                    env.close()
        # The trainer gone, its session ends: the simulator holds nothing, the runners of the sessions the restarts
        # took included.
        eventually(lambda: site.simulator_reports(0), timeout=60_000 * MS)
    finally:
        site.close()


# --- a simulator held past a call's time limit -----------------------------------------------------------------------

# Every family of the paths table (gymnasium's SyncVectorEnv of gym.make factories and a SubprocVecEnv of the caller's
# own factories too: each reaches its env runners another way), and RLlib's env runner environment.
HELD_PATHS = FAULT_PATHS[:2] + ["SyncVectorEnv factories"] + FAULT_PATHS[2:5] + ["SubprocVecEnv factories", RLLIB]
# gymnasium's AsyncVectorEnv ends a sub-environment's worker process on any error of its call, locally too: after the
# time-out it serves nothing more, and only the trainer's other environments are left to step on.
ENDS_ON_ANY_ERROR = {"AsyncVectorEnv factories"}
# The time limit of one reply in these tests (Timeouts.request_timeout): a call is sent once more after it, so a reset
# or step may take about twice it.
LIMIT = 1500 * MS
# How a time-out names itself: the request, its limit and its sends, on every path.
TIMED_OUT = "sent 2 times"
# How long the simulator is held for a step that must fail: past twice the limit and the closing handshake of the
# connection the first send went out on (up to 10 s: a server that serves a connection's frames in order reads its
# close only once the held runner's reply is in), so that the step fails while the simulator is still held.
HELD_PAST_THE_BOUND = 2 * LIMIT + 20_000 * MS


def assert_timed_out(error):
    """The failure is a time-out and says so on every path as gym.make's does: its title, the env runner whose reply
    did not come, the limit each send of the request had and the sends, and in its hint the setting that raises the
    limit."""
    # Issue 67: a SubprocVecEnv's, an AsyncVectorEnv's and RLlib's time-out named neither the env runner nor the limit
    # ("The env runner did not answer the worker request."), and RLlib's called the env runner lost.
    texts = error_texts(error)
    assert error.title == "Worker relay timed out", texts
    assert "env runner" in texts and f"within {LIMIT} s, {TIMED_OUT}" in texts, texts
    assert "Timeouts.request_timeout" in error.hint, error.hint


def _step_quietly(env, actions):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # AsyncVectorEnv: its worker failed
        return env.step(actions)


def step_held_past_the_bound(site, env, actions):
    """The time-out of a step whose simulator is held past the bound."""
    with site.held(HELD_PAST_THE_BOUND):
        with pytest.raises(VorelException) as caught:
            _step_quietly(env, actions)
    return caught.value


@pytest.mark.parametrize("path", HELD_PATHS)
def test_a_slow_step_is_served_up_to_its_bound_and_cut_there_on_every_path(site, monkeypatch, path):
    """A step that outlasts the time limit of a reply (the simulator held for 1.5 times it) is served on every path,
    as through gym.make, with the data a local step returns; one held well past twice the limit fails at that bound on
    every path, as a time-out. Each path follows the trainer's Timeouts.request_timeout, the processes it starts (a
    SubprocVecEnv's and an AsyncVectorEnv's children) included."""
    # Issue 62: fixed limits of 30 s (DummyVecEnv) and 35 s (SubprocVecEnv, AsyncVectorEnv) cut steps that gym.make
    # served, and the children of a SubprocVecEnv kept their own default limit whatever the trainer set.
    monkeypatch.setattr(codec.Timeouts, "request_timeout", LIMIT)
    local = local_twin(path)
    with trainer(site, num_env_runners=1) as config:
        remote = open_remote(path, config)
        try:
            for got, want in zip(remote.reset(seed=SEED), local.reset(seed=SEED)):
                np.testing.assert_array_equal(got, want)
            with site.held(1.5 * LIMIT):
                assert_same(remote.step([0, 1]), local.step([0, 1]))
            started = time.monotonic()
            caught = step_held_past_the_bound(site, remote, [1, 1])
            waited = time.monotonic() - started
            assert 2 * LIMIT * 0.95 <= waited < HELD_PAST_THE_BOUND, waited
            assert_timed_out(caught)
        finally:
            with contextlib.suppress(VorelException), warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                remote.close()
            local.close()


@pytest.mark.parametrize("path", HELD_PATHS)
def test_a_make_and_a_step_past_the_servers_own_window_are_served_within_a_raised_bound(site, monkeypatch, path):
    """The trainer's Timeouts.request_timeout raised above the server's own reply window: a make and a step held longer
    than that window and within the raised limit are served on every path, with the data a local one returns. The
    request's one bound is the trainer's, end to end."""
    # Issue 67: the server's fixed reply_timeout (60 s) cut every call of a raised limit at 60 s, and the trainer then
    # counted its env runner as lost.
    monkeypatch.setattr(codec.Timeouts, "request_timeout", LIMIT)
    window = LIMIT / 4
    site.server.settings.reply_timeout = window
    local = local_twin(path)
    with trainer(site, num_env_runners=1) as config:
        with site.held(2.5 * window):
            remote = open_remote(path, config)
        try:
            for got, want in zip(remote.reset(seed=SEED), local.reset(seed=SEED)):
                np.testing.assert_array_equal(got, want)
            routed = sum(site.server.pairing.steps.values())
            with site.held(2.5 * window):
                assert_same(remote.step([0, 1]), local.step([0, 1]))
            assert_same(remote.step([1, 1]), local.step([1, 1]))
            assert sum(site.server.pairing.steps.values()) > routed  # stepped remotely, not made here instead
        finally:
            with contextlib.suppress(VorelException), warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                remote.close()
            local.close()


@pytest.mark.parametrize("path", HELD_PATHS)
def test_a_step_past_its_bound_ends_only_itself(site, monkeypatch, capfd, path):
    """The simulator stopped past a step's bound, then resumed: the step fails on its bound as a time-out, and ends
    nothing else. Another environment of the trainer, made the same way (on the same gym session where the path shares
    one), steps on as a local one does; the one that timed out refuses to step, saying that its state is unknown until
    a reset, and once reset it steps as a local one does."""
    # Issue 62: the failed exchange ended the gateway loop: every environment of the gym session then answered
    # "Restart training" for good, reset included, and a DummyVecEnv "the gateway of this environment is shut down".
    # Issue 67: the server's notice of a step given up (its window of a reply ending just after the trainer's limit)
    # answered the next request of the connection, and the other environment, the reset or a SubprocVecEnv's runners
    # were reported lost. A short grace brings that notice in while the next requests wait.
    monkeypatch.setattr(codec.Timeouts, "request_timeout", LIMIT)
    site.server.settings.reply_grace = LIMIT / 3
    local, other_local = local_twin(path), local_twin(path)
    with trainer(site, num_env_runners=1) as config:
        timed, other = open_remote(path, config), None
        try:
            other = open_remote(path, config)
            for env, twin in ((timed, local), (other, other_local)):
                for got, want in zip(env.reset(seed=SEED), twin.reset(seed=SEED)):
                    np.testing.assert_array_equal(got, want)
            assert_timed_out(step_held_past_the_bound(site, timed, [1, 1]))
            assert_same(other.step([0, 1]), other_local.step([0, 1]))
            if path not in ENDS_ON_ANY_ERROR:
                with pytest.raises(VorelException) as refused:
                    timed.step([0, 0])
                assert "takes no step before a reset" in error_texts(refused.value), error_texts(refused.value)
                assert "Check the actions" not in refused.value.hint, refused.value.hint
                for got, want in zip(timed.reset(seed=SEED), local.reset(seed=SEED)):
                    np.testing.assert_array_equal(got, want)
                assert_same(timed.step([0, 1]), local.step([0, 1]))
            assert_same(other.step([1, 0]), other_local.step([1, 0]))
        finally:
            for env in (timed, other):
                if env is not None:
                    with contextlib.suppress(VorelException), warnings.catch_warnings():
                        warnings.simplefilter("ignore", UserWarning)
                        env.close()
            local.close()
            other_local.close()
    said = capfd.readouterr()
    assert "Restart training" not in said.out + said.err, said
    assert "gateway of this environment is shut down" not in said.out + said.err, said


@pytest.mark.parametrize("path", ["gym.make", "DummyVecEnv"])
def test_after_a_restart_every_environment_of_the_session_says_to_make_it_again(site, path, capfd):
    """The server restarted without the session: the environment that meets it and every other environment of the
    session say so, and that the remedy is to make the environment again (which is then served in the same process),
    never "restart training"."""
    with trainer(site, num_env_runners=1) as config:
        first, second = open_remote(path, config), open_remote(path, config)
        try:
            first.reset(seed=SEED)
            second.reset(seed=SEED)
            _restart(site)
            errors = []
            for env in (first, second, first):
                with pytest.raises(VorelException) as caught:
                    env.step([0, 1])
                errors.append(caught.value)
            for error in errors:
                assert "make the environment again" in error.hint.lower(), error.full_message
                assert "has no session for this worker any more" in error_texts(error), error_texts(error)
        finally:
            for env in (first, second):
                with contextlib.suppress(VorelException):
                    env.close()
        eventually(site.simulator_serving, timeout=60_000 * MS)
        again = open_remote(path, config)
        try:
            again.reset(seed=SEED)
            again.step([0, 1])
        finally:
            again.close()
    said = capfd.readouterr()
    assert "Restart training" not in said.out + said.err, said
