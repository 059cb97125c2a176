// env.hpp: the gateway env proxy (GroupedGymEnvWrapper): fixed texts and the C++ bodies of its methods.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/globals.hpp"

namespace kx::gateway_env {

// Framework tag sent with every make request; also the name the gym module is imported under.
inline constexpr const char* FRAMEWORK_TAG = "gym";
// The space attribute copied into observation_space_info / action_space_info: every space has it
// (None for composite spaces), so reading it fails only when the space itself is missing.
inline constexpr const char* SPACE_INFO_ATTR = "shape";
// Reward of a single environment's placeholder step.
inline constexpr double DUMMY_REWARD = 0.0;

// Request kinds and fields (the gateway's record fields) and the reply's share keys.
inline constexpr const char* KIND_MAKE = "make";
inline constexpr const char* KIND_MAKE_VEC = "make_vec";
inline constexpr const char* KIND_STEP = "step";
inline constexpr const char* KIND_RESET = "reset";
inline constexpr const char* KIND_CLOSE = "close";
inline constexpr const char* SHARE_OBS = "obs";
inline constexpr const char* SHARE_REWARD = "reward";
inline constexpr const char* SHARE_TERMINATED = "terminated";
inline constexpr const char* SHARE_TRUNCATED = "truncated";
inline constexpr const char* SHARE_INFO = "info";
inline constexpr const char* SHARE_OBS_SPACE = "observation_space";
inline constexpr const char* SHARE_ACT_SPACE = "action_space";
inline constexpr const char* SHARE_VEC_OBS_SPACE = "vector_observation_space";
inline constexpr const char* SHARE_VEC_ACT_SPACE = "vector_action_space";
// What a reply holds in place of a share: a runner's error entry, or a server notice's reason.
inline constexpr const char* REPLY_ERROR = "error";
inline constexpr const char* REPLY_REASON = "reason";

// Fixed messages.
inline constexpr const char* REFUSED = "this environment was lost or shut down and serves no more calls";
inline constexpr const char* LOST_HEAD = "kestrix: environment ";
inline constexpr const char* LOST_MIDDLE = " was lost (";
inline constexpr const char* LOST_TAIL =
    "); this step's results are placeholders marked terminated, not data from the environment, and the "
    "environment serves no more calls";
inline constexpr const char* CAUSE_NO_SHARE = "the reply holds no result for it";
inline constexpr const char* CAUSE_SHARE_LACKS = "its result lacks ";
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

// --- gym operations (ops.cpp) ---
py::object step(py::object self, py::object action);
py::object pre_step(py::object self, py::object action);
py::object post_step(py::object self, py::object result);
py::object reset(py::object self, py::object seed, py::object options);
py::object pre_reset(py::object self, py::object seed, py::object options);
py::object post_reset(py::object self, py::object result);
void close(py::object self);
py::object abort_step(py::object self);
py::object abort_reset(py::object self);
py::object dummy_step_results(py::object self);
py::object dummy_reset(py::object self);

}  // namespace kx::gateway_env
