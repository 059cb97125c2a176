// env.hpp: the gateway env proxy (GroupedGymEnvWrapper): fixed texts and the C++ bodies of its methods.
#pragma once

#include "_internal/error_names.hpp"
#include "_internal/learner/thread/gateway_loop/record.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway_env {

// The gym module the wrapper is first built on; the older `gym` (OLD_FRAMEWORK_MODULE) stands in without it.
inline constexpr const char* FRAMEWORK_MODULE = "gymnasium";
inline constexpr const char* OLD_FRAMEWORK_MODULE = "gym";
// The space attribute copied into observation_space_info / action_space_info: every space has it
// (None for composite spaces), so reading it fails only when the space itself is missing.
inline constexpr const char* SPACE_INFO_ATTR = "shape";
// Reward of a single environment's placeholder step.
inline constexpr double DUMMY_REWARD = 0.0;

// Longest remote text an error carries or a line prints: what the runner itself keeps of its own
// failures. A hostile reply could otherwise put megabytes on the trainer's console.
inline constexpr size_t REMOTE_TEXT_LIMIT = 2000;
// Longest exception name taken from a runner's error entry.
inline constexpr size_t REMOTE_NAME_LIMIT = 200;
// Where the wrapper keeps its reply checker (a capsule of entry_check::EntryCheck).
inline constexpr const char* CHECK_ATTR = "_entry_check";
// gym.Env's render_mode, set from the make reply: the one the environment was made with.
inline constexpr const char* RENDER_MODE_ATTR = "render_mode";
// Set (true) when the remote environment was closed on the wrapper's behalf: a vector environment
// closes all of its own in one request per env runner. The wrapper's own close then sends nothing.
inline constexpr const char* CLOSED_REMOTELY_ATTR = "_closed_remotely";

// Set (true) once the remote environment is closed, by the wrapper's own close or its vector
// environment's: a reset then makes it again on its runner, under its env number, from the fields its
// first make sent (MAKE_FIELDS_ATTR: the env id and create_gym_env's keywords), as a local
// environment resets after close; a step before that reset refuses with CLOSED_STEP.
inline constexpr const char* CLOSED_ATTR = "_closed";
inline constexpr const char* MAKE_FIELDS_ATTR = "_make_fields";
// Why the wrapper was lost (None while it serves; ops.cpp sets it).
inline constexpr const char* LOST_BECAUSE_ATTR = "_lost_because";

// Which proxy learner::NOT_PICKLED names: its env number and runner slot.
inline constexpr const char* WHICH_PROXY = "environment {} on env runner slot {}";

// Fixed messages.
inline constexpr const char* CLOSED_STEP =
    "this environment was closed, which ended it on its env runner: reset it to make it there again";
inline constexpr const char* CLOSED_STEP_HINT =
    "The environment was closed: close() ended it on its env runner. Call reset() to make it there again, then step.";
inline constexpr const char* REFUSED = "this environment was lost or shut down and serves no more calls";
// Its cause, when it was lost (the lost environment's own error said it first), and the remedy.
inline constexpr const char* REFUSED_BECAUSE = " (it was lost: {})";
inline constexpr const char* REFUSED_REMEDY = "; make the environment again to go on";
// Its hint, in place of the class's ("Check the actions passed to step.", "Check the seed and options passed to
// reset."), which would send the user after the call's arguments.
inline constexpr const char* REFUSED_HINT =
    "The environment was lost and serves no more calls: make it again (gym.make, or a new vector environment).";
inline constexpr const char* REMOTE_RAISED = "the remote environment raised ";
// A lost environment: its number, its runner slot and the cause.
inline constexpr const char* LOST = "environment {} (runner slot {}) was lost: {}; make the environment again to go on";
// The same for a refused result that a new make would return again (a reward that is no number): its hint says
// what to change instead.
inline constexpr const char* LOST_FOR_GOOD = "environment {} (runner slot {}) was lost: {}";
inline constexpr const char* CAUSE_NO_SHARE = "the reply holds no result for it";
inline constexpr const char* CAUSE_NOT_A_MAP = "the reply is not a map";
inline constexpr const char* CAUSE_CALLED = "its placeholder results were asked for";

extern kx::ModuleGlobals g_module;

// --- construction and make (env.cpp) ---
void init(py::object self, py::object gateway, py::object runner_index, py::object env_number, py::object env_id,
          py::object num_envs, py::kwargs kwargs);
py::object make_gateway_env(py::object self, py::object env_key, py::object framework, py::object env_id,
                            py::object num_envs, py::object make_option, py::object entry_point, py::kwargs kwargs);
py::object make_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                     py::object entry_point, py::object make_option, py::kwargs kwargs);
py::object make_vec_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                         py::object num_envs, py::object entry_point, py::kwargs kwargs);
// Makes the closed environment again on its runner, as its first make did.
void make_again(py::object self);
// __reduce_ex__: a TypeError naming the proxy (learner::NOT_PICKLED), never pickle's own words about its connection.
[[noreturn]] void refuse_pickle(py::object self, py::object protocol);

// --- gym operations (ops.cpp) ---
py::object step(py::object self, py::object action);
py::object pre_step(py::object self, py::object action);
py::object post_step(py::object self, py::object result);
py::object reset(py::object self, py::object seed, py::object options);
py::object pre_reset(py::object self, py::object seed, py::object options);
py::object post_reset(py::object self, py::object result);
// Makes a closed wrapper's environment again on its runner (a reset does it first): false, and
// nothing done, when it is not closed (open, lost, or emptied by a teardown).
bool reopen(py::object self);
void close(py::object self);
py::object abort_step(py::object self);
py::object abort_reset(py::object self);
py::object dummy_step_results(py::object self);
py::object dummy_reset(py::object self);
[[noreturn]] void render(py::object self);
// What the wrapper's reply check finds wrong with a step share, or None (the check alone, for measuring it).
py::object step_problem(py::object self, py::object share);

// --- what a reply holds instead of a result (replies.cpp) ---
// "<exception>: <message>" of a runner's error entry (or the text of anything else), without
// control characters and cut to REMOTE_TEXT_LIMIT.
py::str remote_error_text(py::handle error);
// Raises `error_class_name` for a runner's error entry, marked with learner::REMOTE_ERROR_MARK.
[[noreturn]] void raise_remote(const char* error_class_name, py::handle error);
// The cut, printable text of a server notice's reason.
py::str notice_text(py::handle reason);
// gymnasium, or the older gym when gymnasium is not installed: the wrapper's base class comes from it.
py::object import_gym();
// Gives the class's native `name` the signature of the Python `signature_source` (a function f):
// gym.make's checker reads the signatures of reset and step, which native functions lack.
void sign(py::handle cls, const char* name, const char* signature_source);

// Binds GroupedGymEnvWrapper over the module's gym.Env; env.cpp.
void define_env(py::module_& m);

}  // namespace kx::gateway_env
