"""RLlib integration: config token, env creator and registration, build hook, Ray runtime env, ray switch, apply and detach."""

import base64
import json
import os
import pathlib
import pickle
import subprocess
import sys
import types

import gymnasium as gym
import pytest
import ray
import ray.tune
import ray.tune.registry as tune_registry
from gymnasium.envs.classic_control import CartPoleEnv
from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.env.env_context import EnvContext
from support import MS

import kestrix
import kestrix.rllib_hooks as hooks
from kestrix._internal import error_model
from kestrix._internal.learner import gym_patch
from kestrix._internal.learner import rllib_patch as rp

KEY = "kx-secret-key-0123456789"
SALT, MAC = 16, 32

# The make option under which a registration carries the trainer's EnvSpec.
SPEC_OPTION = "kestrix_env_spec"


def token_bytes(token):
    return bytearray(base64.b64decode(token))


def registered_token(name):
    """The config token that Tune's registry holds for a name registered by kestrix."""
    creator = tune_registry._global_registry.get(tune_registry.ENV_CREATOR, name)
    assert creator.func is rp.kestrix_env_creator
    return creator.keywords["token"]


@pytest.fixture
def no_key(monkeypatch):
    """No API key in this process: none held by a trainer, none in the environment."""
    monkeypatch.delenv(rp.API_KEY_ENV, raising=False)
    assert not rp._IS_RLLIB_PATCHED


@pytest.fixture
def kestrix_registry(monkeypatch):
    """The gym integration's map of ids registered through its hook, emptied for the test."""
    registry = gym_patch._global_kestrix_registry
    saved = dict(registry)
    registry.clear()
    yield registry
    registry.clear()
    registry.update(saved)


@pytest.fixture
def capture_wrapper(monkeypatch):
    """The env creator hands its wrapper configuration to this in place of MultiAgentEnvWrapper."""
    monkeypatch.setattr(rp, "MultiAgentEnvWrapper", dict)


# --- config token ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, {}),
        ({"url": "ws://127.0.0.1:1/ws", "worker_id": "trainer-01abcdef"}, None),
        (
            {"t": (1, 2), 3: "x", "nested": {"a": [None, True, 1.5]}},
            {"t": [1, 2], "3": "x", "nested": {"a": [None, True, 1.5]}},
        ),
        ({"text": "äö €"}, None),
    ],
)
def test_token_round_trip(config, expected):
    """A configuration comes back from its token in its JSON form, and the masked text is as long as the JSON."""
    token = rp.KestrixConfig(config).encode()
    assert rp.KestrixConfig.from_token(token) == (config if expected is None else expected)
    json_length = len(json.dumps(config, separators=(",", ":")).encode())
    assert len(token_bytes(token)) == SALT + MAC + json_length


def test_every_encoding_draws_a_fresh_salt():
    """Two tokens of one configuration differ and decode alike."""
    config = rp.KestrixConfig(worker_id="w")
    first, second = config.encode(), config.encode()
    assert first != second
    assert rp._decode_token(first) == rp._decode_token(second) == {"worker_id": "w"}


@pytest.mark.parametrize("offset", [0, SALT - 1, SALT, SALT + MAC - 1, SALT + MAC, -1])
def test_flipped_bit_fails_the_check(offset):
    """A bit flipped in the salt, the check value or the masked text is refused with the integrity error."""
    raw = token_bytes(rp._encode_dict({"worker_id": "w", "url": "ws://x"}))
    raw[offset] ^= 0x04
    with pytest.raises(ValueError, match="damaged or truncated"):
        rp._decode_token(base64.b64encode(bytes(raw)).decode())


@pytest.mark.parametrize("length", [0, 1, SALT, SALT + MAC - 1])
def test_short_token_fails_the_check(length):
    """A token shorter than salt plus check value is an integrity error, not an index error."""
    raw = token_bytes(rp._encode_dict({"a": 1}))[:length]
    with pytest.raises(ValueError, match="damaged or truncated"):
        rp._decode_token(base64.b64encode(bytes(raw)).decode())


def test_token_errors_of_the_readers_pass_through():
    """Bad base64 and a value JSON cannot write fail with their own errors."""
    with pytest.raises(ValueError):
        rp.KestrixConfig.from_token("not base64 at all!")  # binascii.Error is a ValueError
    with pytest.raises(TypeError):
        rp.KestrixConfig(x={1, 2}).encode()


def test_xor_masks_and_unmasks():
    """_xor repeats the key over the data and undoes itself."""
    assert rp._xor(b"\x00\x00\x00\x00\x00", b"ab") == b"ababa"
    assert rp._xor(rp._xor(b"payload", b"k3y"), b"k3y") == b"payload"
    assert rp._xor(b"", b"k") == b""


def test_from_token_builds_the_called_class():
    """from_token on a subclass gives an instance of the subclass."""
    Sub = type("Sub", (rp.KestrixConfig,), {})
    assert type(Sub.from_token(rp.KestrixConfig(a=1).encode())) is Sub


def test_printed_config_masks_key_like_entries():
    """Entries whose key names a key or a secret print masked; reveal and the entries keep the values."""
    config = rp.KestrixConfig(api_key=KEY, client_secret="s3", API_KEY="shown-upper", worker_id="w")
    printed = f"{config} {config!r} {[config]}"
    assert KEY not in printed and "s3" not in printed
    assert "shown-upper" in printed and "'w'" in printed
    assert config["api_key"] == KEY and config.reveal() == dict(config) and type(config.reveal()) is dict


# --- env creator -------------------------------------------------------------------------------


