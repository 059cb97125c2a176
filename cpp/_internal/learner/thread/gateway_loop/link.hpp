// link.hpp: the env gateway's request calls for other modules' C++ (the SB3 vector path), published
// by gateway_loop as a capsule: a caller holds C++ functions, not the gateway's Python attributes.
#pragma once

#include "runtime/capsules.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* LINK_CAPSULE = "kestrix._internal.learner.thread.gateway_loop._link";
inline constexpr const char* LINK_ATTR = "_link";

struct Link {
    // True when `gateway` takes no more requests: it is shutting down or closing, or its loop is gone.
    // A gateway a forked child inherited is gone, and marked kx::FORKED_AWAY_ATTR (runtime/forked.hpp).
    bool (*gone)(py::handle gateway);
    // Queues one request of `gateway` for env-runner slot `runner_index` and the environments
    // `env_number` (one number, or a list of them for a vector request), with the request's own
    // fields (its `type` among them), and returns its handoff at once. Raises what the gateway's
    // own submission raises (a refusal when it is shut down, a duplicate request, ...).
    py::object (*post)(py::handle gateway, py::handle runner_index, py::handle env_number, py::dict fields);
    // Waits for posted requests together, without the GIL, within `timeout` seconds (None: no limit).
    // One outcome per handoff, in order: the reply map, or the exception the request ended with.
    // Past the limit the requests still out are cancelled and TimeoutError is raised.
    py::list (*wait)(py::list handoffs, py::object timeout);
    // Runs each job (a callable without arguments) on a chain thread of `owner`'s, one at a time in
    // order, the gateway requests they make sent together in rounds (rounds.hpp): one outcome per
    // job, (True, value), (False, exception) or None (not started: an earlier job raised first).
    py::list (*run_together)(py::handle owner, py::list jobs);
    // Ends `owner`'s chain threads, if it has any.
    void (*end_together)(py::handle owner);
    // The bound of request_process's own wait, read now (None: no limit): a caller that waits for
    // posted requests itself waits as long, no less.
    py::object (*wait_bound)();
};

// The gateway's link, imported once (the gateway module is loaded by the import).
inline const Link& link() { return kx::seam<Link>(LINK_CAPSULE); }

}  // namespace kx::gateway
