"""Stable-Baselines3 on remote environments: unchanged scripts, batched DummyVecEnv steps, SubprocVecEnv children."""

import gymnasium as gym
import numpy as np
import pytest
from paths import _make_env
from remote_kit import episode_lengths, remote_server, simulator_process, trainer  # noqa: F401
from stable_baselines3 import PPO
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.monitor import Monitor
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv
from support import MS, eventually

from kestrix._internal import codec
from kestrix._internal.error_model import VorelException
from kestrix._internal.learner import sb3_patch
from localserver.pytest_plugin import TEST_API_KEY

PPO_STEPS = 2048


def cartpoles(n, monitor_dir=None):
    """A DummyVecEnv of n Monitor-wrapped CartPoles made with gym.make (remote while gym is patched)."""
    return DummyVecEnv(
        [
            (lambda i=i: Monitor(gym.make("CartPole-v1"), None if monitor_dir is None else f"{monitor_dir}/{i}"))
            for i in range(n)
        ]
    )


def train(env, seed=0):
    model = PPO("MlpPolicy", env, n_steps=64, batch_size=64, n_epochs=1, seed=seed, device="cpu")
    model.learn(PPO_STEPS)
    env.close()


def test_ppo_on_remote_dummy_vec_env_sees_the_local_episodes(remote_server, tmp_path):
    """PPO over a remote DummyVecEnv produces the same episodes (Monitor lengths) as the same run on local envs."""
    local = cartpoles(4, tmp_path / "local")
    local.seed(3)
    train(local)
    with trainer(remote_server, num_env_runners=4):
        remote = cartpoles(4, tmp_path / "remote")
        assert remote._kxr_routes is not None  # every sub-environment is served remotely
        remote.seed(3)
        train(remote)
    remote_lengths, local_lengths = episode_lengths(tmp_path / "remote"), episode_lengths(tmp_path / "local")
    assert sum(map(len, local_lengths.values())) > 20
    assert remote_lengths == local_lengths


def test_ppo_on_make_vec_env_subproc_sees_the_local_episodes(remote_server, tmp_path):
    """make_vec_env with SubprocVecEnv: children step worker envs; seeds and Monitor files follow start_index."""
    kwargs = dict(n_envs=2, seed=5, start_index=3, vec_env_cls=SubprocVecEnv)
    local = make_vec_env("CartPole-v1", monitor_dir=str(tmp_path / "local"), **kwargs)
    train(local)
    with trainer(remote_server, num_env_runners=1):
        remote = make_vec_env("CartPole-v1", monitor_dir=str(tmp_path / "remote"), **kwargs)
        # A session of its own: one env runner per child, under a worker id no other session uses.
        sessions = [s for s in remote_server.pairing.sessions.live.values() if "/subproc-" in str(s.worker_id)]
        assert [s.num_runners for s in sessions] == [2]
        train(remote)
    assert sorted(episode_lengths(tmp_path / "remote")) == ["3.monitor.csv", "4.monitor.csv"]
    assert episode_lengths(tmp_path / "remote") == episode_lengths(tmp_path / "local")


def _first_steps(env):
    env.seed(0)
    out = [env.reset().tolist()]
    for t in range(4):
        obs, rewards, dones, _ = env.step(np.array([t % 2, 1]))
        out.append((obs.tolist(), rewards.tolist(), dones.tolist()))
    return out


@pytest.mark.parametrize("start_method", ["forkserver", "spawn", "fork"])
def test_subproc_vec_env_of_own_factories_answers_attributes_as_locally(remote_server, start_method):
    """SB3's multiprocessing example (SubprocVecEnv of the user's own factories, no make_vec_env; their gym.make
    with env kwargs) is served remotely with every start method: the same steps and get_attr("spec") as locally,
    get_attr("unwrapped") (which cannot travel) raises a clear TypeError, and the vector environment serves on."""
    factories = [_make_env("CartPole-v1", i, {"sutton_barto_reward": True}) for i in range(2)]
    local = SubprocVecEnv(factories, start_method=start_method)
    try:
        local_spec, local_steps = local.get_attr("spec"), _first_steps(local)
    finally:
        local.close()
    with trainer(remote_server, num_env_runners=1):
        env = SubprocVecEnv(factories, start_method=start_method)
        try:
            assert "_kxr_session" in vars(env)
            assert env.get_attr("spec") == local_spec
            with pytest.raises(TypeError, match="cannot be pickled: it holds its own connection"):
                env.get_attr("unwrapped")
            assert _first_steps(env) == local_steps
            assert env.get_attr("spec") == local_spec
        finally:
            env.close()


def test_subproc_vec_env_past_the_runner_grant_fails_at_construction(remote_server):
    """One env runner per child: more children than the plan grants fail at once and clearly, no child started."""
    with trainer(remote_server, num_env_runners=1):
        with pytest.raises(ValueError, match="has 5 environments.*granted 4 env runners"):
            make_vec_env("CartPole-v1", n_envs=5, vec_env_cls=SubprocVecEnv)
        # The session it had opened is ended, not left holding its runners.
        eventually(
            lambda: not [s for s in remote_server.pairing.sessions.live.values() if "/subproc-" in str(s.worker_id)]
        )


def test_make_vec_env_dummy_vec_env_is_remote(remote_server):
    """make_vec_env's default DummyVecEnv (which passes render_mode) is served remotely."""
    with trainer(remote_server, num_env_runners=2):
        env = make_vec_env("CartPole-v1", n_envs=2, seed=0)
        try:
            assert env._kxr_routes is not None
        finally:
            env.close()


