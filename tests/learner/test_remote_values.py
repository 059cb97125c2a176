"""What a local environment may return trains remotely as it does locally: observations of a float32 Box given as
float64 or int64 arrays or as lists, on every path; an info value the wire codec cannot carry fails the call at once,
naming it, and the environment goes on. Live: this process as the trainer, a simulator child, the local server."""

import os
import warnings

import gymnasium as gym
import numpy as np
import pytest
from paths import all_paths, open_path, over_paths, rollout
from remote_kit import served, trainer

from kestrix._internal.error_relay import VorelException
from localserver.pytest_plugin import TEST_API_KEY

HERE = os.path.dirname(os.path.abspath(__file__))
FORMS = ["float64", "int64", "list"]
STEPS = 7  # past the end of the first episode (5 steps)


@pytest.fixture(scope="module")
def server():
    """A local server and a simulator that may import this folder's value_envs."""
    with served(env={"PYTHONPATH": HERE, "KESTRIX_ALLOWED_ENTRY_POINTS": "value_envs"}) as s:
        yield s


@pytest.fixture
def env_id():
    """register(entry, **kwargs): registers value_envs' `entry` with those keywords under an id of its own (again,
    when called inside a trainer: ids are registered after kestrix starts, as a script does) and returns the id;
    the ids are removed from gymnasium's registry afterwards."""
    ids = []

    def register(entry, **kwargs):
        name = "KxValues" + "-".join([entry, *(str(v).replace(" ", "_") for v in kwargs.values())]) + "-v0"
        gym.registry.pop(name, None)
        gym.register(name, entry_point=f"value_envs:{entry}", kwargs=kwargs, disable_env_checker=True)
        ids.append(name)
        return name

    yield register
    for name in ids:
        gym.registry.pop(name, None)


def same(a, b):
    """Bit for bit: the same type, and for arrays the same dtype, shape and values; lists and tuples item by item."""
    assert type(a) is type(b), (type(a), type(b))
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b), (a, b)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    else:
        assert a == b, (a, b)


def gym_run(make, vector=False):
    """(obs, reward, terminated, truncated) of every reset and step of a gym env (or gym vector env), infos left out
    (they hold wall-clock episode times)."""
    env = make()
    act = (lambda t: np.array([t % 2] * env.num_envs)) if vector else (lambda t: t % 2)
    try:
        out = [env.reset(seed=0)[0]]
        for t in range(STEPS):
            out.append(env.step(act(t))[:4])
            if not vector and (out[-1][2] or out[-1][3]):
                out.append(env.reset()[0])
        return out
    finally:
        env.close()


def sb3_run(make):
    """(obs, rewards, dones) of every reset and step of an SB3 vector env."""
    venv = make()
    try:
        out = [venv.reset()]
        for t in range(STEPS):
            out.append(venv.step(np.array([t % 2] * venv.num_envs))[:3])
        return out
    finally:
        venv.close()


@pytest.mark.parametrize("form", FORMS)
def test_loose_observations_reach_training_as_locally(server, env_id, form):
    """A float32 Box env returning float64 or int64 arrays or lists of floats: gym.make gives exactly what the env
    returned, gym.make_vec and SB3's DummyVecEnv give what they give locally, and a PPO update on them ends with the
    same rollout and weights as the local one. (A SubprocVecEnv child's side: the test after the next.)"""
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_util import make_vec_env

    name = env_id("LooseObsEnv", form=form)
    runs = {
        "gym.make": lambda: gym_run(lambda: gym.make(name)),
        "gym.make_vec": lambda: gym_run(lambda: gym.make_vec(name, num_envs=2), vector=True),
        "DummyVecEnv": lambda: sb3_run(lambda: make_vec_env(name, n_envs=2, seed=0)),
    }
    local = {path: run() for path, run in runs.items()}

    def ppo(venv):
        model = PPO("MlpPolicy", venv, n_steps=8, batch_size=8, n_epochs=1, seed=0, device="cpu")
        model.learn(16)
        out = model.rollout_buffer.observations.copy(), [p.detach().clone() for p in model.policy.parameters()]
        venv.close()
        return out

    local_ppo = ppo(make_vec_env(name, n_envs=2, seed=0))
    with trainer(server, num_env_runners=2):
        env_id("LooseObsEnv", form=form)
        for path, run in runs.items():
            same(run(), local[path])
        obs, params = ppo(make_vec_env(name, n_envs=2, seed=0))
    assert np.array_equal(obs, local_ppo[0])
    assert all(np.array_equal(a.numpy(), b.numpy()) for a, b in zip(params, local_ppo[1]))


