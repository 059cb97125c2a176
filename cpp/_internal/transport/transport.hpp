// transport.hpp: the parts of kestrix._internal.transport, shared by its files.
#pragma once

#include <optional>

#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::transport {

// --- fixed wire texts; the module exports each under the same name, and a test compares them
// --- with localserver/constants.py ----------------------------------------------------------

// The running number a Communicator stamps on every message it sends with `send`.
inline constexpr const char* SEQ_KEY = "seq";
// The request id a Communicator stamps on every request of `send_and_receive` goes under
// wire::KEY_RID, the same on every re-send: a runner answers a repeated id from its last reply
// instead of acting twice, and a reply that carries another id is never taken for this request's
// reply.

// What an exchange raises (a ValueError caused by the reader's failure) when its reply came but
// could not be read: slices that cannot be put together, a packed text that does not unpack.
// "<this>: <error class>: <error text>".
inline constexpr const char* UNREADABLE_REPLY = "the reply could not be read";

// --- settings ---------------------------------------------------------------------------------

// Random bytes of a Communicator's request-id prefix (shown as twice as many hex digits): ids of
// two Communicators, in any processes, do not meet.
inline constexpr int RID_PREFIX_BYTES = 8;
// How often a request of send_and_receive whose reply time limit expired is sent again. Once heals
// a connection that died silently (the request id keeps the re-send from acting twice); a request
// that goes unanswered again is not lost on the way but unanswered at the far end (a runner that
// answers other ids, or none), and sending it on would hold its caller without end.
inline constexpr long MAX_TIMEOUT_RESENDS = 1;

// The module's own namespace: names it defines or imports (`Transport`, `VorelLogger`,
// `Timeouts`, the adapters) are read from there at call time, so a rebinding is honoured.
void bind_module(py::module_& m);
kx::ModuleGlobals& module_globals();

// --- Transport and its adapters (adapters.cpp) ----------------------------------------------

void define_transport(py::module_& m);
void define_adapters(py::module_& m);
py::object adapt_socket(py::object sock);

// The native way through a relay adapter: when `sock` is a _RelayAdapter over a VorelRelay, both
// of exactly the classes this module and relay_link made, with their send, receive and closed
// members as made, awaiting the relay's coroutines directly is what awaiting the adapter does,
// without a Python coroutine object per layer. Other Transports go the way of their methods.
struct NativeRelay {
    py::object conn;                               // the VorelRelay; empty: no native way
    Coro<> (*send_relay)(py::object, py::object);  // its send_relay(data)
    Coro<> (*receive_relay)(py::object);           // its receive_relay()
};
NativeRelay native_relay(py::handle sock);
// `closed` of `sock` read without Python dispatch when it is a plain relay adapter; empty otherwise.
std::optional<bool> native_closed(py::handle sock);

// --- ConnectionPolicy (policy.cpp) ----------------------------------------------------------

py::object dataclass_py310(py::args args, py::kwargs kwargs);
void define_connection_policy(py::module_& m);

// --- Communicator (communicator.cpp) --------------------------------------------------------

void define_communicator(py::module_& m);

}  // namespace kx::transport
