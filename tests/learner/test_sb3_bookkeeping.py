"""A remote DummyVecEnv's buffers and copies are made natively only on the Stable-Baselines3 releases that code was
written for; any other release steps through the library's own _save_obs, _obs_from_buf and deepcopy, with the same
results. Live: this process as the trainer, a simulator child, the local server."""

import gymnasium as gym
import numpy as np
import pytest
import stable_baselines3
from remote_kit import remote_server, trainer  # noqa: F401
from stable_baselines3.common.vec_env import DummyVecEnv, dummy_vec_env
from support import LIBRARY_SIDE_SB3_RELEASE

from kestrix._internal.learner import sb3_patch

STEPS = 40


def run(make_venv, monkeypatch=None):
    """Resets and steps a seeded two-env CartPole DummyVecEnv; returns what each call returned and the objects
    Stable-Baselines3's own module deep-copied meanwhile (recorded when `monkeypatch` is given)."""
    copied = []
    if monkeypatch is not None:
        library_deepcopy = dummy_vec_env.deepcopy
        monkeypatch.setattr(
            dummy_vec_env, "deepcopy", lambda value, *memo: copied.append(value) or library_deepcopy(value, *memo)
        )
    venv = make_venv()
    try:
        venv.seed(4)
        out = [venv.reset()]
        out += [venv.step(np.array([t % 2, (t // 3) % 2])) for t in range(STEPS)]
        return venv, out, copied
    finally:
        venv.close()


@pytest.mark.parametrize(
    "release, native",
    [
        pytest.param(None, True, id="installed-release"),
        pytest.param(LIBRARY_SIDE_SB3_RELEASE, False, id="oldest-admitted-release"),
        pytest.param("2.9.2.dev0", False, id="a-release-near-it"),
    ],
)
def test_the_release_chooses_native_or_library_bookkeeping(remote_server, monkeypatch, release, native):
    """On the release it was written for, a vector step fills and copies the buffers natively (the library's
    module never deep-copies); on another, its _obs_from_buf deep-copies buf_obs; both step as a local DummyVecEnv."""
    if release is None:
        if stable_baselines3.__version__ not in sb3_patch.NATIVE_BOOKKEEPING_VERSIONS:
            pytest.skip("the installed Stable-Baselines3 is not a release the native bookkeeping was written for")
        monkeypatch.setattr(stable_baselines3, "__version__", sb3_patch.NATIVE_BOOKKEEPING_VERSIONS[0])
    else:
        monkeypatch.setattr(stable_baselines3, "__version__", release)
    assert sb3_patch.native_bookkeeping_on() is native

    def make_venv():
        return DummyVecEnv([lambda: gym.make("CartPole-v1") for _ in range(2)])

    _, local, _ = run(make_venv)
    with trainer(remote_server, num_env_runners=2):
        venv, remote, copied = run(make_venv, monkeypatch)
    assert venv._kxr_routes is not None
    assert (copied == []) is native
    assert all(value is venv.buf_obs for value in copied)
    np.testing.assert_array_equal(remote[0], local[0])
    ended = 0
    for (got_obs, got_rews, got_dones, got_infos), (obs, rews, dones, infos) in zip(remote[1:], local[1:]):
        np.testing.assert_array_equal(got_obs, obs)
        np.testing.assert_array_equal(got_rews, rews)
        np.testing.assert_array_equal(got_dones, dones)
        for got, want in zip(got_infos, infos):
            assert got.keys() == want.keys()
            if "terminal_observation" in want:
                ended += 1
                np.testing.assert_array_equal(got["terminal_observation"], want["terminal_observation"])
    assert ended > 0
    # Each step's infos are a copy: the buffers they came from have moved on since.
    assert all(info is not kept for info, kept in zip(remote[-1][3], venv.buf_infos))
