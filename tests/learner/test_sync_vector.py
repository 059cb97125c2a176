"""gymnasium's SyncVectorEnv over remote environments (make_vec's "sync" mode, CleanRL's SyncVectorEnv of wrapped
gym.make factories): one request per vector step and reset, the user's own wrappers seeing exactly their local calls.
Live: this process as the trainer, a simulator child, the local server."""

import _thread
import contextvars
import functools
import threading
import time

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from paths import _plain as _plain_values
from paths import open_path, over_paths
from remote_kit import served, trainer
from support import MS, python_sigint

from localserver.faults import RUNNER_REPLY

ENV_ID = "CartPole-v1"


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


def _plain(value):
    """As the table's plain values, object arrays (SAME_STEP's final observations and infos) element by element."""
    if isinstance(value, np.ndarray) and value.dtype == object:
        return ("ndarray", "object", [_plain(v) for v in value])
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items() if not (k == "t" and "l" in value and "r" in value)}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    return _plain_values(value)


def worker_requests(server):
    """The kinds of the requests the server has received from the worker connections still open, in order."""
    from kestrix._internal import codec

    relays = [p for p in server.peers if p.role == "worker_relay" and not p.closed.is_set()]
    return [codec.unpack_response(m.packed).get("type") for p in relays for m in p.messages]


@over_paths(["make_vec sync", "SyncVectorEnv factories"])
def test_each_vector_call_is_one_request(server, path):
    """With the counts left open (one env runner), a vector reset and each vector step of 4 is one request."""
    with trainer(server, num_workers=None, num_env_runners=None):
        handle = open_path(path, ENV_ID, n=4)
        try:
            before = len(worker_requests(server))
            handle.reset(seed=1)
            for _ in range(5):  # no CartPole episode ends within 5 steps: no autoreset in between
                handle.step([0, 1, 0, 1])
            assert worker_requests(server)[before:] == ["reset"] + ["step"] * 5
        finally:
            handle.close()


class Recorder(gym.Wrapper):
    """A wrapper of the user's own: logs every call it gets and what it returns; raises on a step it is told to."""

    def __init__(self, env, log, fail_at=None):
        super().__init__(env)
        self.log, self.fail_at, self.steps = log, fail_at, 0

    def reset(self, **kwargs):
        out = self.env.reset(**kwargs)
        self.log.append(("reset", kwargs, out))
        return out

    def step(self, action):
        self.steps += 1
        if self.steps == self.fail_at:
            self.log.append(("raise", self.steps))
            raise ValueError(f"wrapper refused step {self.steps}")
        out = self.env.step(action)
        self.log.append(("step", action, out))
        return out


class SkipTwo(gym.Wrapper):
    """A frame-skip wrapper: each step is two steps of the environment (one when the first ends the episode)."""

    def step(self, action):
        obs, reward, terminated, truncated, info = self.env.step(action)
        if not (terminated or truncated):
            obs, more, terminated, truncated, info = self.env.step(action)
            reward += more
        return obs, reward, terminated, truncated, info


def _recorded(log, fail_at=None, skip=False):
    env = gym.make(ENV_ID)
    return Recorder(SkipTwo(env) if skip else env, log, fail_at)


def open_recorded(n, mode, fail_at=(), skip=False):
    logs = [[] for _ in range(n)]
    fail = dict(fail_at)
    fns = [functools.partial(_recorded, logs[i], fail.get(i), skip) for i in range(n)]
    return SyncVectorEnv(fns, autoreset_mode=mode), logs


def drive(env, mode, steps):
    """A rollout of `env`, each result plain; under DISABLED autoreset the ended sub-environments are reset with a
    reset mask, as the user does there."""
    out = [_plain(env.reset(seed=5, options={"level": 1}))]
    for t in range(steps):
        result = env.step(np.array([(t + i) % 2 for i in range(env.num_envs)]))
        out.append(_plain(result))
        ended = np.logical_or(result[2], result[3])
        if mode == AutoresetMode.DISABLED and ended.any():
            out.append(_plain(env.reset(options={"reset_mask": ended})))
    return out


