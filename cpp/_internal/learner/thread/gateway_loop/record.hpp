// record.hpp: the gateway request record's fields: the caller's keywords (request_process,
// async_request_process, _post_request) and those the submission writes. The callers that build
// the keywords (the gateway env proxy, the Stable-Baselines3 vector calls) name them from here.
#pragma once

#include "_internal/wire.hpp"

namespace kx::gateway {

// --- request record fields (the caller's keywords plus five written by the submission) ---------------
inline constexpr const char* F_TYPE = "type";
inline constexpr const char* F_IS_VECTOR = "is_vector";
inline constexpr const char* F_ENV_NUMBER = "env_number";
inline constexpr const char* F_RUNNER_INDEX = "runner_index";
inline constexpr const char* F_REQUEST_KEY = "request_key";
// The future of the record's own request: a later request under the same key never takes its reply.
inline constexpr const char* F_REQUEST_FUTURE = "request_future";
inline constexpr const char* F_ACTION = "action";
inline constexpr const char* F_SEED = "seed";
inline constexpr const char* F_OPTIONS = "options";
inline constexpr const char* F_FRAMEWORK = "framework";
inline constexpr const char* F_ENV_ID = "env_id";
using wire::MAKE_OPTION_KEYWORD;  // a single make's options, by the name every side gives them
inline constexpr const char* F_ENTRY_POINT = "entry_point";
inline constexpr const char* F_NUM_ENVS = "num_envs";
// A step's or reset's generator position (None, or absent: the environment's generator was not moved here).
inline constexpr const char* F_NP_RANDOM = wire::KEY_NP_RANDOM;
// A request a training thread sent itself and handed back before its reply: its worker request
// (stamped with its request id), the seconds left of its time limit, and the connection it went on.
inline constexpr const char* F_SENT = "sent";
inline constexpr const char* F_LEFT = "left";
inline constexpr const char* F_SENT_ON = "sent_on";

}  // namespace kx::gateway
