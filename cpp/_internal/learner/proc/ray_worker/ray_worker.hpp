// ray_worker.hpp: MultiAgentEnvWrapper, RLlib's multi-agent environment over one env runner's group of environments.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/globals.hpp"

namespace kx::ray_worker {

// The framework tag of this proxy: the simulator makes a multi-agent group for it.
inline constexpr const char* FRAMEWORK = "ray";

inline constexpr const char* INIT_FAILED = "The multi-agent environment could not be started on its env runner.";
inline constexpr const char* RESET_FAILED = "The multi-agent environment could not be reset.";
inline constexpr const char* STEP_FAILED = "The multi-agent environment could not be stepped.";
inline constexpr const char* CLOSE_FAILED = "The multi-agent environment could not be closed.";
inline constexpr const char* NO_COUNT = "The worker configuration holds no environment count (num_envs).";
inline constexpr const char* MAKE_FAILED = "The env runner could not make the multi-agent group.";
// The failed step's report to the server: category, event, then the failure's text.
inline constexpr const char* REPORT_CATEGORY = "ray_worker";
inline constexpr const char* REPORT_EVENT = "step_failed";

extern ModuleGlobals g_module;

void init(py::object self, py::object config);
py::object make(py::object cls, py::object env_id, py::kwargs kwargs);
py::object make_vec(py::object cls, py::object env_id, py::object num_envs, py::kwargs kwargs);
py::tuple reset(py::object self, py::object seed, py::object options);
py::tuple step(py::object self, py::object action_dict);
void close(py::object self);

}  // namespace kx::ray_worker