@pytest.mark.parametrize("skip", [False, True], ids=["one step", "two steps per step"])
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
def test_user_wrappers_see_their_local_calls(server, mode, skip):
    """Through episode ends, under every autoreset mode, each sub-environment's own wrapper gets the same calls,
    arguments and results remote as locally, and the vector results are the same; also when a wrapper steps its
    environment twice per vector step (a second round of requests)."""
    local_env, local_logs = open_recorded(3, mode, skip=skip)
    local = drive(local_env, mode, 40)
    local_env.close()
    with trainer(server, num_workers=None, num_env_runners=None):
        env, logs = open_recorded(3, mode, skip=skip)
        try:
            remote = drive(env, mode, 40)
        finally:
            env.close()
    assert remote == local
    assert _plain(logs) == _plain(local_logs)


@pytest.mark.parametrize("fail_at", [{1: 4}, {1: 4, 2: 4}, {0: 6, 2: 6}, {2: 3}])
def test_a_wrappers_error_reaches_the_caller_as_locally(server, fail_at):
    """A sub-environment's wrapper that raises in a vector step: the caller gets the first one by index, the other
    wrappers have seen the calls they see locally (none for those after it), and the next steps go on alike."""

    def run():
        env, logs = open_recorded(3, AutoresetMode.NEXT_STEP, fail_at.items())
        out = [_plain(env.reset(seed=2))]
        try:
            for t in range(8):
                try:
                    out.append(_plain(env.step(np.array([t % 2] * 3))))
                except ValueError as e:
                    out.append(("raised", str(e)))
        finally:
            env.close()
        return out, _plain(logs)

    local = run()
    with trainer(server, num_workers=None, num_env_runners=None):
        remote = run()
    assert remote == local
    assert ("raised", f"wrapper refused step {min(fail_at.values())}") in remote[0]


def _twice(env_id):
    """One environment made once, handed out twice: the same sub-environment at two places of the vector."""
    env = gym.make(env_id)
    return [lambda: env, lambda: env]


def test_one_environment_twice_in_the_vector_steps_as_locally(server):
    """The same environment at two places of a vector is stepped twice per vector step, in order, as locally (its
    second request waits for a round of its own instead of being refused as a duplicate)."""

    def run():
        env = SyncVectorEnv(_twice(ENV_ID))
        try:
            out = [_plain(env.reset(seed=4))]
            out += [_plain(env.step(np.array([t % 2, 1]))) for t in range(3)]  # 6 steps: no episode ends
        finally:
            env.close()
        return out

    local = run()
    with trainer(server, num_workers=None, num_env_runners=None):
        remote = run()
    assert remote == local


def test_local_sync_vector_env_is_gymnasiums(server):
    """Patched, a SyncVectorEnv of local environments steps through gymnasium's own code (no chain threads), and
    detach gives SyncVectorEnv back its own members."""
    before = dict(vars(SyncVectorEnv))
    with trainer(server, num_workers=None, num_env_runners=None):
        assert SyncVectorEnv.step is not before["step"]
        local = SyncVectorEnv(
            [lambda: gym.wrappers.TimeLimit(gym.envs.classic_control.cartpole.CartPoleEnv(), 500)] * 2
        )
        local.reset(seed=0)
        local.step(np.array([0, 1]))
        assert not hasattr(local, "_kx_chain_threads")
        local.close()
    assert dict(vars(SyncVectorEnv)) == before


def test_chain_threads_end_with_the_vector_env(server):
    """A remote SyncVectorEnv's chain threads end when it is closed."""
    import threading

    from support import eventually

    def chains():
        return [t for t in threading.enumerate() if t.name.startswith("kestrix-chain-")]

    with trainer(server, num_workers=None, num_env_runners=None):
        env = gym.make_vec(ENV_ID, num_envs=3, vectorization_mode="sync")
        env.reset(seed=0)
        env.step(np.array([0, 1, 0]))
        assert len(chains()) == 3
        env.close()
        eventually(lambda: not chains())


LEVEL = contextvars.ContextVar("level", default="unset")


class ReadsContext(gym.Wrapper):
    """A wrapper that puts the context variable it reads at each step into the step's info."""

    def step(self, action):
        obs, reward, terminated, truncated, info = self.env.step(action)
        return obs, reward, terminated, truncated, {**info, "level": LEVEL.get()}


