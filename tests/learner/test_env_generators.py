"""A remote environment's np_random is the environment's own generator, on every row of the paths table: a draw from
it on the trainer continues the stream the environment draws from on the simulator, in the order local code draws,
so a wrapper that draws from it (gymnasium's StickyAction) walks the local trajectory; where it cannot be followed
(RLlib's env runner serves its vector environment whole), reading it is refused with the remedy. Live: this process
as the trainer, a simulator child, the local server."""

import functools

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.wrappers import StickyAction
from paths import GymVector, Sb3Vector, SingleEnvs, _plain, all_paths, open_path, over_paths, rollout
from remote_kit import served, trainer

from kestrix._internal.environment.env_host import GymGroupEnvs

ENV_ID = "CartPole-v1"
SEED = 3
STEPS = 30
# StickyAction's repeat probability: high enough that a few of STEPS repeat.
STICKY = {"repeat_action_probability": 0.25}


@pytest.fixture(scope="module")
def server():
    with served() as s:
        yield s


def actions(n, steps=STEPS):
    return [[(t + i) % 2 for i in range(n)] for t in range(steps)]


def generators(path, handle):
    """The sub-environments' np_random as training code reaches each row's: the environment's own generator, or (a
    subprocess's environment) a copy of it as it stands; a vector environment served whole has one of its own."""
    raw = handle.raw
    if isinstance(handle, SingleEnvs):
        return [env.np_random for env in raw]
    if path == "make_vec":
        return [raw.np_random]  # CartPoleVectorEnv draws its sub-environments' resets from its own
    if isinstance(handle, GymVector):
        if isinstance(raw, gym.vector.AsyncVectorEnv):
            return list(raw.get_attr("np_random"))
        return [env.np_random for env in raw.envs]
    return raw.env_method("get_wrapper_attr", "np_random")


def drawn_between_steps(path, n=2):
    """reset(seed=SEED), then a draw from each sub-environment's np_random before every step and after the last,
    beside the steps' results: the draws move the generator the environments' next resets draw from."""
    handle = open_path(path, ENV_ID, n=n)
    try:
        rows = [_plain(handle.reset(seed=SEED))]
        for step_actions in actions(n):
            rows.append([g.uniform() for g in generators(path, handle)])
            rows.append(_plain(handle.step(step_actions)))
        rows.append([g.uniform() for g in generators(path, handle)])
        return rows
    finally:
        handle.close()


@over_paths(all_paths("RLlib env runner"))
def test_np_random_draws_continue_the_environments_stream(server, path):
    """Draws from each sub-environment's np_random after a seeded reset, interleaved with steps (whose episode ends
    reset from the same generator), give the numbers and the observations they give locally."""
    local = drawn_between_steps(path)
    with trainer(server, num_env_runners=1):
        remote = drawn_between_steps(path)
    assert remote == local


def test_an_rllib_env_runners_vector_environment_refuses_np_random(server):
    """RLlib's env runner serves its vector environment whole: its np_random (locally its sub-environments'
    generators) is refused with the remedy, not answered with a generator of the trainer's own."""
    with trainer(server, num_env_runners=1):
        handle = open_path("RLlib env runner", ENV_ID, n=2)
        try:
            handle.reset(seed=SEED)
            for name in ["np_random", "np_random_seed"]:
                with pytest.raises(AttributeError, match=r"run on the simulator.* config\.debugging\(seed=\.\.\.\)"):
                    getattr(handle.raw.env, name)
        finally:
            handle.close()


def sticky_make(env_id):
    return StickyAction(gym.make(env_id), **STICKY)


def sticky_vec_env(env_id, n, vec_env_cls=None):
    from stable_baselines3.common.env_util import make_vec_env

    return make_vec_env(env_id, n_envs=n, wrapper_class=StickyAction, wrapper_kwargs=STICKY, vec_env_cls=vec_env_cls)


def subproc_sticky(env_id, n):
    from stable_baselines3.common.vec_env import SubprocVecEnv

    return Sb3Vector(sticky_vec_env(env_id, n, SubprocVecEnv), n)


