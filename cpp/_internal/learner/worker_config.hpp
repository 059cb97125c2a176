// worker_config.hpp: the key texts of trainer, session and worker configurations (the requests' keys are wire.hpp's).
#pragma once

#include "runtime/pybind.hpp"

#include "_internal/wire.hpp"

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
inline constexpr const char* WORKER_ID = "worker_id";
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

// The environment requests' vocabulary under the names the process workers read (wire::TYPE,
// wire::KIND_STEP, ...): every text is wire.hpp's, none is spelt here.
namespace kx::learner::wire {

inline constexpr const char* TYPE = ::kx::wire::KEY_TYPE;
inline constexpr const char* KIND_MAKE = ::kx::wire::KIND_MAKE;
inline constexpr const char* KIND_MAKE_VEC = ::kx::wire::KIND_MAKE_VEC;
inline constexpr const char* KIND_RESET = ::kx::wire::KIND_RESET;
inline constexpr const char* KIND_STEP = ::kx::wire::KIND_STEP;
inline constexpr const char* FRAMEWORK = ::kx::wire::KEY_FRAMEWORK;
inline constexpr const char* ENV_ID = ::kx::wire::KEY_ENV_ID;
inline constexpr const char* ENTRY_POINT = ::kx::wire::KEY_ENTRY_POINT;
inline constexpr const char* MAKE_OPTIONS = ::kx::wire::KEY_MAKE_OPTIONS;
inline constexpr const char* ENV_COUNT = ::kx::wire::KEY_ENV_COUNT;
inline constexpr const char* SEED = ::kx::wire::KEY_SEED;
inline constexpr const char* OPTIONS = ::kx::wire::KEY_OPTIONS;
inline constexpr const char* ACTION = ::kx::wire::KEY_ACTION;
inline constexpr const char* WORKER_ID = ::kx::wire::KEY_WORKER_ID;
inline constexpr const char* OBS = ::kx::wire::KEY_OBS;
inline constexpr const char* REWARD = ::kx::wire::KEY_REWARD;
inline constexpr const char* TERMINATED = ::kx::wire::KEY_TERMINATED;
inline constexpr const char* TRUNCATED = ::kx::wire::KEY_TRUNCATED;
inline constexpr const char* INFO = ::kx::wire::KEY_INFO;
inline constexpr const char* OBSERVATION_SPACE = ::kx::wire::KEY_OBSERVATION_SPACE;
inline constexpr const char* ACTION_SPACE = ::kx::wire::KEY_ACTION_SPACE;
inline constexpr const char* REPLY_ERROR = ::kx::wire::KEY_ERROR;
inline constexpr const char* REPLY_REASON = ::kx::wire::KEY_REASON;

}  // namespace kx::learner::wire
