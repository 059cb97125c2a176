// reconnect.hpp: a Communicator's connection, reopened when it is closed, for other modules' C++ (the
// node's listener takes a new control connection through it). Published by transport as a capsule.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::transport {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* RECONNECT_CAPSULE = "kestrix._internal.transport.reconnect";
inline constexpr const char* RECONNECT_ATTR = "reconnect";

struct Reconnect {
    // On the Communicator's loop: its current Transport, a replacement opened first when it is closed
    // (the lost-connection report sent, the opening done under the Communicator's lock). Raises what
    // opening raises once the Communicator gives up.
    Coro<> (*ensure_socket)(py::object comm);
};

// Sets the module's capsule of the reconnection.
void publish_reconnect(py::module_& m);

}  // namespace kx::transport