def creator_token(**entries):
    registration = rp._set_default_rllib_config(
        "CartPole-v1" + rp.REGISTRATION_TAG, "m:Env", {"url": "ws://h", "worker_id": "w", **entries}
    )
    return rp.KestrixConfig(registration).encode()


def test_creator_builds_wrapper_config(monkeypatch, no_key, capture_wrapper):
    """The creator takes the runner's indices and count, untags the id and adds the key from the process environment."""
    monkeypatch.setenv(rp.API_KEY_ENV, KEY)
    config = rp.kestrix_env_creator(EnvContext({"num_envs": 3}, worker_index=2), creator_token())
    assert config["worker_index"] == 2 and config["vector_index"] == 0
    assert config["num_envs"] == 3 and config["is_vec"] is True
    assert config["env_id"] == "CartPole-v1" and config["entry_point"] == "m:Env"
    assert config["url"] == "ws://h" and config["worker_id"] == "w" and config["api_key"] == KEY
    assert "env_runner_id" not in config


def test_creator_without_count_and_with_tag_only_at_the_end(monkeypatch, no_key, capture_wrapper):
    """No count entry gives num_envs None; only a trailing tag is removed."""
    monkeypatch.setenv(rp.API_KEY_ENV, KEY)
    token = rp.KestrixConfig({"env_id": "a@kestrix-b", "url": "u"}).encode()
    config = rp.kestrix_env_creator(EnvContext({}, worker_index=1), token)
    assert config["num_envs"] is None and config["env_id"] == "a@kestrix-b"


def test_creator_refuses_further_sub_environments(no_key, capture_wrapper):
    """A context with vector_index other than 0 is refused before the token is read."""
    with pytest.raises(ValueError, match="one environment per RLlib env runner"):
        rp.kestrix_env_creator(EnvContext({}, worker_index=1, vector_index=1), "not a token")


def test_creator_in_rllibs_vector_form_builds_a_vector_env_config(monkeypatch, no_key):
    """Called once with a plain dict (RLlib's vector entry point: env_config plus num_envs, no indexes), the creator
    gives a VectorEnvWrapper config with the count and a runner id of its own that is no slot number."""
    monkeypatch.setenv(rp.API_KEY_ENV, KEY)
    monkeypatch.setattr(rp, "VectorEnvWrapper", dict)
    token = creator_token()
    first = rp.kestrix_env_creator({"num_envs": 4, "cap": 15}, token)
    second = rp.kestrix_env_creator({"num_envs": 4}, token)
    assert first["num_envs"] == 4 and first["is_vec"] is True and first["env_id"] == "CartPole-v1"
    assert first["api_key"] == KEY and first["worker_id"] == "w"
    assert first["env_runner_id"].startswith("rllib-") and first["env_runner_id"] != second["env_runner_id"]
    assert first["make_options"] == {"cap": 15} and "make_options" not in second  # env_config: the envs' kwargs


def test_worker_without_key_fails_with_no_api_key_error(no_key, capture_wrapper):
    """A Ray worker whose environment has no key cannot build its environment."""
    with pytest.raises(error_model.NoApiKeyError, match="KESTRIX_API_KEY"):
        rp.kestrix_env_creator(EnvContext({"num_envs": 1}, worker_index=1), creator_token())


def test_evaluation_runners_get_their_own_runner_ids(monkeypatch, no_key, capture_wrapper):
    """Evaluation env runners reuse RLlib's worker indexes; their runner ids come after the training runners'."""
    monkeypatch.setenv(rp.API_KEY_ENV, KEY)
    token = creator_token()
    training = [rp.kestrix_env_creator(EnvContext({"num_envs": 1}, worker_index=i), token) for i in (0, 1, 2)]
    evaluation = [
        rp.kestrix_env_creator(EnvContext({"num_envs": 1, "kestrix_eval_runner_base": 2}, worker_index=i), token)
        for i in (1, 2)
    ]
    ids = [c.get("env_runner_id", c["worker_index"]) for c in training + evaluation]
    assert ids == [0, 1, 2, 3, 4]


def test_update_env_config_for_further_sub_environments():
    """A vector_index other than 0 gives num_envs None and is_vec False; the given map is untouched."""
    given = rp.KestrixConfig(url="u")
    updated = rp._update_rllib_env_config(given, 4, 3, 7)
    assert updated == {"url": "u", "worker_index": 4, "vector_index": 3, "num_envs": None, "is_vec": False}
    assert type(updated) is dict and given == {"url": "u"}


# --- registration ------------------------------------------------------------------------------


def test_registration_config_overwrites_the_callers_entries():
    """The seven registration entries win over the caller's map, which keeps its own values."""
    caller = {"worker_index": 5, "url": "u"}
    config = rp._set_default_rllib_config("n", None, caller)
    assert config == {
        "worker_index": 0,
        "url": "u",
        "env_id": "n",
        "vector_index": 0,
        "observation_space": None,
        "action_space": None,
        "is_vec": True,
        "entry_point": None,
    }
    assert caller == {"worker_index": 5, "url": "u"}


def test_register_env_registers_the_creators_entry_point():
    """kestrix_register_env registers the name with Tune's registry, served from the creator's entry point."""
    rp.kestrix_register_env("kx-test-register", CartPoleEnv, {"url": "u", "api_key": KEY})
    registration = rp._decode_token(registered_token("kx-test-register"))
    assert registration["entry_point"] == "gymnasium.envs.classic_control.cartpole:CartPoleEnv"
    assert registration["env_id"] == "kx-test-register" and registration["url"] == "u"
    # A caller's config may hold the key; the registration never does.
    assert "api_key" not in registration and KEY not in json.dumps(registration)
    assert hooks.is_kestrix_env("kx-test-register")


