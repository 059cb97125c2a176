// drive.hpp: the worker connection the gateway loop lends to a training thread, which carries out its
// request on it itself (drive.cpp): the loop's lending and the thread's driving. The state both work
// on is the lend's (lend.hpp).
//
// Layering: above the lent connection's state (lend.hpp) and the doorbell and handoff under it;
// below the parts that lend and drive: the batching loop, the selector's answer to the doorbell, the
// submission, the gateway's set-up and the binding table.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// How often the loop looks at a lent connection: one that nobody drives, for bytes that came
// meanwhile (a keepalive pong, a ping, a close); any, for a keepalive that failed. Seconds, far
// below the keepalive's time limit.
inline constexpr double LENT_CHECK_INTERVAL = 0.2;

// On the loop, as it waits for work with nothing out: lends the connection when it may.
void lend_if_idle(py::handle self);
// The loop's timer while lent: takes an idle connection back once anything arrived on it, and any
// connection back once the library has failed it.
void check_lent(py::object self);
// On the loop, when the doorbell rings: a connection handed back is taken, with its resumed request.
void take_returned(py::handle self);
// On the loop: the connection back from wherever it is lent (waits for a driver to give it back).
Coro<> reclaim(py::object self);
// Counts a loop-side user of the connection in or out: nothing is lent while one is in.
void hold_lend(py::object self, bool held);
// On a training thread, with the GIL, before it rings: carries out itself the request of every
// handoff whose gateway has its connection lent and the request as the only one posted, all at
// once (written, then their replies read together). A handoff so answered is settled with its
// reply; one that went back to the loop, or was never taken, is settled the usual way. Ctrl-C
// raises; past the caller's own time limit it returns true; the requests out then go with their loops.
bool drive_requests(const std::vector<py::handle>& handoffs,
                    std::optional<std::chrono::steady_clock::time_point> caller_deadline, bool main);

// Binds _Lend (the lent connection's counters) and _check_lent.
void define_lend(py::module_& m);

}  // namespace kx::gateway
