// env_host.hpp: GymGroupEnvs, the environments one env runner serves, and the simulator's host settings (allow-list,
// caps).
#pragma once

#include <cstddef>

#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::env_host {

// --- request options (wire::KEY_FRAMEWORK, KEY_ENTRY_POINT, KEY_ENV_OPTION) and their defaults ----
// Keyword under which a key's env option reaches gymnasium's make (so the environment's constructor)
// and MultiAgentEnv.make: the name the trainer side gives the option.
using wire::MAKE_OPTION_KEYWORD;
// Frameworks whose keys are made as the simulator's MultiAgentEnv (the RLlib integration's tags).
inline constexpr const char* MULTI_AGENT_FRAMEWORKS[] = {wire::RAY_FRAMEWORK, "rllib"};
// Frameworks whose entry point is registered with gymnasium when gymnasium lacks the id.
inline constexpr const char* GYM_FRAMEWORKS[] = {wire::GYM_FRAMEWORK, "gymnasium", "sb3"};
// What a single-agent make of a creator is told when the creator returns a multi-agent environment:
// the creator.
inline constexpr const char* MULTI_AGENT_ON_SINGLE_TEXT =
    "the creator {} returned a multi-agent environment, but the config is single-agent: add "
    ".multi_agent(policies=..., policy_mapping_fn=...) to the config";
// What a multi-agent creator's request is told when it asks for more than one environment per key:
// the count asked for (its repr).
inline constexpr const char* ONE_MULTI_AGENT_ENV_TEXT =
    "a multi-agent creator is served one environment per env runner: set num_envs_per_env_runner=1 "
    "(use more env runners for more environments); asked for {}";
// What a multi-agent make of a creator is told when the creator returns something else: the creator,
// the type it returned.
inline constexpr const char* NOT_MULTI_AGENT_TEXT =
    "the creator {} returned no RLlib MultiAgentEnv (possible_agents, get_observation_space, "
    "get_action_space): drop .multi_agent(...) from the config or return an RLlib MultiAgentEnv; got {}";

// gymnasium's make_vec keywords: the vectoriser's own arguments, and the two a registration may fix.
inline constexpr const char* VECTOR_KWARGS_KEYWORD = "vector_kwargs";
inline constexpr const char* VECTORIZATION_MODE_KEYWORD = "vectorization_mode";
// SyncVectorEnv's argument that copies its observation buffer on every step and reset.
inline constexpr const char* VECTOR_COPY_KEYWORD = "copy";

// --- the action-space check (action_check.cpp) ---------------------------------------------------
// The environment attribute that holds the space an action is checked against.
inline constexpr const char* ACTION_SPACE_ATTR = "action_space";
// The method gymnasium's environments call to check an action, and the one the space answers with here.
inline constexpr const char* CONTAINS_NAME = "contains";
// What MultiDiscrete's `shape` property returns (read directly: a property is a Python call per step).
inline constexpr const char* SPACE_SHAPE_ATTR = "_shape";

// --- texts ---------------------------------------------------------------------------------------
// A registration failure that says the id is already there is no failure.
inline constexpr const char* MARKER_TEXT = "already registered";
inline constexpr const char* NON_TEXT_KEY_TEXT = "env keys must be texts, got a key of type {}";
// "<env id>", "<entry point>"
inline constexpr const char* CREATION_FAILED_TEXT = "could not create environment {} with entry point {}";
inline constexpr const char* REGISTRATION_FAILED_TEXT = "could not register environment {} with entry point {}";
// An id or entry point whose module the simulator does not admit: what was refused, why, the setting's
// variable and keyword, and what it admits.
inline constexpr const char* NOT_ADMITTED = wire::ALLOW_LIST_REFUSAL;
inline constexpr const char* NO_MODULE_NAMED = "it names no 'module:attribute'";
inline constexpr const char* MODULE_NOT_ADMITTED = "module {} is not on the simulator's allow-list";
inline constexpr const char* NOTHING_ADMITTED = "nothing";
// Longest rendering of a space in the refusal of a space the space dict cannot write.
inline constexpr size_t SPACE_SHOWN_LIMIT = 160;

// --- host settings: what trainers may make a simulator import and how much they may make -------
// Module patterns (comma-separated) whose entry points this simulator may import and call; empty
// by default: only ids already registered in the simulator's own gymnasium registry can be made.
inline constexpr const char* ALLOWED_ENTRY_POINTS_VAR = "KESTRIX_ALLOWED_ENTRY_POINTS";
inline constexpr const char* ALLOWED_ENTRY_POINTS_KEYWORD = "allowed_entry_points";
// Most sub-environments one key of a make_vec request may ask for.
inline constexpr const char* MAX_NUM_ENVS_VAR = "KESTRIX_MAX_NUM_ENVS";
inline constexpr const char* MAX_NUM_ENVS_KEYWORD = "max_num_envs";
inline constexpr long DEFAULT_MAX_NUM_ENVS = 256;
// Most environments (sub-environments and agents counted one by one) one env runner may hold.
inline constexpr const char* MAX_ENVS_PER_RUNNER_VAR = "KESTRIX_MAX_ENVS_PER_RUNNER";
inline constexpr const char* MAX_ENVS_PER_RUNNER_KEYWORD = "max_envs_per_runner";
inline constexpr long DEFAULT_MAX_ENVS_PER_RUNNER = 1024;
// Most bytes a make request's options may take packed (MessagePack, before compression): they reach the
// environment's constructor, and a constructor fed a huge option holds the simulator's one loop, and with it
// every runner and session it serves, for as long as it builds.
inline constexpr const char* MAX_MAKE_OPTIONS_BYTES_VAR = "KESTRIX_MAX_MAKE_OPTIONS_BYTES";
inline constexpr const char* MAX_MAKE_OPTIONS_BYTES_KEYWORD = "max_make_options_bytes";
inline constexpr long DEFAULT_MAX_MAKE_OPTIONS_BYTES = 1L << 20;