def test_register_env_refuses_what_cannot_be_called():
    """A creator that is not callable is a TypeError carrying it; nothing is registered."""
    with pytest.raises(TypeError) as caught:
        rp.kestrix_register_env("kx-test-not-callable", 42, {})
    assert caught.value.args[1] == 42
    assert not tune_registry._global_registry.contains(tune_registry.ENV_CREATOR, "kx-test-not-callable")


def test_gym_id_becomes_its_tagged_registration(kestrix_registry):
    """A gym id is served under its tagged name, registered with the EnvSpec's entry point and the config."""
    name = rp.untag_registered_env("CartPole-v1", {"url": "u", "session_info": "s-1"})
    assert name == "CartPole-v1" + rp.REGISTRATION_TAG
    registration = rp._decode_token(registered_token(name))
    assert registration["entry_point"] == "gymnasium.envs.classic_control.cartpole:CartPoleEnv"
    assert registration["session_info"] == "s-1" and registration["env_id"] == name
    assert rp.untag_registered_env(name) == name  # a tagged name is not tagged twice


def test_gym_id_with_callable_entry_point(kestrix_registry, monkeypatch):
    """A spec whose entry point is a callable registers the callable's entry-point text."""
    spec = gym.envs.registration.EnvSpec("KxCallable-v0", entry_point=CartPoleEnv)
    monkeypatch.setitem(gym.registry, "KxCallable-v0", spec)
    name = rp.untag_registered_env("KxCallable-v0")
    assert (
        rp._decode_token(registered_token(name))["entry_point"] == "gymnasium.envs.classic_control.cartpole:CartPoleEnv"
    )


def test_gym_id_registration_carries_its_registered_kwargs(kestrix_registry, monkeypatch):
    """A spec's kwargs become the make options of its registration (the simulator makes the id from its entry
    point); kwargs that cannot travel as data are refused naming the id, not dropped."""
    spec = gym.envs.registration.EnvSpec("KxKwargs-v0", entry_point="m:Env", kwargs={"level": 3})
    monkeypatch.setitem(gym.registry, "KxKwargs-v0", spec)
    name = rp.untag_registered_env("KxKwargs-v0")
    options = rp._decode_token(registered_token(name))["make_options"]
    # The spec travels beside the kwargs, so the simulator makes the id as this trainer registers it.
    spec = options.pop(SPEC_OPTION)
    assert options == {"level": 3} and spec["kwargs"] == {"level": 3}
    monkeypatch.setitem(
        gym.registry,
        "KxKwargs-v0",
        gym.envs.registration.EnvSpec("KxKwargs-v0", entry_point="m:Env", kwargs={"level": object()}),
    )
    with pytest.raises(ValueError, match="cannot serve 'KxKwargs-v0' to RLlib"):
        rp.untag_registered_env("KxKwargs-v0")


def test_id_registered_through_the_gym_hook_is_registered_with_rllib(kestrix_registry):
    """An id that only the trainer's gym registry knows reaches RLlib's env runners through Tune's registry."""
    kestrix_registry["KxHooked-v0"] = "my_envs.module:HookedEnv"
    assert rp.untag_registered_env("KxHooked-v0", {"url": "u"}) == "KxHooked-v0"
    registration = rp._decode_token(registered_token("KxHooked-v0"))
    assert registration["entry_point"] == "my_envs.module:HookedEnv" and registration["url"] == "u"


def test_hooked_ids_are_read_from_the_gym_hooks_current_registry(monkeypatch):
    """Once the gym patch has replaced its map of hooked ids (as its detach does, before a start again), an id
    registered through the hook afterwards still reaches RLlib's env runners."""
    monkeypatch.setattr(gym_patch, "_global_kestrix_registry", {"KxAgain-v0": "my_envs.module:AgainEnv"})
    assert rp.untag_registered_env("KxAgain-v0", {"url": "u"}) == "KxAgain-v0"
    assert rp._decode_token(registered_token("KxAgain-v0"))["entry_point"] == "my_envs.module:AgainEnv"


def test_unknown_name_stays_and_registers_nothing(kestrix_registry):
    """A name known to neither registry, or a class, comes back unchanged."""
    assert rp.untag_registered_env("kx-nowhere-v0") == "kx-nowhere-v0"
    assert not tune_registry._global_registry.contains(tune_registry.ENV_CREATOR, "kx-nowhere-v0")
    assert rp.untag_registered_env(CartPoleEnv) is CartPoleEnv


# --- build hook --------------------------------------------------------------------------------


@pytest.fixture
def sessions(monkeypatch):
    """Records the build hook's session requests and grants what the test sets."""
    asked = []
    grant = {"runners": None}

    def open_vorel_envs(config, n):
        asked.append((dict(config), n))
        return ("session-01abcdef", n, n if grant["runners"] is None else grant["runners"])

    monkeypatch.setattr(rp, "open_vorel_envs", open_vorel_envs)
    yield types.SimpleNamespace(asked=asked, grant=grant)
    # The gym ids a build named in Tune's registry: later tests' RLlib makes them itself.
    hooks.forget_rllib_aliases()


def two_policies(config):
    return config.multi_agent(policies={"a", "b"}, policy_mapping_fn=rp._map_to_shared_policy)


