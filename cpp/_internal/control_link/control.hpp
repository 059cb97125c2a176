// control.hpp: the WebSocket control connection (VorelControl): fixed texts and the C++ bodies of its methods.
#pragma once

#include <optional>
#include <string>

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::control {

// --- fixed wire texts; the module exports each under the same name, and a test compares them
// --- with localserver/constants.py (the server's one spelling of them) ---------------------

// Request header carrying the account key; the only place the key ever travels.
inline constexpr const char* KEY_HEADER = "X-Kestrix-Key";
// Request header carrying the connection's role.
inline constexpr const char* ROLE_HEADER = "X-Kestrix-Role";
// Request header carrying the caller's client tag (the package version for nodes).
inline constexpr const char* CLIENT_TAG_HEADER = "X-Kestrix-Client";
// Client tag sent when the caller has none; also the reject detail when no reject carried one.
inline constexpr const char* DEFAULT_CLIENT_TAG = "unspecified";
// (The roles, each also its promotion kind, are _internal/roles.hpp's.)
// (So are the names of the trainer grants of `accept`, kept in role_keys under the same names.)
// Control kinds the connection itself writes or waits for.
inline constexpr const char* KIND_HELLO = "hello";
inline constexpr const char* KIND_ACCEPT = "accept";
inline constexpr const char* KIND_REDIRECT = "redirect";
inline constexpr const char* KIND_REJECT = "reject";
inline constexpr const char* KIND_STATUS = "status";
inline constexpr const char* KIND_VAR_UPDATE = "var_update";
// Key of the inner mapping of a var_update frame's data.
inline constexpr const char* VAR_UPDATE_KEY = "variables";
// Close code and reason of a connection left after a `redirect` frame.
inline constexpr int REDIRECT_CLOSE_CODE = 1000;
inline constexpr const char* REDIRECT_CLOSE_REASON = "redirected";
// HTTP statuses of a refused opening handshake that mean "this key is not admitted"; any
// other refusal means an unreachable server and ends the dial.
inline constexpr int STATUS_UNKNOWN_KEY = 401;
inline constexpr int STATUS_NO_ROLE = 403;
// Status frame texts: a promotion whose reply did not come in time (phase, cause) ...
inline constexpr const char* STATUS_PHASE_WAIT = "promotion_wait";
inline constexpr const char* STATUS_CAUSE_TIMEOUT = "timeout";
// ... and one whose reply lacked wanted keys. Four distinct texts, so the server can tell them apart.
inline constexpr const char* STATUS_PHASE_CHECK = "promotion_check";
inline constexpr const char* STATUS_CAUSE_MISSING_KEYS = "missing_keys";

// --- the client's own settings --------------------------------------------------------------

// Attempts of one dial; attempts follow each other without delay.
inline constexpr int DIAL_ATTEMPTS = 3;
// Close code of close() when the caller names none: a normal closure.
inline constexpr int NORMAL_CLOSE_CODE = 1000;
// Largest frame the client accepts; slices stay far below it.
inline constexpr long MAX_FRAME_SIZE = 64L * 1024 * 1024;
// The keepalive of every connection, module settings read at each connect (the library's own
// defaults): a ping every KEEPALIVE_INTERVAL s, the connection failed when its pong takes longer than
// KEEPALIVE_TIMEOUT s, and a closing handshake given CLOSE_TIMEOUT s. Together they bound how long a
// half-open connection, or a reply that stops half-way, holds its caller.
inline constexpr const char* KEEPALIVE_INTERVAL_NAME = "KEEPALIVE_INTERVAL";
inline constexpr const char* KEEPALIVE_TIMEOUT_NAME = "KEEPALIVE_TIMEOUT";
inline constexpr const char* CLOSE_TIMEOUT_NAME = "CLOSE_TIMEOUT";
inline constexpr double KEEPALIVE_INTERVAL = 20.0;
inline constexpr double KEEPALIVE_TIMEOUT = 20.0;
inline constexpr double CLOSE_TIMEOUT = 10.0;
// The detail of a reject frame that carries none.
inline constexpr const char* DEFAULT_REJECT_DETAIL = "";
// Logger of the client's WebSocket connections: INFO by default, and its records never carry the key.
inline constexpr const char* WS_LOGGER_NAME = "kestrix.websockets";
// The error of a dial that reached no server: what failed, then the advice on the address tried.
inline constexpr const char* UNREACHABLE_TEXT = "Could not connect to the coordination server: {}. {}";
// Console lines show at most this many characters of a text from the network.
inline constexpr size_t SHOWN_CHARS = 200;
// The body of a refused opening handshake shows at most this many characters in the dial's error:
// room for the server's remedy (a local server names the key it was started with), no more.
inline constexpr size_t REFUSAL_CHARS = 400;
// What stands in a log record in place of the key header's value, and of a frame that carries the trainer's secret.
inline constexpr const char* KEY_MASK = "***";
inline constexpr const char* SECRET_FRAME_MASK = "<a frame carrying the trainer's secret, not shown>";

// Module-level objects, set once at import (deliberately leaked).
struct Refs {
    PyObject* json_dumps;
    PyObject* json_loads;
    PyObject* ws_connect;         // websockets' client connect, with HTTP redirects refused
    PyObject* client_connection;  // websockets.asyncio.client.ClientConnection
    PyObject* library_ping;       // its own ping
    PyObject* ping_method;        // the ping each connection is given: a payload of the package's own
    PyObject* make_connection;    // the connect's connection factory: the library's class, that ping
    PyObject* invalid_status;
    PyObject* invalid_state;  // asyncio.InvalidStateError
    PyObject* pending;        // set of push_update tasks still running
    PyObject* ws_logger;      // WS_LOGGER_NAME, held at INFO, key header masked
};
Refs& refs();
void load_refs(py::module_& m);

// The module's own namespace: its collaborators (the error model's classes, the console's lines).
extern kx::ModuleGlobals g_module;
// An error class of the error model, by its kx::err name.
py::object error_class(const char* name);

// --- method bodies (self taken by value) ---
void init(py::object self, py::object api_key, py::kwargs options);
Coro<> send_control(py::object self, py::object kind, py::object payload, py::object data, py::object extra,
                    py::object target, py::object message);
Coro<> receive_control(py::object self, py::object kinds, py::object timeout);
Coro<> close(py::object self, py::object code, py::object reason);
bool closed(py::object self);
bool opened(py::object self);
Coro<> aenter(py::object self);
Coro<> aexit(py::object self, py::object exc_type, py::object exc, py::object tb);

Coro<> dial(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout);
Coro<> promote(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout);
Coro<> push_update_async(py::object self, py::object update);
void push_update(py::object self, py::object update);
// push_update on the connection's loop: makes the update's coroutine and starts it as a task.
void start_push(py::object self, py::object update);

// A limit of dial, promote or receive_control: None or 0 means no limit for these three.
std::optional<double> wait_limit(py::handle timeout, const char* what);

// Refuses a server address that would carry the account key in the clear:
// wss:// anywhere, ws:// only to a loopback host.
void check_url(py::handle url);
// Refuses an account key that cannot travel in an HTTP header, without echoing it.
void check_key(py::handle key);
// Text from the network fit for one console line (kx::printable, at most SHOWN_CHARS characters).
std::string shown(py::handle text);

// --- the dial's tally: what the attempts of one dial came to (pure, no I/O) ------------------

class DialTally {
public:
    void attempt() { ++attempts_; }
    void redirected() { ++redirects_; }
    // A refused opening handshake with the body of the server's answer (already fit for the
    // console); an empty body keeps the last one.
    void refused(std::string detail = {});
    // A reject with `detail` (already fit for the console); an empty detail keeps the last one.
    void rejected(std::string detail);

    // The error of a dial whose every attempt ended without an accept: the class name (of the
    // error model) and the message, by the precedence redirect, refusal, reject, anything else.
    struct Verdict {
        const char* error_class;
        std::string message;
    };
    Verdict verdict() const;

private:
    long attempts_ = 0, redirects_ = 0, refusals_ = 0, rejects_ = 0;
    std::optional<std::string> last_detail_, last_refusal_;
};

// The verdict of a tally fed `outcomes` (each "redirect", "refused", ("refused", body) or
// ("reject", detail)), as (error class name, message); for tests of the tally alone.
py::tuple dial_verdict(py::iterable outcomes);

// Publishes the dial's limits and the fixed wire texts.
void publish_texts(py::module_& m);

// Binds VorelControl.
void define_control(py::module_& m);

}  // namespace kx::control