// The module's own namespace: gym, gym_error, MultiAgentEnv, space_to_dict, _has_ray and the
// settings are read from it at call time, so tests and the simulator can rebind them.
extern kx::ModuleGlobals g_module;

struct HostSettings {
    py::tuple allowed_patterns;  // texts
    long max_num_envs;
    long max_envs_per_runner;
    long max_make_options_bytes;
};
// The settings in force: each keyword given to configure_host, else its environment variable, else its default.
HostSettings host_settings();
void configure_host(py::object allowed_entry_points, py::object max_num_envs, py::object max_envs_per_runner,
                    py::object max_make_options_bytes);
// The size a value takes packed as MessagePack, counted until it passes `limit` (then any figure above it).
long packed_size(py::handle value, long limit);
py::dict host_settings_dict();

// True when `module_name` is admitted by one of the allow-list patterns.
bool module_allowed(py::handle module_name, const py::tuple& patterns);

bool probe_ray();
py::object _gym_env_creator(py::object env_id, py::object config);
py::object _rllib_creator_env(py::object entry_point, py::kwargs env_config);
// Calls the creator `entry_point` names ("module:attribute") with `env_config` as one dict.
py::object call_rllib_creator(py::handle entry_point, py::handle env_config);

// --- the warnings of a call, kept for its reply (call_warnings.cpp) ------------------------------
// Most notes one call keeps.
inline constexpr size_t NOTES_KEPT = 32;
// Frames searched for the one a warning was raised from (its module names the warning's module).
inline constexpr int FRAMES_SEARCHED = 64;
// A call's window (RAII, on the loop thread): from its start every warning the call raises is kept as a
// note instead of shown (the notes of an earlier call dropped), until it ends; windows nest.
class CallWarnings {
public:
    CallWarnings();
    ~CallWarnings();
    CallWarnings(const CallWarnings&) = delete;
    CallWarnings& operator=(const CallWarnings&) = delete;
};
// warnings.showwarning on the simulator: keeps what a window's thread shows, hands the rest on.
void show_warning(py::object message, py::object category, py::object filename, py::object lineno, py::object file,
                  py::object line);
// gymnasium.logger.warn on the simulator (msg, *args, category=None, stacklevel=1): silent outside a
// window, kept as a note of the logger's within one.
void gym_warn(py::object msg, py::args args, py::kwargs kwargs);
// Forgets the notes kept so far.
void drop_call_warnings();
// The notes kept so far (None when there are none), forgotten here.
py::object take_call_warnings();
// Moves the notes kept so far into an environment's entry of the reply (wire::KEY_WARNINGS).
void attach_call_warnings(py::handle entry);

void define_group(py::module_& m);
// Environments the group holds, summed over `_made_by_key` as keys are made and closed: the per-runner cap reads
// it on every make, where a sum over every key would make each make cost more the more the runner holds.
long held_count(py::handle self);
// Adds `change` (negative for a close) to the group's held count.
void count_held(py::handle self, long change);
// Gives a MultiDiscrete or Discrete action space of `env` a native contains() with gymnasium's answers
// (see action_check.cpp).
void install_action_check(py::handle env);
// --- each environment's generator kept in step with the trainer's (generators.cpp) ----------------
// Where a group keeps what the trainer last heard of each key's generator.
inline constexpr const char* GENERATORS_HEARD_ATTR = "_np_random_heard";
// Takes a request's positions (env key -> wire::KEY_NP_RANDOM form): all are read, and every key found, before
// any generator is set; ValueError (or the missing key's KeyError) with nothing set otherwise.
void take_positions(py::object self, py::handle positions);
// Adds the key's position to its reply `share` when its generator moved otherwise than the trainer last heard.
void tell_position(py::object self, py::handle key, py::handle env, py::handle share);
// Forgets what was heard of `keys` (None: of every key), as their environments are closed.
void forget_positions(py::object self, py::handle keys);

// --- the releases of an environment's code (releases.cpp) -----------------------------------------
// The package's own top-level name: its releases are no environment's code.
inline constexpr const char* PACKAGE_NAME = "kestrix";
// How many modules sys.modules holds now, before a make: what the make imports first comes after them.
Py_ssize_t modules_now();

// make / make_vec bodies (creation.cpp).
py::dict make(py::object self, py::object env_ids, py::kwargs kwargs);
py::dict make_vec(py::object self, py::object env_ids, py::object num_envs, py::kwargs kwargs);

}  // namespace kx::env_host
