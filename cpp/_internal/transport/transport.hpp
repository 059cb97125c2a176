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
// The check of a late reply's connection (reply_check.cpp), module settings read at each exchange:
// a reply awaited REPLY_CHECK_INTERVAL s has its connection pinged (again every interval while the
// pongs come), and a pong that takes longer than REPLY_CHECK_TIMEOUT s ends the connection, which
// is then healed. Together (10 s) they stay below every caller's time limit of a step (30 s), which
// the library's keepalive (20 + 20 s and a 10 s closing handshake) does not. None disables the
// check; the keepalive still finds the connection, later.
inline constexpr const char* REPLY_CHECK_INTERVAL_NAME = "REPLY_CHECK_INTERVAL";
inline constexpr const char* REPLY_CHECK_TIMEOUT_NAME = "REPLY_CHECK_TIMEOUT";
inline constexpr double REPLY_CHECK_INTERVAL = 5.0;
inline constexpr double REPLY_CHECK_TIMEOUT = 5.0;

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

// --- the check of a late reply's connection (reply_check.cpp) --------------------------------

// Watches the connection of `sock` (a Transport over a WebSocket) while one exchange awaits its
// reply, from construction to destruction (with the GIL, on the loop that runs the exchange);
// `elapsed`: seconds the reply has been awaited already (a request resumed from another thread).
// Does nothing when the check is off or the Transport has no WebSocket to ping.
class ReplyCheck {
public:
    ReplyCheck(py::handle sock, double elapsed);
    ~ReplyCheck();
    ReplyCheck(const ReplyCheck&) = delete;
    ReplyCheck& operator=(const ReplyCheck&) = delete;
    // The pong time limit that passed when the check ended the connection; empty when it did not.
    std::optional<double> found_dead() const;

private:
    py::object watch_;  // the watch's state (a dict); empty: nothing is watched
};

// Ends the TCP connection under `sock` (a Transport over a WebSocket; anything else is left alone)
// without a closing handshake: for a connection lost to its exchange, whose close would otherwise
// wait out the handshake's time limit for a peer that no longer ends it (a close frame came, and
// then nothing; a connection that stopped answering).
void abort_lost(py::handle sock);

// REPLY_CHECK_INTERVAL as it is now (empty: the check is off). With the GIL.
std::optional<double> reply_check_interval();

// --- Communicator (communicator.cpp) --------------------------------------------------------

void define_communicator(py::module_& m);

}  // namespace kx::transport
