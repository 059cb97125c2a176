// rllib_patch.hpp: the RLlib integration's fixed texts and operations (config token, env creator, build hook, runtime
// env, ray switch, apply/detach).
#pragma once

#include "_internal/error_names.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::rllib {

namespace keys = learner::keys;

// --- config token --------------------------------------------------------------------------------
// Salt bytes per token: the masking key and the check key at once (16 bytes, as a UUID).
inline constexpr Py_ssize_t SALT_LENGTH = 16;
// hashlib name of the check value's hash; its digest size fixes the MAC field's length.
inline constexpr const char* TOKEN_HASH = "sha256";
inline constexpr Py_ssize_t MAC_LENGTH = 32;
// Raised for a damaged or truncated token; the token proves nothing about who wrote it.
inline constexpr const char* TOKEN_DAMAGED_TEXT =
    "The kestrix config token is damaged or truncated (its check value does not match).";
// Keys that print masked (case-sensitive substrings): anything named like a key or a secret.
inline constexpr const char* MASK_MARKER_KEY = "key";
inline constexpr const char* MASK_MARKER_SECRET = "secret";
inline constexpr const char* MASK_TEXT = "****";
// The configuration's repr, of its entries with the secret ones masked.
inline constexpr const char* REPR_TEXT = "KestrixConfig({!r})";

// --- configuration keys (_internal/learner/worker_config.hpp's `keys`, shared with the process workers) ---
// Evaluation env runners count their worker_index from 1 like the training ones: this entry of the
// evaluation env_config moves their runner ids past the training runners' ids in the session.
inline constexpr const char* EVAL_RUNNER_BASE_KEY = "kestrix_eval_runner_base";

// --- registration --------------------------------------------------------------------------------
// Suffix of the RLlib name under which a gym id is served remotely.
inline constexpr const char* REGISTRATION_TAG = "@kestrix";
// "<module><sep><qualname>": gym's entry-point form.
inline constexpr const char* ENTRY_POINT_SEPARATOR = ":";
inline constexpr const char* VECTOR_INDEX_TEXT =
    "kestrix serves one environment per RLlib env runner (vector_index 0); this context asks for vector_index ";
// A registration of a creator of register_env names wire::CREATOR_FRAMEWORK under wire::KEY_FRAMEWORK:
// the simulator calls it with the run's env_config as one dict (RLlib's creator semantics), not with
// keyword arguments.
// Runner ids that RLlib's vector-form env runners give themselves: never a slot number's text.
inline constexpr const char* OWN_RUNNER_ID_PREFIX = "rllib-";
inline constexpr const char* NOT_CALLABLE_TEXT = "kestrix_register_env needs a callable environment creator";
// Ray workers learn the API key from their environment (the runtime env's env_vars), never from
// the config token that RLlib prints, stores and checkpoints.
inline constexpr const char* API_KEY_ENV = "KESTRIX_API_KEY";
inline constexpr const char* NO_API_KEY_TEXT =
    "This Ray worker has no kestrix API key: set KESTRIX_API_KEY in its environment, or start Ray after "
    "init_kestrix so that ray.init passes it to the workers.";

// --- build hook ----------------------------------------------------------------------------------
inline constexpr const char* SESSION_REFUSED_TEXT =
    "kestrix could not open the training session of this algorithm ({} env runners asked: num_env_runners, one "
    "for this process, and the evaluation ones): {}";
// Between the trainer's worker id and a build's number in the worker id of the build's session.
inline constexpr const char* BUILD_WORKER_SEP = "/rllib-";
// Seconds that ending a build's session (algo.stop()) may take.
inline constexpr double SESSION_END_TIMEOUT = 5.0;
inline constexpr const char* SESSION_NOT_ENDED_TEXT =
    "kestrix: the stopped algorithm's session could not be ended; its env runners are freed when the trainer "
    "leaves.";
// RLlib's vectorize mode in which the creator returns the vector env itself (gymnasium's VectorizeMode).
inline constexpr const char* VECTOR_ENTRY_POINT_MODE = "vector_entry_point";
// gymnasium make_vec's keyword for how sub-environments are vectorised. The build hook switches RLlib
// to the vector entry point form, so it keeps the config's own mode under this key in the
// registration, and the env runner's vector env asks the simulator's make_vec for it: the
// sub-environments are made, and seeded (seed + i for sub-environment i), as RLlib makes them
// locally. (CartPole's own vector env seeds all of them from one generator instead.)
inline constexpr const char* VECTORIZE_MODE_KEY = "vectorization_mode";
// An async vector env steps and seeds as the sync one: the simulator makes the sync one, with no
// worker processes of its own.
inline constexpr const char* ASYNC_MODE = "async";
inline constexpr const char* SYNC_MODE = "sync";
inline constexpr const char* LOCAL_ENV_TEXT =
    "RLlib makes this environment itself, in its own processes (no kestrix session opened; register a gym id "
    "or use register_env after init_kestrix to train on simulators): ";
// The one policy of a single-agent config served by kestrix: every hosted environment of an env
// runner is one agent, and all of them train the same policy.
inline constexpr const char* SHARED_POLICY_ID = "kestrix_policy";

