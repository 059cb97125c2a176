"""gymnasium's documented AsyncVectorEnv of gym.make factories in a trainer: each subprocess steps an env runner of
the vector environment's own session, as the local one steps its environments; closing ends the subprocesses and
the session. Where the simulator has too few runners it fails with the runner accounting's error."""

import functools
import multiprocessing
import warnings

import gymnasium as gym
import numpy as np
import pytest
from remote_kit import served, trainer
from support import MS, eventually, run_child

from kestrix._internal.error_relay import VorelException
from kestrix._internal.learner import gym_patch
from localserver.pytest_plugin import TEST_API_KEY

NO_RENDER = r"^render\(\) is not served for a remote environment: its frames stay on the simulator"


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator with 4 env runners."""
    with served(runner_limit=4) as s:
        yield s


def async_sessions(server):
    return [s for s in server.pairing.sessions.live.values() if "/async-" in str(s.worker_id)]


def all_ended(server):
    """No AsyncVectorEnv session is open, and the simulator counts its runners free again."""
    runners = [p.variables.get("active_runners") for p in server.peers if "join_simulator" in p.promotions]
    return not async_sessions(server) and runners == [0]


def rollout(env, steps=30):
    rows = [env.reset(seed=[0, 1, 2, 3][: env.num_envs])[0]]
    for t in range(steps):
        obs, rewards, terminated, truncated, _ = env.step(np.array([t % 2] * env.num_envs))
        rows.append((obs, rewards, terminated, truncated))
    return rows


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("factory", ["lambda", "partial", "registration.make", "EnvSpec.make"])
def test_async_vector_env_of_make_factories_steps_as_locally_and_ends(server, context, factory):
    """Four factories on four runners (gymnasium's documented lambda, a partial holding gym.make itself, or a lambda
    calling gymnasium.envs.registration.make or gym.spec(id).make(), other names of gym.make): the
    rollout equals gymnasium's local one; close returns, no subprocess is left, the session ends; a second
    construction finds the runners free again. Detaching gives gymnasium its AsyncVectorEnv back."""
    original_init = gym.vector.AsyncVectorEnv.__init__
    with trainer(server, num_env_runners=1):
        for _ in range(2):
            make = functools.partial(gym.make, "CartPole-v1")
            if factory == "lambda":
                make = lambda: gym.make("CartPole-v1")  # noqa: E731
            if factory == "registration.make":
                make = lambda: gym.envs.registration.make("CartPole-v1")  # noqa: E731
            if factory == "EnvSpec.make":
                make = lambda: gym.spec("CartPole-v1").make()  # noqa: E731
            env = gym.vector.AsyncVectorEnv([make] * 4, context=context)
            try:
                assert tuple(env.get_attr("runner_key")) == ("0", "1", "2", "3")  # each on its own env runner
                assert len(async_sessions(server)) == 1
                remote = rollout(env)
            finally:
                env.close()
            assert not [p for p in multiprocessing.active_children() if p.name.startswith("Worker<AsyncVectorEnv>")]
            eventually(lambda: all_ended(server))
        local_make = gym_patch._ORIGINAL_GYM_MAKE
    assert gym.vector.AsyncVectorEnv.__init__ is original_init
    local_env = gym.vector.SyncVectorEnv([lambda: local_make("CartPole-v1")] * 4)
    local = rollout(local_env)
    local_env.close()
    np.testing.assert_array_equal(remote[0], local[0])
    for got, want in zip(remote[1:], local[1:]):
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)


def test_async_vector_env_with_too_few_runners_fails_with_the_runner_accounting_error(server):
    """On a four-runner simulator: eight factories exceed what the trainer is granted; four beside a gym.make find
    only three runners free (the server's refusal, with what this trainer holds). Neither starts a subprocess or
    leaves a session behind, and three then fit beside the gym.make."""

    def factories(n):
        return [lambda: gym.make("CartPole-v1")] * n

    with trainer(server, num_env_runners=1):
        with pytest.raises(ValueError, match="has 8 environments, .* granted 4 env runners"):
            gym.vector.AsyncVectorEnv(factories(8))
        single = gym.make("CartPole-v1")
        with pytest.raises(VorelException) as refused:
            gym.vector.AsyncVectorEnv(factories(4))
        assert "4 env runners asked, 3 free on 1 simulator" in refused.value.full_message
        assert not multiprocessing.active_children()
        eventually(lambda: not async_sessions(server))
        env = gym.vector.AsyncVectorEnv(factories(3))
        try:
            assert env.reset(seed=0)[0].shape == (3, 4)
        finally:
            env.close()
            single.close()


def test_make_in_a_forked_process_fails_at_once(server):
    """gym.make in a process forked from the trainer, outside an AsyncVectorEnv or SubprocVecEnv, raises a clear
    error in that process instead of waiting for the trainer's threads."""
    with trainer(server, num_env_runners=1):
        ctx = multiprocessing.get_context("fork")
        queue = ctx.SimpleQueue()

        def child():
            try:
                gym.make("CartPole-v1")
                queue.put("made")
            except RuntimeError as error:
                queue.put(str(error))

        process = ctx.Process(target=child, daemon=True)
        process.start()
        process.join(60_000 * MS)
        assert process.exitcode == 0
        assert "started from the trainer" in queue.get()


def test_async_vector_env_of_local_factories_holds_no_env_runners(server):
    """Factories that make nothing remote (a local class) build gymnasium's own AsyncVectorEnv: no session is
    opened, however few runners the simulator has."""
    from gymnasium.envs.classic_control.cartpole import CartPoleEnv

    with trainer(server, num_env_runners=1):
        env = gym.vector.AsyncVectorEnv([CartPoleEnv] * 8)
        try:
            assert not async_sessions(server)
            assert env.reset(seed=0)[0].shape == (8, 4)
            assert env.get_attr("x_threshold") == (2.4,) * 8
        finally:
            env.close()


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] == "Z"  # ended, only not yet reaped
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("closes", [True, False])
def test_no_subprocess_outlives_a_trainer_script(server, closes):
    """A training script steps an AsyncVectorEnv of gym.make factories and ends, closing it or not: the script
    exits in bounded time and none of the vector environment's subprocesses is left running."""
    proc = run_child(
        f"""
        import gymnasium as gym
        import kestrix
        from kestrix._internal.node_core import VorelNode
        VorelNode.default_ws_url = {server.url!r}
        assert kestrix.init_kestrix({TEST_API_KEY!r}, "join_trainer", num_env_runners=1)
        env = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2)
        env.reset(seed=0)
        env.step([0, 1])
        print("children", *[p.pid for p in env.processes], flush=True)
        if {closes!r}:
            env.close()
        """,
        timeout=120_000 * MS,
    )
    assert proc.returncode == 0, proc.stderr
    pids = [int(pid) for pid in proc.stdout.split("children", 1)[1].split("\n", 1)[0].split()]
    assert len(pids) == 2
    eventually(lambda: all(_gone(pid) for pid in pids))
    eventually(lambda: all_ended(server))


def test_async_vector_env_seeds_and_renders_as_the_gym_make_proxy(server):
    """After reset(seed=42) np_random_seed reads the seeds each sub-environment was given, as locally; render()
    refuses with the text the gym.make proxy gives, not a bare NotImplementedError."""
    local = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2)
    try:
        local.reset(seed=42)
        want = local.np_random_seed
    finally:
        local.close()
    assert want == (42, 43)
    with trainer(server, num_env_runners=1):
        env = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2)
        try:
            env.reset(seed=42)
            assert env.np_random_seed == want
            assert env.get_attr("np_random_seed") == want
            # gymnasium logs a sub-environment's error as a warning before it re-raises it.
            with warnings.catch_warnings(), pytest.raises(NotImplementedError, match=NO_RENDER):
                warnings.simplefilter("ignore", UserWarning)
                env.render()
            single = gym.make("CartPole-v1")
            with pytest.raises(NotImplementedError, match=NO_RENDER):
                single.render()
            single.close()
        finally:
            env.close()