# The rows a wrapper of the user's goes around each sub-environment of, with StickyAction as that wrapper (a vector
# environment served whole has none: StickyAction has no vector form).
STICKY_PATHS = {
    "gym.make": lambda env_id, n: SingleEnvs([sticky_make(env_id) for _ in range(n)], n),
    "make_vec sync": lambda env_id, n: GymVector(
        gym.make_vec(env_id, num_envs=n, vectorization_mode="sync", wrappers=[lambda e: StickyAction(e, **STICKY)]), n
    ),
    "SyncVectorEnv factories": lambda env_id, n: GymVector(
        gym.vector.SyncVectorEnv([functools.partial(sticky_make, env_id)] * n), n
    ),
    "AsyncVectorEnv factories": lambda env_id, n: GymVector(
        gym.vector.AsyncVectorEnv([functools.partial(sticky_make, env_id)] * n), n
    ),
    "DummyVecEnv": lambda env_id, n: Sb3Vector(sticky_vec_env(env_id, n), n),
    "SubprocVecEnv": subproc_sticky,
}


def sticky_rollout(path, n=2):
    handle = STICKY_PATHS[path](ENV_ID, n)
    try:
        return rollout(handle, SEED, actions(n, steps=60))
    finally:
        handle.close()


@pytest.mark.parametrize("path", list(STICKY_PATHS))
def test_sticky_actions_walk_the_local_trajectory(server, path):
    """gymnasium's StickyAction around each sub-environment draws from the environment's generator between its
    steps: the remote trajectory is the local one (SB3's make_vec_env with wrapper_class=StickyAction among them)."""
    local = sticky_rollout(path)
    with trainer(server, num_env_runners=1):
        remote = sticky_rollout(path)
    assert remote == local


def written(path):
    """A Generator written to each sub-environment's np_random, then unseeded resets and steps: what the resets draw
    from it, what is left in it, and np_random_seed."""
    n = 2
    handle = open_path(path, ENV_ID, n=n)
    written = [np.random.default_rng(11 + i) for i in range(n)]
    try:
        handle.reset(seed=SEED)
        if isinstance(handle, SingleEnvs):
            for env, g in zip(handle.raw, written):
                env.np_random = g
        else:
            for i, g in enumerate(written):
                handle.raw.set_attr("np_random", g, indices=[i])
        rows = [_plain(handle.reset())]
        rows.append(_plain(handle.step([0] * n)))
        if isinstance(handle, SingleEnvs):
            rows.append([env.np_random_seed for env in handle.raw])
        # In this process the written Generators are the environments' own, and moved with their resets.
        rows.append([g.uniform() for g in (written if path != "SubprocVecEnv" else generators(path, handle))])
        return rows
    finally:
        handle.close()


@over_paths(["gym.make", "DummyVecEnv", "SubprocVecEnv"])
def test_a_generator_written_to_np_random_is_the_one_the_environment_draws_from(server, path):
    """np_random takes a write as locally: the environment's next unseeded reset draws from the Generator written,
    which moves with it, and np_random_seed reads -1."""
    local = written(path)
    with trainer(server, num_env_runners=1):
        remote = written(path)
    assert remote == local


def reset_after_close(path):
    """A seeded reset, close(), then an unseeded reset and a draw: locally the closed environment, its generator
    with it, goes on."""
    n = 2
    handle = open_path(path, ENV_ID, n=n)
    try:
        rows = [_plain(handle.reset(seed=SEED))]
        handle.close()
        rows.append(_plain(handle.reset()))
        rows.append([g.uniform() for g in generators(path, handle)])
        return rows
    finally:
        handle.close()


@over_paths(["gym.make", "DummyVecEnv"])
def test_an_environment_made_again_after_close_goes_on_with_its_generator(server, path):
    """A reset after close, which makes the environment again on its env runner, draws from the generator the
    closed one left, as the local environment does."""
    local = reset_after_close(path)
    with trainer(server, num_env_runners=1):
        remote = reset_after_close(path)
    assert remote == local


