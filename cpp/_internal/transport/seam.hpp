// seam.hpp: the one way other modules reach the WebSocket a Communicator uses now, for the native
// paths that take that connection over (the trainer's direct exchange, the env runner's lean loop).
// Published by transport as a capsule.
//
// Walking comm.sock.conn.ws by attribute name from outside would tie those paths to names only this
// module and relay_link may change, and a rename would turn a path off without a word. The seam
// answers only while the current Transport is this module's own relay adapter over relay_link's
// VorelRelay with its own send_relay and receive_relay (what the native paths stand in for); every
// other Transport goes the library's way.
#pragma once

#include <optional>
#include <utility>

#include "runtime/pybind.hpp"

namespace kx::transport {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* SEAM_CAPSULE = "kestrix._internal.transport.relay_seam";
inline constexpr const char* SEAM_ATTR = "relay_seam";

struct RelaySeam {
    // With the GIL: {the Transport, the open-or-not WebSocket under it} of `comm` (a Communicator),
    // when its current Transport is a plain relay adapter over a plain VorelRelay holding a
    // WebSocket; two empty objects otherwise. Raises only what reading `comm.sock` raises.
    std::pair<py::object, py::object> (*current_relay)(py::handle comm);
    // With the GIL: how long a reply may be awaited before its connection is checked (the
    // Communicator's REPLY_CHECK_INTERVAL), empty when the check is off. A path that waits for a
    // reply where the Communicator cannot check the connection hands the exchange back by then.
    std::optional<double> (*reply_check_interval)();
};

// Sets the module's capsule of the seam.
void publish_relay_seam(py::module_& m);

}  // namespace kx::transport