@pytest.mark.parametrize(
    "env_config, per_runner, runners, granted, expected_num_envs, expected_asked, expected_runners",
    [
        ({"num_envs": 4}, 2, 1, None, 4, 2, 1),
        ({}, 3, 1, None, 3, 2, 1),
        ({}, 1, 0, 1, 1, 1, 0),
        ({}, 1, 4, 3, 1, 5, 2),
    ],
)
@pytest.mark.parametrize("multi_agent", [False, True])
def test_build_hook_counts(
    sessions,
    kestrix_registry,
    env_config,
    per_runner,
    runners,
    granted,
    expected_num_envs,
    expected_asked,
    expected_runners,
    multi_agent,
):
    """R+1 runners asked, the grant less one kept; a multi-agent config gets one group of the runner's count per
    runner (in env_config), a single-agent config keeps that many envs per runner in RLlib's vector form."""
    sessions.grant["runners"] = granted
    config = (
        PPOConfig()
        .environment("CartPole-v1", env_config=dict(env_config))
        .env_runners(num_env_runners=runners, num_envs_per_env_runner=per_runner)
    )
    if multi_agent:
        two_policies(config)
    rp.kestrix_build_algo(config, rp.KestrixConfig(url="u", worker_id="w").encode())
    if multi_agent:
        assert config.env_config["num_envs"] == expected_num_envs and config.num_envs_per_env_runner == 1
        assert set(config.policies) == {"a", "b"}
    else:
        assert config.env_config == env_config and config.num_envs_per_env_runner == expected_num_envs
        assert config.gym_env_vectorize_mode == "vector_entry_point" and set(config.policies) == {"default_policy"}
    assert sessions.asked[0] == ({"url": "u", "worker_id": "w"}, expected_asked)
    assert config.num_env_runners == expected_runners
    # The config keeps its gym id, which names in Tune's registry the creator of this build's registration.
    assert config.env == "CartPole-v1"
    assert rp._decode_token(registered_token(config.env))["session_info"] == "session-01abcdef"


def test_build_hook_serves_a_config_an_earlier_build_rewrote(sessions, kestrix_registry):
    """A config holding the tagged name (saved by an earlier release, which wrote it into configs) is served again
    from its gym id, with this build's session, and given back that id."""
    config = PPOConfig().environment("CartPole-v1" + rp.REGISTRATION_TAG)
    rp.kestrix_build_algo(config, rp.KestrixConfig(url="u").encode())
    assert len(sessions.asked) == 1 and config.env == "CartPole-v1"
    registration = rp._decode_token(registered_token(config.env))
    assert registration["session_info"] == "session-01abcdef" and registration["entry_point"].endswith(":CartPoleEnv")


@pytest.mark.parametrize(
    "mode, asked", [("sync", "sync"), ("async", "sync"), ("vector_entry_point", "vector_entry_point")]
)
def test_build_hook_keeps_the_configs_vectorize_mode_for_the_simulator(
    sessions, kestrix_registry, no_key, monkeypatch, mode, asked
):
    """RLlib is switched to its vector entry point form, and the config's own vectorize mode goes to the simulator's
    make_vec (an async env as the sync one, which seeds alike): the sub-environments are made, and seeded, as RLlib
    makes them locally. It rides in the registration, not in the session request."""
    config = PPOConfig().environment("CartPole-v1").env_runners(num_envs_per_env_runner=4)
    config.gym_env_vectorize_mode = mode
    rp.kestrix_build_algo(config, rp.KestrixConfig(url="u", worker_id="w").encode())
    assert config.gym_env_vectorize_mode == "vector_entry_point" and "vectorization_mode" not in sessions.asked[0][0]
    monkeypatch.setenv(rp.API_KEY_ENV, KEY)
    monkeypatch.setattr(rp, "VectorEnvWrapper", dict)
    made = rp.kestrix_env_creator({"num_envs": 4, "cap": 15}, registered_token(config.env))
    options = dict(made["make_options"])
    assert options.pop(SPEC_OPTION)["max_episode_steps"] == 500
    assert options == {"cap": 15, "vectorization_mode": asked} and "vectorization_mode" not in made


def test_build_hook_leaves_locally_made_envs_alone_and_says_so(sessions, kestrix_registry, capsys):
    """An env class is made by RLlib itself: no session is opened, nothing is rewritten, one line says so."""
    local = PPOConfig().environment(CartPoleEnv).env_runners(num_env_runners=2, num_envs_per_env_runner=3)
    rp.kestrix_build_algo(local, rp.KestrixConfig(url="u").encode())
    assert not sessions.asked and local.env is CartPoleEnv and local.num_envs_per_env_runner == 3
    assert local.num_env_runners == 2 and local.restart_failed_env_runners
    out = capsys.readouterr().out
    assert len(out.strip().splitlines()) == 1 and "RLlib makes this environment itself" in out


@pytest.mark.parametrize("ignore, restart", [(False, False), (True, True)])
def test_build_hook_lets_lost_env_runners_fail_the_training(sessions, kestrix_registry, ignore, restart):
    """Restarting an env runner whose simulator is gone only fails again: its error is raised instead, unless the
    config asks for env runner failures to be ignored."""
    config = PPOConfig().environment("CartPole-v1").fault_tolerance(ignore_env_runner_failures=ignore)
    rp.kestrix_build_algo(config, rp.KestrixConfig(url="u").encode())
    assert config.restart_failed_env_runners is restart