def _steps_through(env, step):
    """Steps once, then into the bad info (which raises); then resets and steps again, which works. Returns the
    error. (A sync vector env stops at the sub-environment that raised: the reset brings them level again.)"""
    env.reset()
    step(env)
    with pytest.raises(VorelException) as caught:
        step(env)
    env.reset()
    step(env)
    return caught.value


@pytest.mark.parametrize(
    "bad, named",
    [
        ("set", "info['seen'] holds a value of type set"),
        ("frozenset key", "info['stats'] has the key frozenset({1, 2}) of type frozenset"),
    ],
)
def test_an_info_the_codec_cannot_carry_fails_the_call_and_the_env_goes_on(server, env_id, bad, named):
    """An info value the wire codec cannot carry (a set, a frozenset map key): the step raises at once, naming the info
    key and the value's type; the runner keeps serving and the next step works, on every path."""
    from stable_baselines3.common.env_util import make_vec_env

    name = env_id("BadInfoEnv", bad=bad)
    paths = {
        "gym.make": (lambda: gym.make(name), lambda e: e.step(0)),
        "gym.make_vec": (lambda: gym.make_vec(name, num_envs=2), lambda e: e.step(np.array([0, 0]))),
        "DummyVecEnv": (lambda: make_vec_env(name, n_envs=2), lambda e: e.step(np.array([0, 0]))),
    }
    with trainer(server, num_env_runners=2):
        env_id("BadInfoEnv", bad=bad)
        for path, (make, step) in paths.items():
            env = make()
            try:
                error = _steps_through(env, step)
                assert error.title == "Environment step failed", (path, error.title)
                assert error.hint.startswith("A value the environment's step returned cannot travel to the trainer"), (
                    path,
                    error.hint,
                )
                assert named in error.full_message and "TypeError" in error.full_message, (path, error.full_message)
            finally:
                env.close()


@pytest.mark.parametrize("form", FORMS)
def test_a_subprocvecenv_child_hands_on_loose_observations_and_survives_a_bad_info(server, form):
    """The worker environment a SubprocVecEnv child runs gives the env's own observations (float64, int64, lists)
    as a local env does, and an info the codec cannot carry fails that step only, naming it."""
    from kestrix._internal.learner.proc.gym_worker import GymWorker
    from kestrix._internal.learner.trainer_session import Trainer

    with trainer(server, num_env_runners=2, sb3=False) as config:

        def worker(entry, **options):
            # Its local twin is the environment alone: no PassiveEnvChecker to warn of the loose observations.
            options["disable_env_checker"] = True
            worker_id = f"{config['worker_id']}/values-{entry}-{form}"
            Trainer.instance(TEST_API_KEY).open_session({"url": config["url"], "worker_id": worker_id}, 1, 1, "test")
            return GymWorker(
                {
                    "url": config["url"],
                    "api_key": TEST_API_KEY,
                    "worker_id": worker_id,
                    "env_id": f"KxValues{entry}-v0",
                    "entry_point": f"value_envs:{entry}",
                    "make_options": options,
                    "num_envs": 1,
                    "worker_index": 0,
                }
            )

        import value_envs

        local = value_envs.LooseObsEnv(form=form)
        remote = worker("LooseObsEnv", form=form)
        try:
            same(remote.reset(seed=0)[0], local.reset(seed=0)[0])
            for t in range(4):
                same(remote.step(t % 2)[:4], local.step(t % 2)[:4])
        finally:
            remote.close()
        bad = worker("BadInfoEnv", bad="frozenset key")
        try:
            error = _steps_through(bad, lambda e: e.step(0))
            assert "info['stats'] has the key frozenset({1, 2}) of type frozenset" in error.full_message, (
                error.full_message
            )
        finally:
            bad.close()