// --- runtime environment -------------------------------------------------------------------------
inline constexpr const char* PACKAGE_NAME = "kestrix";
// Chooses the version of the pip requirement shipped to Ray nodes; only a plain version is taken.
inline constexpr const char* PIN_OVERRIDE_ENV = "KESTRIX_PIP_VERSION";
// Override words meaning "the version that is running here".
inline constexpr const char* LATEST_WORDS[] = {"latest", "current"};
// PEP 440 public versions (1.4, 2.0.1rc2, 1.0.post1, 0.3.dev4): nothing that pip would read as a
// URL, a path or an option.
inline constexpr const char* VERSION_PATTERN = R"(\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?)";
inline constexpr const char* PIN_PREFIX = "kestrix==";
inline constexpr const char* VERSION_ATTRIBUTE = "__version__";
inline constexpr const char* FALLBACK_VERSION = "0.0.0";
// Version texts that mean the running version is unknown: nothing can be pinned.
inline constexpr const char* PLACEHOLDER_VERSIONS[] = {"", "0.0.0", "unknown", "0+unknown"};
inline constexpr const char* BAD_OVERRIDE_TEXT =
    "KESTRIX_PIP_VERSION must be a plain version such as 1.4 (kestrix builds the requirement itself); refused: ";
inline constexpr const char* NO_VERSION_TEXT =
    "The running kestrix has no usable version, so Ray nodes cannot be given a pinned requirement: ";
inline constexpr const char* PROVIDED_TEXT = "Ray's runtime environment already provides kestrix; nothing added.";
inline constexpr const char* SHIPPED_TEXT = "Ray workers get kestrix from this machine's package folder (py_modules): ";
inline constexpr const char* ADDED_TEXT = "kestrix added to Ray's runtime environment: ";

// --- apply / detach ------------------------------------------------------------------------------
inline constexpr const char* ALREADY_APPLIED_TEXT = "RLlib is already patched by kestrix.";
inline constexpr const char* APPLIED_TEXT = "RLlib patched: algorithms built here sample from kestrix environments.";
inline constexpr const char* DETACHED_TEXT = "RLlib patch removed.";

// Where the framework places live.
inline constexpr const char* ALGORITHM_CONFIG_MODULE = "ray.rllib.algorithms.algorithm_config";
inline constexpr const char* ALGORITHM_CONFIG_CLASS = "AlgorithmConfig";
inline constexpr const char* BUILD_METHOD = "build_algo";
inline constexpr const char* REGISTRY_MODULE = "ray.tune.registry";
inline constexpr const char* TUNE_MODULE = "ray.tune";
inline constexpr const char* REGISTER_FUNCTION = "register_env";

extern ModuleGlobals g_module;

// The gym hook's map of ids registered through it (id -> entry-point text), read at each use: the gym
// patch replaces it when it is detached, and a map kept from before would miss every id registered
// after a start again.
inline py::object gym_hook_registry() { return g_module("gym_patch").attr("kestrix_registry")(); }

// A new plain dict with the entries of `mapping` (py::dict(obj) would alias a dict it is given).
inline py::dict new_dict(py::handle mapping) { return py::module_::import("builtins").attr("dict")(mapping); }

// token.cpp
py::bytes _xor(py::bytes data, py::bytes key);
py::str _encode_dict(py::object mapping);
py::object _decode_token(py::object token);
py::str config_repr(py::object self);
py::dict config_reveal(py::object self);
py::str config_encode(py::object self);
py::object config_from_token(py::object cls, py::object token);
void add_config_class(py::module_& m);

// registration.cpp
py::object kestrix_env_creator(py::object env_config, py::object token);
void kestrix_register_env(py::object name, py::object creator, py::object config);
void _patch_rllib_register(py::object name, py::object env, py::object config);
py::object untag_registered_env(py::object env, py::object config);
py::dict _set_default_rllib_config(py::object name, py::object env, py::object config);
py::object _update_rllib_env_config(py::object env_config, py::object worker_index, py::object vector_index,
                                    py::object count);
py::str _entry_point_text(py::object fn);
py::object _api_key_here();

// build_hook.cpp
// Whether kestrix serves the env name `env`: a name registered through kestrix, or a gym id
// (registered through the gym hook or in gymnasium's registry).
bool serves_env(py::object env);
py::tuple open_vorel_envs(py::object config, py::object n);
py::object kestrix_build_algo(py::object algo_config, py::object token);
py::dict build_session_record(py::object config, py::object granted);
void end_build_session(py::object record);
py::str _map_to_shared_policy(py::object agent_id, py::args args, py::kwargs kwargs);

// runtime_env.cpp
bool _have_virtualenv();
py::str _pin_or_latest();
bool _user_already_provided(py::object runtime_env);
py::dict _detect_kestrix_env(py::object runtime_env);
py::dict _merge_runtime_env(py::object runtime_env);

// ray_switch.cpp
py::tuple patch_rllib_ray_switch();
void add_switch_class(py::module_& m);

// patch.cpp
void apply_kestrix_rllib(py::object ws_url, py::object api_key, py::object worker_id);
void detach_kestrix_rllib();
// Whether the integration is switched on (between apply and detach).
bool is_applied();
// The API key given to apply, held in this process only (None before apply and after detach).
py::object held_api_key();

// Binds the config token's functions; token.cpp.
void define_token(py::module_& m);

// Binds the env creator, the registration and the gym ids; registration.cpp.
void define_registration(py::module_& m);

// Binds the build hook; build_hook.cpp.
void define_build_hook(py::module_& m);

// Binds the Ray runtime environment's functions; runtime_env.cpp.
void define_runtime_env(py::module_& m);

// Binds the ray switch's patch; ray_switch.cpp.
void define_ray_switch(py::module_& m);

// Binds apply, detach and is_applied; patch.cpp.
void define_patch(py::module_& m);

}  // namespace kx::rllib