@pytest.mark.parametrize("eval_runners, interval, asked, base", [(2, 1, 5, 2), (0, 1, 4, 3), (0, None, 3, None)])
def test_build_hook_gives_evaluation_runners_their_own_ids(
    sessions, kestrix_registry, eval_runners, interval, asked, base
):
    """The session holds the evaluation runners too, and their ids start past the training runners'."""
    config = (
        PPOConfig()
        .environment("CartPole-v1")
        .env_runners(num_env_runners=2)
        .evaluation(evaluation_num_env_runners=eval_runners, evaluation_interval=interval)
    )
    rp.kestrix_build_algo(config, rp.KestrixConfig(url="u").encode())
    assert sessions.asked[0][1] == asked and config.num_env_runners == 2
    evaluation = config.get_evaluation_config_object()
    assert evaluation.env_config.get("kestrix_eval_runner_base") == base
    assert evaluation.env == config.env


def test_build_hook_refuses_a_damaged_token_before_touching_the_config(sessions):
    """A token that does not decode leaves the algorithm config as it was."""
    config = PPOConfig().environment("CartPole-v1").env_runners(num_envs_per_env_runner=3)
    with pytest.raises(ValueError):
        rp.kestrix_build_algo(config, base64.b64encode(b"x" * 60).decode())
    assert config.num_envs_per_env_runner == 3 and "num_envs" not in config.env_config and not sessions.asked


# --- runtime environment -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "override, expected",
    [
        (None, "kestrix==" + kestrix.__version__),
        ("latest", "kestrix==" + kestrix.__version__),
        ("  Current ", "kestrix==" + kestrix.__version__),
        ("1.4", "kestrix==1.4"),
        (" 2.0.1rc2 ", "kestrix==2.0.1rc2"),
        ("1.0.post1.dev3", "kestrix==1.0.post1.dev3"),
        ("kestrix==1.4", None),
        (">=1.4", None),
        ("1.4; python_version>'3'", None),
        ("git+https://example.invalid/kestrix.git", None),
        ("https://example.invalid/kestrix-1.4.whl", None),
        ("--index-url https://example.invalid 1.4", None),
        ("-e .", None),
        ("1.4 --hash=sha256:00", None),
        ("", None),
    ],
)
def test_pinned_requirement(monkeypatch, override, expected):
    """Only a plain version is taken from the override; the requirement is always kestrix==<version>."""
    if override is None:
        monkeypatch.delenv(rp.PIN_OVERRIDE_ENV, raising=False)
    else:
        monkeypatch.setenv(rp.PIN_OVERRIDE_ENV, override)
    if expected is None:
        with pytest.raises(error_model.KestrixConfigError, match=rp.PIN_OVERRIDE_ENV) as caught:
            rp._pin_or_latest()
        assert override not in str(caught.value) or not override.strip()
    else:
        assert rp._pin_or_latest() == expected


@pytest.mark.parametrize("version", ["", "0.0.0", "unknown"])
def test_unknown_version_is_never_a_bare_requirement(monkeypatch, version):
    """Without a usable running version nothing is pinned, and no bare `kestrix` is handed to pip."""
    monkeypatch.delenv(rp.PIN_OVERRIDE_ENV, raising=False)
    monkeypatch.setattr(kestrix, "__version__", version)
    with pytest.raises(error_model.KestrixVersionError):
        rp._pin_or_latest()


@pytest.mark.parametrize(
    "runtime_env, provided",
    [
        ({"py_modules": [kestrix]}, True),
        ({"py_modules": [os.path.dirname(kestrix.__file__) + "/"]}, True),
        ({"py_modules": ["s3://bucket/kestrix.zip"]}, True),
        ({"py_modules": ["/wheels/kestrix-0.1.0-cp311-cp311-linux_x86_64.whl"]}, True),
        ({"pip": ["numpy", "Kestrix[colour]>=0.1"]}, True),
        ({"pip": {"packages": ["kestrix==0.1.0"]}}, True),
        ({"py_modules": ["/src/kestrix_experiments"]}, False),
        ({"py_modules": [types.ModuleType("kestrix_tools")]}, False),
        ({"pip": ["kestrix-plugins==1.0", "my-kestrix"]}, False),
        ({"working_dir": "/nowhere/kestrix"}, False),
        ({}, False),
    ],
)
def test_already_provided_compares_names_exactly(runtime_env, provided):
    """The package counts as provided only when a module or requirement is named kestrix exactly."""
    assert rp._user_already_provided(runtime_env) is provided


def test_working_dir_that_holds_the_package_provides_it(tmp_path):
    """A working_dir whose top level holds the kestrix package makes it importable on the workers."""
    (tmp_path / "kestrix").mkdir()
    (tmp_path / "kestrix" / "__init__.py").write_text("")
    assert rp._user_already_provided({"working_dir": str(tmp_path)})
    assert not rp._user_already_provided({"working_dir": str(tmp_path / "kestrix")})


@pytest.fixture
def quiet_key(no_key):
    """No key held, so a merge adds no env_vars."""


def test_without_virtualenv_the_package_folder_ships_as_a_module(quiet_key, monkeypatch, capsys):
    """Without virtualenv, py_modules names the package folder, which Ray unpacks as an importable package."""
    monkeypatch.setattr(rp, "_have_virtualenv", lambda: False)
    merged = rp._merge_runtime_env({"working_dir": "/my/project", "py_modules": ["/my/lib"]})
    folder = pathlib.Path(kestrix.__file__).resolve().parent
    assert merged == {"working_dir": "/my/project", "py_modules": ["/my/lib", str(folder)]}
    assert folder.name == "kestrix" and "working_dir" not in rp._merge_runtime_env()
    assert str(folder) in capsys.readouterr().out


