// bootstrap.hpp: the start-up entry point (init_kestrix): roles, fixed texts and the start-up steps.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::bootstrap {

// The framework and "<error type>: <error>": the one line printed when importing a framework failed
// for any reason but its absence (the framework is then treated as not installed).
inline constexpr const char* PROBE_BROKEN_TEXT =
    "{} is installed but could not be imported; kestrix goes on without it: {}";
// The framework and "<error type>: <error>": a trainer could not load what a framework's patch needs:
// that integration is off, and the rest of the start goes on.
inline constexpr const char* LOAD_FAILED_TEXT =
    "{} could not be loaded, so kestrix does not serve it (its environments are made locally); gymnasium and the "
    "other frameworks are served as usual. The cause: {}";

// The gymnasium releases kestrix supports (pyproject.toml's requirement): the first whose Discrete
// takes a dtype. An older one is refused at init_kestrix, before anything connects, with the range.
inline constexpr int GYMNASIUM_MIN_VERSION[] = {1, 2, 2};
inline constexpr const char* GYMNASIUM_RANGE = ">=1.2.2";
// The refusal: the supported range ({0}), then the installed release ({1}).
inline constexpr const char* GYMNASIUM_UNSUPPORTED_TEXT =
    "kestrix supports gymnasium {0}; the installed gymnasium is {1}. Install a supported release (pip install "
    "\"gymnasium{0}\"); nothing was started.";

// Reports through the node, one (category, event) pair per step, then the message.
inline constexpr const char* ROLE_SUFFIX = "_startup";  // the category: "<role>_startup"
inline constexpr const char* STARTUP_FAILED_EVENT = "startup_failed";
// The role and why.
inline constexpr const char* TRAINER_FAILED_TEXT = "{} could not open its trainer session: {}";
inline constexpr const char* SIMULATOR_FAILED_TEXT = "{} could not start its simulator session: {}";
// (The framework patches' reports are in the patch table, _internal/framework_patches.hpp.)
inline constexpr const char* ROLE_CATEGORY = "role";
inline constexpr const char* OBSERVER_EVENT = "observer_joined";
inline constexpr const char* OBSERVER_TEXT = "An observer process joined; it starts no session.";
// A role init_kestrix does not know: the role.
inline constexpr const char* UNKNOWN_ROLE_TEXT =
    "The role '{}' is not a kestrix role (join_trainer, join_simulator); nothing was started, and environments will "
    "be made locally.";
// A count given to init_kestrix that is not a whole number of at least 1: its name and its value.
inline constexpr const char* COUNT_BAD_TEXT = "{} must be a whole number of at least 1, not {}";
// The one line after a trainer start that failed: the script's environments are then its own.
inline constexpr const char* TRAINER_NOT_STARTED =
    "kestrix could not join as a trainer: gym.make, Stable-Baselines3 and RLlib will make environments locally, "
    "on this machine.";
// The simulator's announcement: the role in capitals.
inline constexpr const char* SERVING_TEXT = "kestrix {} is up and serving environments; press Ctrl-C to stop.";

extern ModuleGlobals g_module;

// Sets each optional framework's availability flag (_SB3_AVAILABLE, _RAY_AVAILABLE) in the module (at import).
void probe_frameworks(py::module_& m);

py::object init_kestrix(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners,
                        py::object node_option);
py::str detect_version();
// Forgets the finished start (given to the teardown, which runs it): a later init_kestrix starts again
// instead of reporting the torn-down run's success while patching nothing.
void forget_start();

}  // namespace kx::bootstrap
