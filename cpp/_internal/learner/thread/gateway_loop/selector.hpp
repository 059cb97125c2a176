// selector.hpp: the gateway loop's selector, which answers the doorbell in the loop's own turn
// (selector.cpp).
//
// Layering: on top of the parts, beside the submission: answering the doorbell takes back first a
// connection a driving thread handed back (drive.hpp), then queues what was posted through the
// submission (gateway.hpp). Only the gateway's set-up (gateway.cpp) and the binding table
// (module.cpp) include it.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::gateway {

// selectors.EVENT_READ and EVENT_WRITE: the event bits of the ready list a selector returns.
inline constexpr long EVENT_READ = 1;
inline constexpr long EVENT_WRITE = 2;

// The gateway selector's select(): wakes the deferred threads, waits, and answers the doorbell
// when it was rung (its entry is taken out of what the loop gets back). On Linux it waits on the
// selector's epoll itself, so that the threads are woken only after the GIL is let go: a thread
// woken before finds the GIL still held and sleeps once more on it.
py::object gateway_select(py::object selector, py::object timeout);

// The loop's reader callback: every request posted since the last wake-up is enqueued.
void answer_doorbell(py::object self);

}  // namespace kx::gateway