def step_requests(server):
    """How many step requests the server has received from the worker connections still open."""
    from kestrix._internal import codec

    relays = [p for p in server.peers if p.role == "worker_relay" and not p.closed.is_set()]
    return sum(codec.unpack_response(m.packed).get("type") == "step" for p in relays for m in p.messages)


@pytest.mark.parametrize(
    ("counts", "runners_stepped"),
    [({"num_workers": None, "num_env_runners": None}, 1), ({"num_workers": 4, "num_env_runners": 4}, 4)],
)
def test_open_counts_make_each_vector_step_one_request(remote_server, counts, runners_stepped):
    """Counts left open: make_vec_env's 4 envs share one runner, the only one the session holds, so each vector
    step is one step request. Counts named by the caller keep the envs on every runner the session holds."""
    with trainer(remote_server, **counts) as config:
        env = make_vec_env("CartPole-v1", n_envs=4, seed=0)
        try:
            assert len({(gateway, target) for _, gateway, target, _ in env._kxr_routes}) == runners_stepped
            env.reset()
            before = step_requests(remote_server)
            for _ in range(5):
                env.step(np.zeros(4, dtype=np.int64))
            assert step_requests(remote_server) - before == 5 * runners_stepped
            held = [
                s.num_runners
                for s in remote_server.pairing.sessions.live.values()
                if s.worker_id == config["worker_id"]
            ]
            assert held == [runners_stepped]
        finally:
            env.close()


def test_local_envs_keep_stable_baselines3_behaviour(remote_server):
    """With the patch in, a DummyVecEnv of local envs (an evaluation env) steps as SB3's own, and so does a
    local Monitor stepped with a falsy action."""
    with trainer(remote_server, num_env_runners=1):
        local = DummyVecEnv([lambda: Monitor(_local_cartpole())])
        assert local._kxr_routes is None and getattr(local, "_kxr_loop", None) is None
        local.seed(0)
        local.reset()
        obs, rewards, dones, infos = local.step(np.array([0]))
        assert rewards[0] == 1.0 and obs.shape == (1, 4)
        local.close()
        monitor = Monitor(_local_cartpole())
        monitor.reset(seed=1)
        assert monitor.step(0)[1] == 1.0  # Discrete 0 is an action, not a missing result


def _local_cartpole():
    from gymnasium.envs.classic_control.cartpole import CartPoleEnv

    return gym.wrappers.TimeLimit(CartPoleEnv(), 500)


def test_detach_gives_back_stable_baselines3s_members(remote_server):
    """After detach, DummyVecEnv, SubprocVecEnv and Monitor have exactly their own members again."""
    before = {cls: dict(vars(cls)) for cls in (DummyVecEnv, SubprocVecEnv, Monitor)}
    with trainer(remote_server, num_env_runners=1):
        assert DummyVecEnv.step_wait is not before[DummyVecEnv]["step_wait"]
        assert hasattr(Monitor, "post_step")
    for cls, members in before.items():
        assert dict(vars(cls)) == members
    assert not sb3_patch._IS_SB3_PATCHED and sb3_patch._orig_sb3_dummy_vec_env is None


def test_close_right_after_construction(remote_server):
    """A remote vector env closed at once stops its loop thread and still closes its sub-environments."""
    with trainer(remote_server, num_env_runners=2):
        for _ in range(5):
            env = cartpoles(2)
            thread = env._kxr_loop_thread
            env.close()
            assert not thread.is_alive() and env._kxr_loop is None


def test_apply_with_none_uses_the_gym_patchs_configuration(remote_server):
    """apply_kestrix_sb3(None), as a start-up that found gym patched calls it, still configures SubprocVecEnv."""
    with trainer(remote_server, num_env_runners=1, sb3=False) as config:
        try:
            sb3_patch.apply_kestrix_sb3(None)
            assert sb3_patch._global_subproc_config == config
        finally:
            sb3_patch.detach_kestrix_sb3()


def test_no_make_request_carries_the_api_key(remote_server):
    """Neither the session requests nor the make requests of gym, DummyVecEnv and SubprocVecEnv hold the key."""
    with trainer(remote_server, num_env_runners=2):
        cartpoles(2).close()
        make_vec_env("CartPole-v1", n_envs=2, vec_env_cls=SubprocVecEnv).close()
    assert remote_server.received_containing(TEST_API_KEY) == []


def test_killed_simulator_fails_the_step_without_fabricated_episodes(tmp_path, monkeypatch):
    """A simulator killed mid-training: step_wait fails with a clear error in bounded time, and monitor.csv holds
    only real episodes (no made-up transitions)."""
    from localserver.background import ServerThread
    from localserver.server import LocalServer

    monkeypatch.setattr(codec.Timeouts, "request_timeout", 5_000 * MS)
    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server:
        server.settings.runner_grace = 300 * MS
        server.settings.reply_timeout = 3_000 * MS
        with simulator_process(server) as sim, trainer(server, num_env_runners=2):
            env = cartpoles(2, tmp_path)
            env.seed(0)
            env.reset()
            for _ in range(30):
                env.step(np.array([0, 1]))
            rows_before = episode_lengths(tmp_path)
            sim.kill()
            sim.wait()
            with pytest.raises(VorelException):
                for _ in range(50):
                    env.step(np.array([0, 1]))
            assert episode_lengths(tmp_path) == rows_before
            env.close()