def _failing_call(handle, call):
    """The error `call` (on the row's handle) raises. gymnasium's AsyncVectorEnv logs a sub-environment's error as
    a warning before it re-raises it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        with pytest.raises(Exception) as caught:
            call(handle)
    return caught.value


OWN_ERRORS = {
    # (op, error, call): the call makes sub-environment 0 raise `error` in its own step or reset.
    "step ValueError": ("step", "ValueError", lambda h: h.step([1] * h.n)),
    "reset ValueError": ("reset", "ValueError", lambda h: h.reset(seed=5)),
}


# A SubprocVecEnv of the user's own factories runs them as written in forkserver children, which do not see an id
# registered at run time (locally neither): the ids of this module cannot be made there.
@over_paths(all_paths("SubprocVecEnv factories"))
@pytest.mark.parametrize("case", OWN_ERRORS)
def test_the_environments_own_error_heads_the_message_on_every_path(server, env_id, path, case):
    """An environment's own exception in its step or reset reaches the user of every row as kestrix's error whose
    headline names the environment's exception (type and message), not a bad action or seed; gymnasium's
    AsyncVectorEnv re-raises it as kestrix's error too."""
    op, error, call = OWN_ERRORS[case]
    with trainer(server, num_env_runners=2):
        name = env_id("RaisingEnv", op=op, when=5 if op == "reset" else 1, error=error)
        handle = open_path(path, name, n=2)
        try:
            if op == "step":
                handle.reset(seed=0)
            failure = _failing_call(handle, call)
        finally:
            handle.close()
    assert isinstance(failure, VorelException), repr(failure)
    what = f"{error}: the environment met a value it cannot use: {'action 1' if op == 'step' else 'seed 5'}"
    assert failure.title == f"Environment {op} failed: the environment raised {what}", failure.title
    assert failure.hint.startswith(f"The error is the environment's own, raised in its {op} on the simulator")
    assert "Check the" not in failure.hint and what in failure.full_message


@over_paths(["gym.make", "SubprocVecEnv"])
def test_gymnasiums_own_check_keeps_the_actions_hint(server, env_id, path):
    """An error of gymnasium's own classes (its checks of what a call was given) keeps the actions hint, through the
    gateway's proxy and the worker processes' alike."""
    with trainer(server, num_env_runners=2):
        name = env_id("RaisingEnv", op="step", when=1, error="InvalidAction")
        handle = open_path(path, name, n=2)
        try:
            handle.reset(seed=0)
            failure = _failing_call(handle, lambda h: h.step([1] * h.n))
        finally:
            handle.close()
    assert failure.title == "Environment step failed"
    assert failure.hint.startswith("Check the actions passed to step. (details: ")
    assert "InvalidAction: the environment met a value it cannot use: action 1" in failure.hint


def _values_run(path, name):
    """A row's observations and infos through an episode end (as comparable values, dtypes and container types
    kept; rewards and flags are the paths table's business) and the metadata a wrapper reads."""
    handle = open_path(path, name, n=2)
    try:
        reset, *steps = rollout(handle, 0, [[t % 2, (t + 1) % 2] for t in range(6)])
        rows = [reset] + [[(obs, info) for obs, _, _, _, info in step] for step in steps]
        raw = handle.raw[0] if isinstance(handle.raw, list) else handle.raw
        # An SB3 VecEnv's own metadata is its class's; its environments' is read through get_attr.
        metadata = (
            raw.get_attr("metadata")[0] if hasattr(raw, "get_attr") and hasattr(raw, "env_method") else raw.metadata
        )
        return rows, {k: metadata.get(k) for k in ("render_modes", "render_fps", "kx_note")}
    finally:
        handle.close()


# A SubprocVecEnv of the user's factories cannot make this module's ids (see above); RLlib builds no model for a
# Tuple observation (locally neither).
@over_paths(all_paths("SubprocVecEnv factories", "RLlib env runner"))
def test_tuple_observations_numpy_infos_and_metadata_as_locally(server, env_id, path):
    """A Tuple observation comes back a tuple, an info's NumPy scalars keep their dtype (float32, float64, int64,
    bool; a vector env's info arrays with them), and the environment's metadata (render_fps) reads as locally, on
    every row; a remote one declares no render mode (render() is not served)."""
    # A SubprocVecEnv child started by spawn or forkserver does not know an id registered at run time: its local
    # twin is the DummyVecEnv, which reads results the same way.
    local_path = "DummyVecEnv" if path == "SubprocVecEnv" else path
    local = _values_run(local_path, env_id("TupleObsEnv"))
    with trainer(server, num_env_runners=2):
        remote = _values_run(path, env_id("TupleObsEnv"))
    assert remote[1]["render_modes"] == [] and local[1]["render_modes"] == ["rgb_array"]
    assert remote[0] == local[0] and {**remote[1], "render_modes": None} == {**local[1], "render_modes": None}
    assert local[1]["render_fps"] == 30
