// worker_config.hpp: the key texts of trainer, session and worker configurations (the requests' keys are wire.hpp's).
#pragma once

#include "_internal/wire.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner {

// A new dict with the entries of `mapping`. (py::dict(obj) of a dict is that same dict, not a copy:
// a configuration "copied" so and then changed would change the caller's.)
inline py::dict new_dict(py::handle mapping) {
    py::dict d;
    if (PyDict_Merge(d.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    return d;
}

}  // namespace kx::learner

namespace kx::learner::keys {

// Trainer configuration: what every worker environment needs to reach its env runner.
inline constexpr const char* URL = "url";  // the server address, the one key both sides use for it
inline constexpr const char* API_KEY = "api_key";
// The worker id is wire::KEY_WORKER_ID: the session request carries the configuration to the server,
// which ends a session by it.
// Session configuration: the three results of Trainer.open_session.
inline constexpr const char* SESSION_INFO = "session_info";
inline constexpr const char* NUM_WORKERS = "num_workers";
inline constexpr const char* NUM_ENV_RUNNERS = "num_env_runners";
// Worker configuration: which environment a worker environment makes, on which runner.
inline constexpr const char* WORKER_INDEX = "worker_index";
inline constexpr const char* VECTOR_INDEX = "vector_index";
inline constexpr const char* ENV_RUNNER_ID = "env_runner_id";
inline constexpr const char* ENV_ID = "env_id";
inline constexpr const char* ENV_NAME = "env_name";
inline constexpr const char* ENTRY_POINT = "entry_point";
inline constexpr const char* NUM_ENVS = "num_envs";
inline constexpr const char* NUM_ENVS_PER_ENV_RUNNER = "num_envs_per_env_runner";
inline constexpr const char* MAKE_OPTIONS = "make_options";
inline constexpr const char* IS_VEC = "is_vec";
inline constexpr const char* OBSERVATION_SPACE = "observation_space";
inline constexpr const char* ACTION_SPACE = "action_space";

}  // namespace kx::learner::keys
