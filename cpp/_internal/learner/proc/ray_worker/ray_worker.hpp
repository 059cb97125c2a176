// ray_worker.hpp: MultiAgentEnvWrapper, RLlib's multi-agent environment over one env runner's group of environments.
#pragma once

#include <initializer_list>
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::ray_worker {

inline constexpr const char* ONE_CREATOR_ENV_TEXT =
    "A multi-agent creator is served one environment per env runner: set num_envs_per_env_runner=1 (use more "
    "env runners for more environments); asked for ";

inline constexpr const char* INIT_FAILED = "The multi-agent environment could not be started on its env runner.";
inline constexpr const char* RESET_FAILED = "The multi-agent environment could not be reset.";
inline constexpr const char* STEP_FAILED = "The multi-agent environment could not be stepped.";
inline constexpr const char* CLOSE_FAILED = "The multi-agent environment could not be closed.";
inline constexpr const char* MAKE_FAILED = "The env runner could not make the multi-agent group.";
// The class of a lost env runner's error (the server's notice, no result, a failed round trip): its
// hint points at the simulator, not at the call's arguments.
inline constexpr const char* LOST_ERROR = kx::err::EnvRunnerCrashedError;
// The failed step's report to the server: category, event, then the failure's text.
inline constexpr const char* REPORT_CATEGORY = "ray_worker";
inline constexpr const char* REPORT_EVENT = "step_failed";

// --- why a call has no result (checked_entry) ----------------------------------------------------
// Longest remote message a raised error quotes (the env runner cuts its own to the same length).
inline constexpr size_t REMOTE_TEXT_LIMIT = 2000;
inline constexpr const char* REMOTE_RAISED_TEXT = "the env runner raised ";
inline constexpr const char* SERVER_SAID_TEXT = "the server answered in place of env runner {}: {}";
inline constexpr const char* NO_ENTRY_TEXT = "the reply holds no result for env runner {}";
inline constexpr const char* MISSING_VALUE_TEXT = "the env runner's result lacks {} (env runner {})";
inline constexpr const char* NOT_A_MAPPING_TEXT = "the reply is not a mapping but ";
// Where a wrapper keeps its result check: a capsule of entry_check::EntryCheck (the vector env), or a
// dict agent id -> capsule (the multi-agent env), with one more capsule for rewards and flags.
inline constexpr const char* CHECK_ATTR = "_entry_check";
inline constexpr const char* AGENT_CHECKS_ATTR = "_agent_checks";
inline constexpr const char* VALUE_CHECK_ATTR = "_value_check";
// What a lost env runner most often means, and what to do about it.
inline constexpr const char* LOST_HINT =
    " (if the simulator was stopped or lost, its environments are gone: start it again and rebuild the algorithm)";
// Where a failure's text is left for the trainer (kestrix.rllib_hooks.note_env_failure).
inline constexpr const char* HOOKS_MODULE = "kestrix.rllib_hooks";

// --- VectorEnvWrapper (vector_env.cpp) -----------------------------------------------------------
inline constexpr const char* VECTOR_INIT_FAILED = "The vector environment could not be started on its env runner.";
inline constexpr const char* VECTOR_RESET_FAILED = "The vector environment could not be reset.";
inline constexpr const char* VECTOR_STEP_FAILED = "The vector environment could not be stepped.";
inline constexpr const char* VECTOR_CLOSE_FAILED = "The vector environment could not be closed.";
inline constexpr const char* VECTOR_MAKE_FAILED = "The env runner could not make the vector environment.";
inline constexpr const char* VECTOR_NOT_VEC = "The worker configuration of a vector environment must set is_vec.";
inline constexpr const char* GENERATORS_NOT_READ =
    "np_random of an RLlib env runner's remote vector environment is not read on the trainer: its "
    "sub-environments, and the generators they draw from, run on the simulator, where the env runner's vector "
    "environment is served whole. Seed them with reset(seed=...) (RLlib does, from config.debugging(seed=...)); "
    "draws of the trainer's own come from a generator of yours (np.random.default_rng(seed))";
inline constexpr const char* UNBATCHABLE_TEXT = "no single-environment space can be read from the vector space ";

extern ModuleGlobals g_module;

void init(py::object self, py::object config);
py::tuple reset(py::object self, py::object seed, py::object options);
py::tuple step(py::object self, py::object action_dict);
void close(py::object self);

// What a caught failure says: a VorelException's own text is generic, its full message holds the cause.
std::string failure_text(py::handle failure);

// The runner's entry of a worker reply when it holds every key of `needed`; else raises why there is
// no result (`what` first): a lost env runner as LOST_ERROR, the environment's own failure as
// error_model's `error_name`.
py::object checked_entry(py::handle self, py::handle reply, const char* error_name, const char* what,
                         std::initializer_list<const char*> needed);
// One request to the runner and its reply. A round trip that failed itself (its time limit, the server out of reach
// past the reconnection budget, the server without the session) loses the env runner: the cause (`what` first) is
// left for the trainer's train(), since RLlib ends an env runner that raised and shows the trainer only that its
// actor died, and raised as LOST_ERROR with the failure as its context.
py::object round_trip(py::handle self, py::object payload, const char* what);
// Resets the runner's environments of this proxy (the multi-agent group or the hosted vector env):
// one reset request, its entry read by checked_entry and its values refused (entry_check's error)
// when they do not fit the spaces; `what` names the failed call.
py::tuple reset_on_runner(py::handle self, py::object seed, py::object options, const char* what);
// The five values of a step reply, read and checked as reset_on_runner's; `what` names the failed call.
py::tuple step_result(py::handle self, py::handle reply, const char* what);

// Makes this wrapper's environments on its env runner (make_vec of n, or make when the configuration
// says is_vec false); the (observation space, action space) of the reply. Any failure, the
// runner's own error included, leaves as an EnvMakeError whose text holds the cause (`failed` first).
py::tuple make_group(py::handle self, py::handle pw, py::object framework, py::handle n, const char* failed);

// What is wrong with the values of a reset or step entry for this wrapper's spaces, or "" (also
// for a wrapper that keeps no check).
std::string result_problem(py::handle self, py::handle entry, bool stepping);
// Keeps on `self` the check of every later result of a multi-agent group: one per agent, from the
// group's per-agent observation spaces.
void keep_agent_checks(py::handle self, py::handle observation_space);

// The sub-environment's space of a space that gymnasium's batch_space made for a vector env.
py::object single_space(py::handle batched);
void define_vector_env(py::module_& m);

// Binds MultiAgentEnvWrapper over the module's MultiAgentEnv; ray_worker.cpp.
void define_multi_agent_env(py::module_& m);

}  // namespace kx::ray_worker