def test_virtualenv_alone_never_selects_pip(quiet_key, monkeypatch):
    """With virtualenv importable but no version named, the package still ships from this machine (py_modules):
    pip would install on every Ray node whatever the index holds under this name."""
    monkeypatch.setattr(rp, "_have_virtualenv", lambda: True)
    monkeypatch.delenv(rp.PIN_OVERRIDE_ENV, raising=False)
    merged = rp._merge_runtime_env(None)
    assert "pip" not in merged and pathlib.Path(merged["py_modules"][0]).name == "kestrix"


def test_with_virtualenv_the_pinned_requirement_is_appended(quiet_key, monkeypatch, tmp_path):
    """Opted in (a version named) with virtualenv, the pin is appended once, after the user's requirements, in each
    pip form Ray takes."""
    monkeypatch.setattr(rp, "_have_virtualenv", lambda: True)
    monkeypatch.setenv(rp.PIN_OVERRIDE_ENV, "current")
    pin = "kestrix==" + kestrix.__version__
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("# pinned\nnumpy==2.0\n\ntorch\n")
    assert rp._merge_runtime_env(None) == {"pip": [pin]}
    assert rp._merge_runtime_env({"pip": ["numpy"]}) == {"pip": ["numpy", pin]}
    assert rp._merge_runtime_env({"pip": str(requirements)}) == {"pip": ["numpy==2.0", "torch", pin]}
    assert rp._merge_runtime_env({"pip": {"packages": ["numpy"], "pip_check": False}}) == {
        "pip": {"packages": ["numpy", pin], "pip_check": False}
    }


def test_provided_runtime_env_comes_back_equal_and_untouched(quiet_key, capsys):
    """A runtime env that provides the package gets nothing added, one notice, and is not changed."""
    given = {"py_modules": [kestrix], "pip": ["numpy"], "env_vars": {"A": "1"}}
    merged = rp._merge_runtime_env(given)
    assert merged == given and merged is not given and merged["pip"] is not given["pip"]
    assert capsys.readouterr().out.count("already provides kestrix") == 1


# --- ray switch --------------------------------------------------------------------------------


@pytest.fixture
def ray_calls(monkeypatch):
    """Ray's init and shutdown replaced by recorders before the switch captures them."""
    calls = []

    def init(*args, **kwargs):
        """Ray's init stand-in."""
        calls.append(("init", args, kwargs))
        return "started"

    def shutdown(*args, **kwargs):
        calls.append(("shutdown", args, kwargs))
        return "stopped"

    from kestrix._internal import teardown

    monkeypatch.setattr(ray, "init", init)
    monkeypatch.setattr(ray, "shutdown", shutdown)
    monkeypatch.setattr(rp, "_have_virtualenv", lambda: False)
    before = teardown.get_shutdown_manager()
    yield calls
    # The init wrapper locks a manager it made: leave none behind for later tests.
    made = teardown.get_shutdown_manager()
    if made is not None and made is not before:
        made.locked = False
        made._drop_singleton()


def test_switch_passes_calls_with_the_merged_runtime_env(ray_calls, quiet_key, capsys):
    """ray.init receives runtime_env with exactly the additions; other arguments pass unchanged."""
    init, shutdown = ray.init, ray.shutdown
    assert rp.patch_rllib_ray_switch() == (init, shutdown)
    assert ray.init.__name__ == "init" and ray.init.__doc__ == "Ray's init stand-in." and ray.init.__wrapped__ is init
    assert ray.init("auto", num_cpus=2, runtime_env=None) == "started"
    kind, args, kwargs = ray_calls[-1]
    assert args == ("auto",) and kwargs["num_cpus"] == 2
    assert list(kwargs["runtime_env"]) == ["py_modules"]
    assert "py_modules" in capsys.readouterr().out
    ray.init(runtime_env={"pip": ["numpy"], "py_modules": [kestrix]})
    assert ray_calls[-1][2]["runtime_env"] == {"pip": ["numpy"], "py_modules": [kestrix]}
    assert "runtime environment: {}" in capsys.readouterr().out


def test_switch_holds_kestrix_while_ray_runs(ray_calls, quiet_key):
    """ray.init locks the shutdown manager; ray.shutdown unlocks it and asks for the teardown before Ray stops."""
    from kestrix._internal import teardown

    rp.patch_rllib_ray_switch()
    ray.init()
    manager = teardown.get_shutdown_manager()
    assert manager is not None and manager.locked
    teardown.shutdown_kestrix()
    assert teardown.get_shutdown_manager() is manager  # ignored while Ray runs
    assert ray.shutdown("x", _exiting_interpreter=False) == "stopped"
    assert ray_calls[-1] == ("shutdown", ("x",), {"_exiting_interpreter": False})
    assert teardown.get_shutdown_manager() is None


def test_switch_again_after_restore_wraps_rays_own_functions(ray_calls, quiet_key):
    """Switch, restore, switch: each wrapper calls the function it captured, never an earlier wrapper."""
    init, shutdown = ray.init, ray.shutdown
    rp.patch_rllib_ray_switch()
    ray.init, ray.shutdown = init, shutdown
    rp.patch_rllib_ray_switch()
    assert ray.init.__wrapped__ is init and ray.shutdown.__wrapped__ is shutdown
    ray.init()
    assert [c[0] for c in ray_calls] == ["init"]


