// lean.hpp: whole relay messages served where the relay reads them, for a consumer that answers
// them at once (the simulator's env runner): no Python coroutine, no websockets frame object and
// no event-loop turn per message. Published by relay_link as a capsule.
//
// While the consumer is armed on a connection whose frames the relay reads natively, each complete
// frame that is a whole message (packed text, or the only slice of one) is unpacked and offered to
// it; a consumer that serves it writes its reply with send_now. Anything else (control texts,
// slices of several, a message the consumer declines, frames while the connection's message queue
// holds anything) goes to the connection's queue as before, and disarms the consumer until its own
// loop, waiting for the next message again, arms it anew: messages keep their order.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::relay {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* LEAN_CAPSULE = "kestrix._internal.relay_link.lean_loop";
inline constexpr const char* LEAN_ATTR = "lean_loop";

// A consumer's answer to one whole message read from `ws`: true when it served it (its reply
// written), false to leave it to the connection's queue. Never raises.
using LeanServe = bool (*)(PyObject* consumer, PyObject* ws, PyObject* message);

struct Lean {
    // Arms `serve` for `consumer` (held weakly) on `ws`, when the relay reads ws's frames natively;
    // false (nothing armed) otherwise. Never raises.
    bool (*arm)(PyObject* ws, LeanServe serve, PyObject* consumer);
    // Writes `message` as relay frames straight to ws's transport: 1 when written (or the transport
    // failed as it was written: the connection is then lost, as the library would have it), 0 when
    // nothing could be written now, -1 with a Python error set when the message cannot be packed.
    // Nothing is written unless every frame of the message is ready.
    int (*send_now)(PyObject* ws, PyObject* message);
};

// Sets the module's capsule of the lean loop's calls.
void publish_lean(py::module_& m);

}  // namespace kx::relay
