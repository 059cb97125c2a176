// pool.hpp: the thread worker pool (ThreadWorkerPool) and the thread env manager (ThreadEnvManager).
#pragma once

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::pool {

// Counts read from the trainer configuration when it names none.
inline constexpr long DEFAULT_NUM_ENV_RUNNERS = 1;
inline constexpr long DEFAULT_NUM_WORKERS = 1;
// Default bound of each gateway's shutdown waits.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;

// Keywords the env manager sets itself; a caller's keyword of the same name is refused.
inline constexpr const char* KW_GATEWAY = "gateway";
inline constexpr const char* KW_RUNNER_INDEX = "runner_index";
inline constexpr const char* KW_ENV_NUMBER = "env_number";

inline constexpr const char* NEGATIVE_COUNT = "the trainer configuration asks for a negative number of ";
inline constexpr const char* NO_RUNNER = "the thread worker pool has no env runner to assign (none, or shut down)";

extern kx::ModuleGlobals g_module;

// --- ThreadWorkerPool (pool.cpp) ---
void init(py::object self, py::object cfg);
void init_runners(py::object self);
py::tuple assign_gym_worker(py::object self);
void shutdown(py::object self, py::object timeout, bool escalate);
py::object enter(py::object self);
void exit(py::object self, py::args);
void shutdown_leftover_pool();
// In a child made with os.fork(): the inherited pool counts as shut down and is no longer current.
void give_up_after_fork(py::handle pool);

// --- ThreadEnvManager (manager.cpp) ---
void manager_init(py::object self, py::object pool);
py::object create_gym_env(py::object self, py::object env_id, py::object num_envs, py::kwargs kwargs);
void shutdown_wrappers(py::object self);

// Binds ThreadEnvManager; manager.cpp.
void define_manager(py::module_& m);

// Binds ThreadWorkerPool; pool.cpp.
void define_pool(py::module_& m);

}  // namespace kx::pool