def test_init_notice_names_the_key_variable_but_never_its_value(ray_calls, monkeypatch, capsys):
    """With a key held, workers get it as an environment variable; the notice shows only the variable's name."""
    monkeypatch.setattr(hooks, "patch_rllib_build_algo", lambda token: None)
    monkeypatch.setattr(hooks, "patch_rllib_register_env", lambda token: None)
    init = ray.init
    rp.apply_kestrix_rllib("ws://127.0.0.1:1/ws", KEY, "trainer-01abcdef")
    try:
        ray.init(runtime_env={"env_vars": {"OTHER": "1"}})
        ray.init(runtime_env={"env_vars": {rp.API_KEY_ENV: "user-choice"}})
        ray.init()
    finally:
        rp.detach_kestrix_rllib()
    assert ray.init is init
    envs = [call[2]["runtime_env"]["env_vars"] for call in ray_calls]
    assert envs == [{"OTHER": "1", rp.API_KEY_ENV: KEY}, {rp.API_KEY_ENV: "user-choice"}, {rp.API_KEY_ENV: KEY}]
    out = capsys.readouterr().out
    assert KEY not in out and rp.API_KEY_ENV in out


# --- apply and detach --------------------------------------------------------------------------


def framework_places():
    return (
        AlgorithmConfig.__dict__["build_algo"],
        tune_registry.register_env,
        ray.tune.register_env,
        ray.init,
        ray.shutdown,
    )


@pytest.fixture
def clean_patch(no_key):
    """Records the framework places and checks after the test that a detach put every one back."""
    before = framework_places()
    yield before
    rp.detach_kestrix_rllib()
    assert framework_places() == before
    assert (
        rp._orig_rllib_build_algo is rp._orig_rllib_register_env is rp._orig_ray_init is rp._orig_ray_shutdown is None
    )


def test_apply_installs_every_hook_and_detach_puts_them_back(clean_patch, capsys):
    """Apply replaces the build method, both register_env names and the ray pair; detach restores the same objects."""
    build, register, tune_register, init, shutdown = clean_patch
    rp.apply_kestrix_rllib("ws://127.0.0.1:1/ws", KEY, "trainer-01abcdef")
    assert rp._IS_RLLIB_PATCHED
    assert AlgorithmConfig.__dict__["build_algo"] is not build and rp._orig_rllib_build_algo is build
    assert tune_registry.register_env is ray.tune.register_env is not register
    assert ray.init.__wrapped__ is init and ray.shutdown.__wrapped__ is shutdown
    assert (rp._orig_ray_init, rp._orig_ray_shutdown) == (init, shutdown)
    rp.detach_kestrix_rllib()
    assert framework_places() == clean_patch and not rp._IS_RLLIB_PATCHED
    out = capsys.readouterr().out
    assert "RLlib patched" in out and "RLlib patch removed" in out
    rp.detach_kestrix_rllib()
    assert capsys.readouterr().out == ""  # a second detach does nothing, silently


def test_second_apply_changes_nothing(clean_patch, monkeypatch, capsys):
    """An apply while applied prints its notice and neither makes a token nor calls a hook."""
    rp.apply_kestrix_rllib("ws://u", KEY, "w")
    installed = framework_places()
    monkeypatch.setattr(hooks, "patch_rllib_build_algo", None)
    rp.apply_kestrix_rllib("ws://other", "other-key", "w2")
    assert framework_places() == installed
    assert "already patched" in capsys.readouterr().out


def test_apply_after_a_failed_apply_does_not_wrap_its_own_hook(clean_patch, monkeypatch):
    """A failed apply leaves its build hook in place; the next apply writes the original back first."""
    build = clean_patch[0]
    real = hooks.patch_rllib_register_env

    def failing(token):
        raise RuntimeError("registration hook failed")

    monkeypatch.setattr(hooks, "patch_rllib_register_env", failing)
    with pytest.raises(RuntimeError):
        rp.apply_kestrix_rllib("ws://u", KEY, "w")
    assert not rp._IS_RLLIB_PATCHED and rp._orig_rllib_build_algo is build
    monkeypatch.setattr(hooks, "patch_rllib_register_env", real)
    rp.apply_kestrix_rllib("ws://u", KEY, "w")
    assert rp._orig_rllib_build_algo is build


def test_apply_keeps_the_key_out_of_every_registration(clean_patch):
    """register_env after apply registers a remote env whose token holds the address and worker id, not the key."""
    rp.apply_kestrix_rllib("ws://127.0.0.1:1/ws", KEY, "trainer-01abcdef")
    ray.tune.register_env("kx-test-user-env", CartPoleEnv)
    token = registered_token("kx-test-user-env")
    assert KEY not in rp._decode_token(token).values() and KEY not in json.dumps(rp._decode_token(token))
    assert rp._decode_token(token)["url"] == "ws://127.0.0.1:1/ws"


def make_cartpole(env_config):
    """A creator in RLlib's own shape, importable by the simulator."""
    return CartPoleEnv()


@pytest.mark.parametrize(
    "creator, why",
    [
        (lambda env_config: CartPoleEnv(), "lambda"),
        (types.FunctionType(make_cartpole.__code__, {"__name__": __name__}, "make_cartpole"), "names another object"),
    ],
)
def test_register_env_refuses_a_creator_no_simulator_can_import(clean_patch, creator, why):
    """A lambda or a function that is not importable under its name is refused at register_env, in one line that
    says what to do, and nothing is registered. (It used to fail only inside the env runners: IndexError at build.)"""
    rp.apply_kestrix_rllib("ws://127.0.0.1:1/ws", KEY, "trainer-01abcdef")
    with pytest.raises(error_model.RayRLlibPatchError, match=why) as raised:
        ray.tune.register_env("kx-test-unservable", creator)
    assert "top level of a module" in str(raised.value) and "\n" not in str(raised.value)
    assert "kx-test-unservable" not in hooks._kestrix_names
    ray.tune.register_env("kx-test-servable", make_cartpole)
    assert rp._decode_token(registered_token("kx-test-servable"))["entry_point"].endswith(":make_cartpole")