def test_wrappers_read_the_callers_context_variables(server):
    """A sub-environment's wrapper reads the context variables the caller set, as it does locally."""
    with trainer(server, num_workers=None, num_env_runners=None):
        env = SyncVectorEnv([lambda: ReadsContext(gym.make(ENV_ID))] * 2)
        try:
            env.reset(seed=0)
            token = LEVEL.set("hard")
            try:
                info = env.step(np.array([0, 1]))[4]
            finally:
                LEVEL.reset(token)
        finally:
            env.close()
    assert list(info["level"]) == ["hard", "hard"]


class SlowBeforeStep(gym.Wrapper):
    """A wrapper that takes a while (without the GIL) before it steps its environment."""

    def step(self, action):
        time.sleep(300 * MS)
        return self.env.step(action)


@pytest.mark.parametrize("where", ["request out", "wrapper running"])
def test_ctrl_c_during_a_vector_step(server, where):
    """Ctrl-C during a vector step, while its request is out or while a wrapper runs: KeyboardInterrupt reaches the
    caller within its bound, every sub-environment's call unwinds, and the next vector step is served."""
    slow = where == "wrapper running"
    with trainer(server, num_workers=None, num_env_runners=None):
        env = SyncVectorEnv([lambda: SlowBeforeStep(gym.make(ENV_ID)) if slow else gym.make(ENV_ID)] * 3)
        try:
            env.reset(seed=0)
            if not slow:
                server.faults.delay[RUNNER_REPLY] = 1000 * MS
            timer = threading.Timer(100 * MS, _thread.interrupt_main)
            start = time.monotonic()
            try:
                # interrupt_main does nothing where SIGINT is ignored (a suite run as a background job).
                with python_sigint(), pytest.raises(KeyboardInterrupt):
                    timer.start()
                    env.step(np.array([0, 1, 0]))
                # Past the one slow wrapper under way (the later ones are not started), or at once while the
                # request is out.
                assert time.monotonic() - start < 600 * MS
            finally:
                timer.join()
                server.faults.delay.clear()
            obs = env.step(np.array([1, 1, 1]))[0]
            assert obs.shape == (3, 4)
        finally:
            env.close()


def test_a_vector_step_whose_replies_never_come_ends_within_its_bound(server, monkeypatch):
    """A vector step of wrapped factories whose request no reply answers in time (the gateway loop held up, the reply
    late) fails with a time-out naming the step, within its bound (each send its time limit allows, and
    REQUEST_WAIT_SLACK more); the step may still have been carried out, so the next vector step follows a reset,
    and is served."""
    # Regression: the round's wait had no limit of its own: a reply lost on its way held the vector step for ever.
    from kestrix._internal import codec
    from kestrix._internal.error_relay import VorelException
    from kestrix._internal.learner.thread import gateway_loop

    limit, slack, held_for, default = 200 * MS, 400 * MS, 4.0, codec.Timeouts.request_timeout
    # The late request is sent again on a new connection (its time limit passed): the runner's environments outlast
    # the old connection's end.
    monkeypatch.setattr(server.settings, "release_grace", 10.0)
    with trainer(server, num_workers=None, num_env_runners=None):
        env = SyncVectorEnv([lambda: gym.wrappers.RecordEpisodeStatistics(gym.make(ENV_ID))] * 2)
        try:
            env.reset(seed=0)
            monkeypatch.setattr(codec.Timeouts, "request_timeout", limit)
            monkeypatch.setattr(gateway_loop, "REQUEST_WAIT_SLACK", slack)
            gateway = env.envs[0].unwrapped.gateway
            server.faults.delay[RUNNER_REPLY] = held_for
            held = threading.Event()
            gateway.loop.call_soon_threadsafe(lambda: (time.sleep(held_for), held.set()))
            start = time.monotonic()
            try:
                with pytest.raises(VorelException) as caught:
                    env.step(np.array([0, 1]))
                waited = time.monotonic() - start
            finally:
                server.faults.delay.clear()
            bound = 2 * limit + slack
            assert bound <= waited < held_for - 0.5, waited
            assert "the step request to env runner slot 0 of worker 0 got no reply within" in caught.value.full_message
            assert held.wait(10_000 * MS)
            monkeypatch.setattr(codec.Timeouts, "request_timeout", default)
            env.reset(seed=1)
            assert env.step(np.array([1, 1]))[0].shape == (2, 4)
        finally:
            env.close()
