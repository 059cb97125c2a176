"""A hosted environment's info that the wire codec cannot carry ends RLlib's sampling with the refusal every other
path gives: the info key and the value's own type, under the call that met it; texts and NumPy bools in infos train.
An id's registered kwargs reach the simulator. Gym ids that name kestrix's creators in Tune's registry go at detach."""

import os

import gymnasium as gym
import pytest
from ray.tune.registry import ENV_CREATOR, _global_registry
from rllib_kit import live_rllib, small_ppo
from support import error_texts

import kestrix.rllib_hooks as hooks

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def live():
    simulator_env = {
        "PYTHONPATH": os.pathsep.join([HERE, os.path.dirname(HERE)]),
        "KESTRIX_ALLOWED_ENTRY_POINTS": "defect_envs,value_envs",
    }
    with live_rllib(simulator_env=simulator_env) as live:
        gym.register("KxSetInfo-v0", entry_point="defect_envs:SetInfoCartPole")
        gym.register("KxStatusInfo-v0", entry_point="value_envs:InfoValuesEnv")
        try:
            yield live
        finally:
            gym.registry.pop("KxSetInfo-v0", None)
            gym.registry.pop("KxStatusInfo-v0", None)


def training_error(config):
    """The texts of what building the algorithm and one train() raise (it must raise); the algorithm is stopped."""
    algo = None
    with pytest.raises(Exception) as raised:
        algo = config.build_algo()
        algo.train()
    if algo is not None:
        algo.stop()
    return error_texts(raised.value)


# (where the set is, env runners): 0 samples on the env runner in this process, 1 on a remote one (whose failure
# reaches train() through what it noted). The refusal used to read "ValueError: set" (no key), or to name the
# object array the simulator's vector env had batched the set into; a step's refusal read "could not be reset".
@pytest.mark.filterwarnings("ignore:.*Overriding environment rllib-single-agent-env-v0")  # RLlib's own, in-process
@pytest.mark.parametrize("at, runners", [("reset", 0), ("step", 0), ("reset", 1), ("step", 1)])
def test_an_info_the_codec_cannot_carry_is_refused_naming_key_and_type(live, at, runners):
    """train() raises the simulator's refusal of the info: its key, the type set, and the call that met it."""
    config = (
        small_ppo()
        .environment("KxSetInfo-v0", env_config={"at": at})
        .env_runners(num_env_runners=runners, num_envs_per_env_runner=2)
    )
    text = training_error(config)
    call = "stepped" if at == "step" else "reset"
    assert f"The vector environment could not be {call}" in text, text[-3000:]
    assert "info['seen'] holds a value of type set that the wire codec cannot carry" in text, text[-3000:]


# gymnasium's vector env on the simulator batches the texts and bools into object arrays, which ended training at
# the first reset ("info['status'] holds a value of type numpy.ndarray ... dtype object").
@pytest.mark.filterwarnings("ignore:.*Overriding environment rllib-single-agent-env-v0")  # RLlib's own, in-process
@pytest.mark.parametrize("runners, per_runner", [(0, 2), (1, 1)])
def test_texts_and_numpy_bools_in_infos_train_as_locally(live, runners, per_runner):
    """An env whose infos hold a status text, a NumPy bool_ flag and a float16 trains, with one or two envs per env
    runner, in this process or a remote env runner."""
    config = (
        small_ppo()
        .environment("KxStatusInfo-v0")
        .env_runners(num_env_runners=runners, num_envs_per_env_runner=per_runner)
    )
    algo = config.build_algo()
    try:
        assert algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0
    finally:
        algo.stop()


@pytest.mark.filterwarnings("ignore:.*Overriding environment rllib-single-agent-env-v0")  # RLlib's own, in-process
@pytest.mark.parametrize("runners", [0, 1])
def test_an_id_registered_with_kwargs_is_made_with_them(live, runners):
    """An id registered with kwargs= (here: the set comes at the step) is made on the simulator with those kwargs,
    as gym.make makes it locally. (They were dropped: the env was made with its defaults, and failed at reset.)"""
    gym.register("KxSetInfoAtStep-v0", entry_point="defect_envs:SetInfoCartPole", kwargs={"at": "step"})
    try:
        config = small_ppo().environment("KxSetInfoAtStep-v0").env_runners(num_env_runners=runners)
        text = training_error(config)
    finally:
        gym.registry.pop("KxSetInfoAtStep-v0", None)
    assert "The vector environment could not be stepped" in text, text[-3000:]


def test_simulator_serves_on_and_aliases_go_at_detach(live):
    """After those refusals the simulator trains the next build; the gym id it registered in Tune's registry (the
    config keeps the user's id) is taken out again, so that RLlib makes that id itself once kestrix is gone."""
    algo = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1).build_algo()
    try:
        assert algo.train()["env_runners"]["num_env_steps_sampled_lifetime"] > 0
    finally:
        algo.stop()
    assert _global_registry.contains(ENV_CREATOR, "CartPole-v1")
    hooks.forget_rllib_aliases()
    assert not _global_registry.contains(ENV_CREATOR, "CartPole-v1")
    assert not hooks.is_kestrix_env("CartPole-v1")