def test_what_cannot_be_followed_is_refused_with_the_remedy(server):
    """A write of no numpy Generator, or of one another remote environment holds, is refused saying what to do, as
    is reading the sub-environments' generators of a SyncVectorEnv served whole; the environments go on."""
    with trainer(server, num_env_runners=1):
        whole = gym.make_vec("Pendulum-v1", num_envs=2)  # a SyncVectorEnv locally, whose np_random are its envs'
        whole.reset(seed=SEED)
        for name in ["np_random", "np_random_seed"]:
            with pytest.raises(
                AttributeError, match=rf"^'{name}' of the sub-environments .* vectorization_mode=\"sync\""
            ):
                getattr(whole, name)
        whole.close()
        first, second = gym.make(ENV_ID), gym.make(ENV_ID)
        first.reset(seed=SEED)
        with pytest.raises(TypeError, match=r"takes a numpy\.random\.Generator .* Got RandomState"):
            first.np_random = np.random.RandomState(1)
        with pytest.raises(ValueError, match=r"Give each environment a Generator of its own"):
            second.np_random = first.np_random
        second.reset(seed=SEED)
        assert second.np_random.bit_generator.state == first.np_random.bit_generator.state
        first.close(), second.close()


# --- the simulator's side, fed directly ------------------------------------------------------------------------


@pytest.fixture
def group():
    envs = GymGroupEnvs()
    envs.make({"0": ENV_ID})
    try:
        yield envs
    finally:
        envs.close()


def position(generator, seed=SEED, new=False):
    """A generator's position in its travelling form, as a trainer sends it."""
    state = generator.bit_generator.state
    carried = {k: {kk: str(vv) for kk, vv in v.items()} if isinstance(v, dict) else v for k, v in state.items()}
    name = carried.pop("bit_generator")
    return {"bit_generator": name, "position": carried, "seed": seed, "new": new}


@pytest.mark.parametrize(
    "sent, said",
    [
        ({"bit_generator": "os.system", "position": {}}, "the trainer cannot follow"),
        ({"bit_generator": "PCG64", "position": []}, "its position is no map"),
        ({"bit_generator": "PCG64", "position": {"state": {"state": "9" * 65, "inc": "1"}}}, "at most 64 digits"),
        ({"bit_generator": "PCG64", "position": {"state": {"state": 1}}}, "cannot be taken"),
        ({"bit_generator": "PCG64", "position": {"a": {"b": {"c": {"d": {}}}}}}, "nests deeper"),
        ("PCG64", "not a map"),
    ],
)
def test_a_malformed_position_fails_the_request_before_any_environment_moves(group, sent, said):
    """A position the simulator cannot take fails its step with ValueError saying why, with no environment stepped;
    the next request is served."""
    group.reset({"0": SEED})
    before = group.env_by_key["0"].unwrapped.state.copy()
    with pytest.raises(ValueError, match=said):
        group.step({"0": 1}, {"0": sent})
    assert (group.env_by_key["0"].unwrapped.state == before).all()
    assert "obs" in group.step({"0": 1})["0"]


def test_the_simulator_tells_a_position_only_when_the_trainer_does_not_hold_it(group):
    """A make and a seeded reset tell the generator; a step that drew nothing tells nothing; a position taken from
    the trainer is not told back; a draw on the simulator is."""
    reset = group.reset({"0": SEED})["0"]
    assert reset["np_random"]["new"] and reset["np_random"]["seed"] == SEED
    assert "np_random" not in group.step({"0": 1})["0"]
    mine = np.random.default_rng(7)
    assert "np_random" not in group.step({"0": 1}, {"0": position(mine, seed=-1, new=True)})["0"]
    env = group.env_by_key["0"].unwrapped
    assert env.np_random.bit_generator.state == mine.bit_generator.state and env.np_random_seed == -1
    env.np_random.uniform()
    told = group.step({"0": 0})["0"]["np_random"]
    assert not told["new"] and told["position"]["state"]["state"] == str(
        env.np_random.bit_generator.state["state"]["state"]
    )


def draw_refused_step_reset():
    """A draw from np_random, a step refused before it reaches the environment (a set as the action), and a reset,
    which draws the initial state from where the draw left the generator."""
    env = gym.make(ENV_ID)
    try:
        env.reset(seed=SEED)
        drawn = env.np_random.uniform()
        with pytest.raises(Exception):  # noqa: B017 - locally the environment's assert, remotely the refusal
            env.step({1, 2})
        return drawn, _plain(env.reset()[0])
    finally:
        env.close()


def test_a_refused_step_leaves_the_generators_position_to_the_next_call(server):
    """A step whose action cannot be sent takes nothing to the simulator, the position the trainer's draw left
    included: the next reset takes it, and starts where the local one does. It used to be counted as taken."""
    local = draw_refused_step_reset()
    with trainer(server, num_env_runners=1):
        remote = draw_refused_step_reset()
    assert remote == local
