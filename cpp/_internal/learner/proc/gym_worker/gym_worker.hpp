// gym_worker.hpp: GymWorker, the single-agent environment of worker processes, and the factory that SubprocVecEnv children run.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/globals.hpp"

namespace kx::gym_worker {

// The framework tag of this proxy: its relay's `framework` and the make request's `framework`.
inline constexpr const char* FRAMEWORK = "gym";

inline constexpr const char* INIT_FAILED = "The worker environment could not be started on its env runner.";
inline constexpr const char* RESET_FAILED = "The worker environment could not be reset.";
inline constexpr const char* STEP_FAILED = "The worker environment could not be stepped.";
inline constexpr const char* CLOSE_FAILED = "The worker environment could not be closed.";
inline constexpr const char* NO_COUNT = "The worker configuration holds no environment count (num_envs).";
inline constexpr const char* MAKE_FAILED = "The env runner could not make the worker environment.";
inline constexpr const char* NO_RESULT = "The env runner sent no result for this step.";
// Defaults of a step entry that lacks a value.
inline constexpr double DEFAULT_REWARD = 0.0;

// What SubprocVecEnv children are handed (see subproc_env): the entries of `finish`.
inline constexpr const char* FINISH_ACTION_SEED = "action_seed";
inline constexpr const char* FINISH_MONITOR_DIR = "monitor_dir";
inline constexpr const char* FINISH_MONITOR_PATH = "monitor_path";
inline constexpr const char* FINISH_MONITOR_KWARGS = "monitor_kwargs";
inline constexpr const char* FINISH_WRAPPER_CLASS = "wrapper_class";
inline constexpr const char* FINISH_WRAPPER_KWARGS = "wrapper_kwargs";

extern ModuleGlobals g_module;

void init(py::object self, py::object config);
py::object make(py::object cls, py::object env_id, py::kwargs kwargs);
py::object make_vec(py::object cls, py::object env_id, py::object num_envs, py::kwargs kwargs);
py::tuple reset(py::object self, py::object seed, py::object options);
py::tuple step(py::object self, py::object action);
void close(py::object self);

// The environment of one SubprocVecEnv child: a GymWorker on `config`, finished as Stable-Baselines3's
// make_vec_env finishes its environments (action-space seed, Monitor, extra wrapper).
py::object subproc_env(py::object config, py::object finish);

}  // namespace kx::gym_worker