# --- live: PPO on the current API stack over a simulator process and the local server -----------

SIMULATOR = """
import kestrix
kestrix.init_kestrix({key!r}, "join_simulator", num_workers=1, num_env_runners=1, node_option={runners})
"""
# Env runners the simulator offers: the sessions of every build in this module, with room to spare.
SIMULATOR_RUNNERS = 8


@pytest.fixture(scope="module")
def live():
    """One Ray session, one simulator process and one trainer for the module; Ray is started and stopped through the wrappers."""
    from support import ROOT, eventually

    from kestrix._internal import bootstrap, teardown
    from kestrix._internal.learner.trainer_session import Trainer
    from kestrix._internal.node_core import VorelNode
    from localserver.background import ServerThread
    from localserver.pytest_plugin import TEST_API_KEY
    from localserver.server import LocalServer

    with ServerThread(LocalServer(api_keys=[TEST_API_KEY])) as server, pytest.MonkeyPatch.context() as mp:
        env = {**os.environ, "KESTRIX_SERVER_URL": server.url, "PYTHONPATH": ROOT}
        env.pop(rp.API_KEY_ENV, None)
        code = SIMULATOR.format(key=TEST_API_KEY, runners=SIMULATOR_RUNNERS)
        simulator = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL)
        teardowns = []
        try:
            eventually(lambda: any(p.role == "join_simulator" for p in server.peers), timeout=60_000 * MS)
            mp.setattr(VorelNode, "default_ws_url", server.url)
            mp.delenv(rp.API_KEY_ENV, raising=False)
            real_teardown = teardown.ShutdownManager._do_shutdown
            mp.setattr(
                teardown.ShutdownManager, "_do_shutdown", lambda self: (teardowns.append(1), real_teardown(self))
            )
            # As init_kestrix leaves it: the teardown detaches the RLlib patch because Ray was found at start.
            assert bootstrap._RAY_AVAILABLE
            node = VorelNode.instance(TEST_API_KEY, role="join_trainer")
            trainer = Trainer.instance(TEST_API_KEY)
            rp.apply_kestrix_rllib(node.ws_url, TEST_API_KEY, trainer.trainer_id)
            ray.init(num_cpus=3, include_dashboard=False, configure_logging=False)
            yield types.SimpleNamespace(server=server, key=TEST_API_KEY)
            ray.shutdown()
            ray.shutdown()  # Ray's own again: the teardown ran once
            assert teardowns == [1] and not rp._IS_RLLIB_PATCHED and not ray.is_initialized()
            assert VorelNode._instance is None
        finally:
            if ray.is_initialized():
                ray.shutdown()
            rp.detach_kestrix_rllib()
            Trainer._instance = None
            VorelNode._instance = None
            simulator.terminate()
            simulator.wait(timeout=30_000 * MS)


def small_ppo():
    """PPO with a few hundred steps per iteration: seconds, not minutes."""
    return PPOConfig().training(train_batch_size_per_learner=128, minibatch_size=64, num_epochs=1)


def train(algo, iterations):
    results = [algo.train() for _ in range(iterations)]
    sampled = results[-1]["env_runners"]["num_env_steps_sampled_lifetime"]
    episodes = sum(r["env_runners"].get("num_episodes", 0) for r in results)
    return sampled, episodes


def test_ppo_samples_remote_cartpole(live):
    """PPO on the current API stack trains on CartPole hosted by the simulator: steps sampled, episodes completed."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1, num_envs_per_env_runner=2)
    algo = config.build_algo()
    try:
        assert algo.config.env == "CartPole-v1" and algo.config.num_env_runners == 1
        sampled, episodes = train(algo, 2)
        assert sampled > 0 and episodes > 0
    finally:
        algo.stop()


def test_multi_agent_group_of_two(live):
    """A multi-agent config over a group of two hosted environments trains one policy per agent."""
    config = (
        small_ppo()
        .environment("CartPole-v1")
        .env_runners(num_env_runners=1, num_envs_per_env_runner=2)
        .multi_agent(policies={"p0", "p1"}, policy_mapping_fn=lambda agent_id, episode, **kw: f"p{agent_id}")
    )
    algo = config.build()  # the deprecated build reaches the hook too
    try:
        results = [algo.train() for _ in range(2)]
        assert results[-1]["env_runners"]["num_env_steps_sampled_lifetime"] > 0
        assert sum(r["env_runners"].get("num_episodes", 0) for r in results) > 0
        assert set(results[-1]["learners"]) >= {"p0", "p1"}
    finally:
        algo.stop()


def test_key_never_in_config_registry_or_checkpoint(live, tmp_path):
    """The API key is in no printed config, Tune registry entry, checkpoint file or frame the server received."""
    config = small_ppo().environment("CartPole-v1").env_runners(num_env_runners=1)
    algo = config.build_algo()
    try:
        train(algo, 1)
        printed = f"{config} {config.to_dict()} {algo.config.to_dict()} {algo.config.env_config}"
        assert live.key not in printed
        for name in hooks._kestrix_names:
            creator = tune_registry._global_registry.get(tune_registry.ENV_CREATOR, name)
            assert live.key.encode() not in pickle.dumps(creator)
            assert live.key not in json.dumps(rp._decode_token(creator.keywords["token"]))
        algo.save(str(tmp_path))
        files = [p for p in tmp_path.rglob("*") if p.is_file()]
        assert files and not [p for p in files if live.key.encode() in p.read_bytes()]
        assert live.server.received_containing(live.key) == []
    finally:
        algo.stop()
