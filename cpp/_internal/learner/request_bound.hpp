// request_bound.hpp: how long one remote call may wait for its reply, the same on every path: derived from
// Timeouts.request_timeout.
//
// A make, reset, step or close goes out as one worker request. The Communicator waits request_timeout for
// its reply and sends it again once (transport::MAX_TIMEOUT_RESENDS) on a fresh connection, so the request
// itself ends within about (MAX_TIMEOUT_RESENDS + 1) * request_timeout. Every wait around it (a training
// thread's wait at its gateway, a vector call's wait for its sub-environments, a process worker's wait on
// its own loop) is bounded by that and REQUEST_WAIT_SLACK more, for its turn behind another request of the
// connection and a reconnect. No wait of its own may be shorter: a fixed limit below it cuts slow steps
// that the request would have served (30 s under a vector environment, while gym.make served 2 minutes),
// and only request_timeout, read on every call, is what a user raises for an environment that is slow.
#pragma once

#include <optional>

#include "_internal/request_ids.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/time_limit.hpp"

namespace kx::learner {

// Seconds a wait lasts beyond every send the request's time limit allows: a module setting of each module
// that waits so (REQUEST_WAIT_SLACK), read on every call. None: no bound.
inline constexpr const char* REQUEST_WAIT_SLACK_NAME = "REQUEST_WAIT_SLACK";
inline constexpr double REQUEST_WAIT_SLACK = 60.0;
// The record whose request_timeout every exchange reads, and so every bound here: read in one place
// (_internal/request_ids.hpp), which every request is stamped from.
using wire::REQUEST_TIMEOUT_FIELD;
using wire::TIMEOUTS_CLASS;
using wire::TIMEOUTS_MODULE;

// Timeouts.request_timeout now (None: no limit). Looked up on every call: it is the user's one setting.
inline py::object request_timeout() { return wire::request_timeout_setting(); }

// The key of a worker configuration (learner/worker_config.hpp) under which a session opened for worker
// environments in processes of their own (a SubprocVecEnv's or an AsyncVectorEnv's children, RLlib's env
// runners) carries the trainer's request_timeout: a child started afresh (forkserver, spawn, a Ray worker)
// would otherwise keep the default, and a user who raised the limit in the trainer would find it raised
// everywhere but there. EnvWorker's module applies it in such a process (_follow_request_timeout).
inline constexpr const char* REQUEST_TIMEOUT_KEY = "request_timeout";

// Writes this process's request_timeout into a worker configuration (REQUEST_TIMEOUT_KEY).
inline void stamp_request_timeout(py::handle config) { config[py::str(REQUEST_TIMEOUT_KEY)] = request_timeout(); }

// The longest a wait for one request's reply lasts: every send the Communicator makes of it within
// `timeouts`.request_timeout, and `slack` seconds more. None when either is None.
inline std::optional<double> request_wait_bound(py::handle timeouts, py::handle slack) {
    std::optional<double> limit = kx::seconds_or_none(timeouts.attr(REQUEST_TIMEOUT_FIELD), wire::REQUEST_TIMEOUT_WHAT);
    std::optional<double> more = kx::seconds_or_none(slack, REQUEST_WAIT_SLACK_NAME);
    if (!limit || !more) return std::nullopt;
    return *limit * static_cast<double>(transport::MAX_TIMEOUT_RESENDS + 1) + *more;
}

}  // namespace kx::learner
