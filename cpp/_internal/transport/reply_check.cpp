// reply_check.cpp: a reply that is late has its connection looked at: pinged, and found dead when the
// pong does not come in time.
//
// A reply that stops half-way (a stalled server, a half-open connection, a frame whose header
// declares more bytes than ever come) leaves its reader waiting on a socket that says nothing. The
// library's keepalive finds such a connection only after its interval, its pong time limit and its
// closing handshake (20 + 20 + 10 s by default): later than every caller's own time limit of a step
// (a vector step's 30 s, an EnvWorker call's 30 s), so those callers gave up on a connection that a
// reconnection and a re-send under the same request id would have healed.
//
// Hazards:
// - The check must cost nothing on a reply that comes in time: one timer per exchange, cancelled
//   with the reply; the ping and its task exist only once the reply is late.
// - A slow environment is no dead connection: the server answers a ping whatever its runners do,
//   so only a connection that cannot carry a pong is given up, and the exchange waits on while the
//   pongs come.
// - A connection found dead is aborted, not closed: a closing handshake would wait for a peer that
//   no longer answers. Its reader then fails as on any lost connection, and the Communicator heals
//   it (closed, reopened, the request sent again under its id).
// - The check never outlives its exchange: the guard that ends the wait stops the timer and
//   cancels a ping in flight, however the wait ends.
#include <algorithm>
#include <optional>

#include "_internal/transport/transport.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx::transport {

namespace {

// Entries of a watch (a dict shared by the exchange, its timer and its ping task).
constexpr const char* W_WS = "ws";
constexpr const char* W_LOOP = "loop";
constexpr const char* W_HANDLE = "handle";
constexpr const char* W_TASK = "task";
constexpr const char* W_STOPPED = "stopped";
constexpr const char* W_DEAD = "dead";

std::optional<double> setting(const char* name) { return kx::seconds_or_none(module_globals()(name), name); }

py::object on_due_function();

void schedule(py::dict watch, double delay) {
    watch[W_HANDLE] = watch[W_LOOP].attr("call_later")(delay, on_due_function(), watch);
}

void abort(py::handle ws) {
    py::object transport = kx::getattr_or(ws, "transport", py::none());
    if (!transport.is_none()) transport.attr("abort")();
}

py::object websocket_of(py::handle sock) {
    py::object conn = kx::getattr_or(sock, "conn", py::none());
    return conn.is_none() ? conn : kx::getattr_or(conn, "ws", py::none());
}

// One look at the connection: a ping, and its pong within REPLY_CHECK_TIMEOUT; the connection is
// aborted without it. A connection that cannot even send the ping is closing already (the server
// closed it): no reply comes on it any more, and its reader would wait out the closing handshake's
// own time limit for the TCP connection to end, so it is aborted at once too.
Coro<> check_connection(py::dict watch) {
    py::object ws = watch[W_WS];
    if (kx::ws_closed(ws)) {
        // A ping would wait out the closing handshake before it failed.
        abort(ws);
        co_return py::none();
    }
    kx::Outcome<py::object> pinged = co_await kx::settle(ws.attr("ping")());
    if (pinged.cancelled()) pinged.rethrow();
    if (!pinged.ok()) {
        if (!kx::truthy(watch[W_STOPPED])) abort(ws);
        co_return py::none();
    }
    std::optional<double> limit = setting(REPLY_CHECK_TIMEOUT_NAME);
    kx::Outcome<py::object> pong = co_await kx::settle(kx::within(kx::detail::await_object(pinged.take()), limit));
    if (pong.cancelled()) pong.rethrow();
    if (kx::truthy(watch[W_STOPPED])) co_return py::none();
    if (pong.ok()) {
        if (std::optional<double> interval = setting(REPLY_CHECK_INTERVAL_NAME)) schedule(watch, *interval);
        co_return py::none();
    }
    py::object error = kx::exception_of(pong.error);
    if (!kx::is_instance(error, PyExc_TimeoutError)) co_return py::none();  // closed meanwhile: the reader knows
    watch[W_DEAD] = py::float_(limit.value_or(0.0));
    abort(ws);
    co_return py::none();
}

// The timer's callback: the reply is late, so the connection is looked at.
void on_due(py::dict watch) {
    if (kx::truthy(watch[W_STOPPED])) return;
    watch[W_TASK] = watch[W_LOOP].attr("create_task")(kx::to_python(check_connection(watch), "reply check"));
}

py::object on_due_function() {
    // Made once and kept for the life of the process, like every Python object cached in a static.
    static py::handle fn = py::cpp_function(&on_due).release();
    return py::reinterpret_borrow<py::object>(fn);
}

}  // namespace

ReplyCheck::ReplyCheck(py::handle sock, double elapsed) {
    std::optional<double> interval = setting(REPLY_CHECK_INTERVAL_NAME);
    if (!interval) return;
    py::object ws = websocket_of(sock);
    if (ws.is_none() || kx::getattr_or(ws, "ping", py::none()).is_none()) return;
    py::dict watch;
    watch[W_WS] = ws;
    watch[W_LOOP] = kx::global("asyncio", "get_running_loop")();
    watch[W_TASK] = py::none();
    watch[W_STOPPED] = false;
    watch[W_DEAD] = py::none();
    schedule(watch, std::max(0.0, *interval - elapsed));
    watch_ = std::move(watch);
}

ReplyCheck::~ReplyCheck() {
    if (!watch_) return;
    try {
        watch_[W_STOPPED] = true;
        watch_[W_HANDLE].attr("cancel")();
        py::object task = watch_[W_TASK];
        if (!task.is_none() && !kx::truthy(task.attr("done")())) task.attr("cancel")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("stopping the check of a reply's connection");
    }
}

std::optional<double> ReplyCheck::found_dead() const {
    if (!watch_) return std::nullopt;
    py::object dead = watch_[W_DEAD];
    if (dead.is_none()) return std::nullopt;
    return dead.cast<double>();
}

void abort_lost(py::handle sock) {
    if (sock.is_none()) return;
    py::object ws = websocket_of(sock);
    if (!ws.is_none()) abort(ws);
}

std::optional<double> reply_check_interval() { return setting(REPLY_CHECK_INTERVAL_NAME); }

}  // namespace kx::transport
