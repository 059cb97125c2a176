// communicator.cpp: Communicator, the self-healing connection: seq stamps, request ids, time limits, retry and
// reconnect.
//
// Hazards this file guards against, each of which lost, shifted or repeated replies once:
// - Only a lost connection (the runtime's one reading of "lost": the WebSocket library's
//   ConnectionClosed and every OSError) and an expired time limit are healed by reconnecting and
//   trying again. Anything else, a reply that fails to decode first of all, is the caller's
//   error: sending the request again would only repeat it.
// - An exchange that timed out is sent again on a new connection, and its first copy may still be
//   carried out: every request of send_and_receive carries a request id (`rid`), the same on every
//   re-send, so the runner can answer a repeated id from its last reply; a reply that carries
//   another id belongs to another request and is never returned.
// - A request whose reply does not come in time is sent again once (MAX_TIMEOUT_RESENDS), not for
//   the whole attempt budget: a far side that answers with other ids, or not at all, would hold
//   its caller for minutes while every re-send went unanswered the same way.
// - A reply read from a connection that was replaced while the read was in flight belongs to an
//   earlier exchange: it is never returned; the attempt counts as failed and is retried.
// - A close frame from the server while a request waits for its reply is a lost connection to the
//   exchange, not an answer: returning "nothing" left the caller to fail at once with a time-out's
//   text, and nothing reconnected.
// - Several operations that find the connection closed queue on `_lock`; each tests `closed`
//   again once it holds the lock, so only the first opens a replacement.
// - A connection that connect() returned but that could not be taken into use (the adapter or
//   the logger refused it) is closed before the attempt fails: dropped open, it would hold the
//   server's side until a garbage collection.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "_internal/request_ids.hpp"
#include "_internal/transport/reconnect.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx::transport {

namespace {

using kx::Coro;
using namespace pybind11::literals;

// --- fixed texts of the reports and errors ---------------------------------------------------

constexpr const char* REPORT_CATEGORY = "transport";
// _ensure_socket found closed a connection that had been open.
constexpr const char* LOST_EVENT = "connection_lost";
constexpr const char* LOST_TEXT = "connection lost, opening a new one";
// A connect attempt failed and attempts remain: the action word, the attempt and the error.
constexpr const char* RETRY_EVENT = "connect_retry";
constexpr const char* RETRY_TEXT = "{} attempt {} failed, retrying: {}";
// The last connect attempt failed: the action word, the attempt and the error.
constexpr const char* GIVE_UP_EVENT = "connect_failed";
constexpr const char* GIVE_UP_TEXT = "{} gave up after attempt {}: {}";
// The RuntimeError of an exchange's last failed attempt: the attempt and the error.
constexpr const char* FAILED_TEXT = "operation failed after attempt {}: {}";
// Action words: the first connection, and every later one.
constexpr const char* CONNECT_WORD = "connect";
constexpr const char* RECONNECT_WORD = "reconnect";
// A request unanswered after its re-sends: its id (repr), the time limit of each send and the sends.
constexpr const char* UNANSWERED_TEXT = "no reply to request {!r} within {} s, sent {} times";
// Why a reply read from a replaced connection is not returned.
constexpr const char* REPLACED_TEXT = "the connection was replaced while its reply was awaited";
// Why an exchange whose connection the check of its late reply ended is tried again: the pong limit.
constexpr const char* DEAD_TEXT = "the connection did not answer a ping within {} s while its reply was awaited";
// Why an exchange whose connection ended normally (a close frame from the server) is tried again.
constexpr const char* CLOSED_TEXT = "the server closed the connection while its reply was awaited";

py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// The failure held by `error` as a Python exception value. C++ errors become the Python errors
// pybind11 would make of them at the boundary (a failed cast is a RuntimeError, and so on).
py::object python_error(const std::exception_ptr& error) {
    py::object held = kx::exception_of(error);
    if (!held.is_none()) return held;
    try {
        std::rethrow_exception(error);
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    py::error_already_set converted;
    return converted.value();
}

// The retry rule: a lost connection or an expired time limit, which closing and reopening the
// connection may heal. Returns the failure's value then, else an empty object.
py::object healable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        if (kx::is_timeout(e) || kx::is_connection_lost(e)) return e.value();
    }
    KX_RETHROW_FORCED_UNWIND
    catch (...) {
    }
    return py::object();
}

// --- the operations with_socket runs -----------------------------------------------------------

enum class OpKind { Send, Receive, SendReceive, Python };

// One operation of with_socket: what to do with the current Transport on every attempt.
struct Op {
    OpKind kind;
    py::object msg;               // Send, SendReceive
    std::optional<double> limit;  // Receive, SendReceive; empty: no limit
    py::object rid;               // SendReceive: the request's id
    py::object fn;                // Python: fn(sock, *args, **kwargs) returns an awaitable
    py::object args;              // Python: a tuple
    py::object kwargs;            // Python: a dict
    // SendReceive resumed: the connection (Transport) its message was sent on already, by another
    // thread that had that connection lent; empty: not sent yet. Waited on without sending again
    // while it is the current connection, within `resume_limit` (the rest of the first send's limit).
    py::object sent_on;
    std::optional<double> resume_limit;

    // Operations that read a reply: their result must come from the current connection.
    bool reads() const { return kind == OpKind::Receive || kind == OpKind::SendReceive; }
};

// A reply that came and failed to read is raised as one: a ValueError naming it, caused by the
// reader's own failure, so that whoever reports it does not take it for a time-out or for the
// caller's values. It stays the caller's error (not healed): a re-send's reply would read the same.
// A lost connection, a time-out and a cancellation leave as they are.
[[noreturn]] void raise_read_failure(kx::Outcome<py::object>& got) {
    if (healable(got.error)) got.rethrow();
    py::object exc = python_error(got.error);
    if (!kx::is_instance(exc, PyExc_Exception)) got.rethrow();
    std::string text = std::string(UNREADABLE_REPLY) + ": " +
                       py::str(py::type::handle_of(exc).attr("__name__")).cast<std::string>() + ": " +
                       py::str(exc).cast<std::string>();
    py::object error = borrowed(PyExc_ValueError)(text);
    PyException_SetCause(error.ptr(), exc.inc_ref().ptr());
    kx::raise_with_context(error, exc);
}

// One message read for an exchange: through the relay's own coroutine when there is a native way,
// else through the Transport's `receive`.
Coro<> receive_once(NativeRelay relay, py::object receive) {
    if (relay.conn) co_return co_await relay.receive_relay(relay.conn);
    co_return co_await receive();
}

// The reply of the request `rid`: the next message that answers it (a reply to another request, an
// earlier copy's after a re-send, is dropped unseen), or None at the end of the stream.
Coro<> reply_to(py::object rid, NativeRelay relay, py::object receive) {
    for (;;) {
        kx::Outcome<py::object> got = co_await kx::settle(receive_once(relay, receive));
        if (!got.ok()) raise_read_failure(got);
        py::object reply = got.take();
        if (reply.is_none() || !wire::answers_another_request(reply.ptr(), rid.ptr())) co_return reply;
    }
}

// `op` through a relay adapter's relay, its coroutines awaited directly (see native_relay).
Coro<> call_relay(Op op, NativeRelay relay) {
    switch (op.kind) {
        case OpKind::Send:
            co_await relay.send_relay(relay.conn, op.msg);
            co_return py::none();
        case OpKind::Receive:
            co_return co_await relay.receive_relay(relay.conn);
        case OpKind::SendReceive: {
            if (!op.sent_on) co_await relay.send_relay(relay.conn, op.msg);
            co_return co_await reply_to(op.rid, relay, py::object());
        }
        case OpKind::Python:
            break;
    }
    co_return py::none();
}

Coro<> call_op(Op op, py::object sock) {
    if (op.kind != OpKind::Python) {
        NativeRelay relay = native_relay(sock);
        if (relay.conn) co_return co_await call_relay(std::move(op), std::move(relay));
    }
    switch (op.kind) {
        case OpKind::Send:
            co_return co_await sock.attr(KX_NAME("send"))(op.msg);
        case OpKind::Receive:
            co_return co_await sock.attr(KX_NAME("receive"))();
        case OpKind::SendReceive: {
            // By the name of send_relay's message parameter.
            if (!op.sent_on) co_await sock.attr("send")("data"_a = op.msg);
            co_return co_await reply_to(op.rid, NativeRelay{}, sock.attr("receive"));
        }
        case OpKind::Python:
            co_return co_await op.fn(sock, *py::reinterpret_borrow<py::tuple>(op.args),
                                     **py::reinterpret_borrow<py::dict>(op.kwargs));
    }
    co_return py::none();
}

// --- Communicator ------------------------------------------------------------------------------

// The `closed` value: true without a Transport or when it has no `closed`; else its `closed`.
py::object closed_value(py::object self) {
    py::object sock = self.attr(KX_NAME("sock"));
    if (sock.is_none()) return py::bool_(true);
    if (std::optional<bool> closed = native_closed(sock)) return py::bool_(*closed);
    PyObject* closed = PyObject_GetAttr(sock.ptr(), KX_NAME("closed").ptr());
    if (closed) return py::reinterpret_steal<py::object>(closed);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::bool_(true);
}

// Clears `sock` when close() ends, however it ends (a destroyed frame included).
struct ClearSock {
    py::object self;
    ~ClearSock() {
        if (PyObject_SetAttrString(self.ptr(), "sock", Py_None) < 0) PyErr_WriteUnraisable(self.ptr());
    }
};

// Releases `_lock` when the locked section ends, however it ends.
struct LockRelease {
    py::object lock;
    ~LockRelease() {
        try {
            lock.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing a Communicator's lock");
        }
    }
};

}  // namespace

namespace communicator {

void init(py::object self, py::object label, py::object connect, py::object policy, py::object loop) {
    self.attr("label") = label;
    self.attr("connect") = connect;
    self.attr("policy") = kx::truthy(policy) ? policy : module_globals()("ConnectionPolicy")();
    self.attr("sock") = py::none();
    self.attr("logger") = py::none();
    self.attr("_lock") = kx::global("asyncio", "Lock")();
    self.attr("_seq") = py::int_(0);
    // Request ids: "<random prefix>-<count>", the count over the Communicator's whole life.
    self.attr("_rid_prefix") = kx::global("secrets", "token_hex")(RID_PREFIX_BYTES);
    self.attr("_rid_count") = py::int_(0);
    // The running loop when there is one. Without one we keep None rather than let asyncio make
    // a loop that nobody would run or close; nothing here uses `loop`, it is kept for the owner.
    if (!kx::truthy(loop)) loop = kx::global("asyncio", "_get_running_loop")();
    self.attr("loop") = loop;
}

py::object closed(py::object self) { return closed_value(self); }

Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details) {
    py::object logger = kx::getattr_or(self, "logger", py::none());
    if (logger.is_none()) co_return py::none();
    co_await logger.attr("log")(category, event, text, "details"_a = details);
    co_return py::none();
}

Coro<> close(py::object self) {
    py::object sock = self.attr("sock");
    if (sock.is_none()) co_return py::none();
    ClearSock clear{self};
    co_await sock.attr("close")();
    co_return py::none();
}

namespace {

// Makes the raw connection the current one: its logger first, so that a connection the adapter
// refuses still gets reported on, then its Transport.
Coro<> take_into_use(py::object self, py::object raw) {
    self.attr("logger") = module_globals()("VorelLogger")(raw);
    self.attr("sock") = adapt_socket(raw);
    co_return py::none();
}

// Closes a raw connection that could not be taken into use. Best effort: the attempt has failed
// already, and its failure is the one to tell; only a cancellation leaves.
Coro<> discard(py::object raw) {
    py::object close = kx::getattr_or(raw, "close", py::none());
    if (close.is_none()) co_return py::none();
    kx::Outcome<py::object> closed = co_await kx::settle(close());
    if (closed.cancelled()) closed.rethrow();
    co_return py::none();
}

// One connect attempt.
Coro<> connect_once(py::object self) {
    py::object raw = co_await self.attr("connect")();
    kx::Outcome<py::object> taken = co_await kx::settle(take_into_use(self, raw));
    if (!taken.ok()) co_await discard(raw);
    co_return taken.take();
}

}  // namespace

Coro<> _open_socket(py::object self, bool initial) {
    const char* word = initial ? CONNECT_WORD : RECONNECT_WORD;
    py::object policy = self.attr("policy");
    for (long n = 1;; ++n) {
        py::int_ attempt(n);
        kx::Outcome<py::object> got = co_await kx::settle(connect_once(self));
        if (got.ok()) co_return py::none();
        py::object exc = python_error(got.error);
        // Cancellation, interruption: leave at once, without report or retry.
        if (!kx::is_instance(exc, PyExc_Exception)) got.rethrow();
        if (attempt >= policy.attr("max_attempts")) {
            co_await report(self, py::str(REPORT_CATEGORY), py::str(GIVE_UP_EVENT),
                            py::str(GIVE_UP_TEXT).format(word, attempt, exc), py::none());
            got.rethrow();  // the same error, unchanged
        }
        py::object delay = policy.attr("compute_delay")(attempt);
        co_await report(self, py::str(REPORT_CATEGORY), py::str(RETRY_EVENT),
                        py::str(RETRY_TEXT).format(word, attempt, exc), py::none());
        co_await kx::global("asyncio", "sleep")(delay);
    }
}

Coro<> open(py::object self) {
    if (self.attr("sock").is_none()) co_await _open_socket(self, true);
    co_return py::none();
}

Coro<> _ensure_socket(py::object self) {
    if (!kx::truthy(closed_value(self))) co_return self.attr(KX_NAME("sock"));  // the fast path: no lock
    if (!self.attr("sock").is_none())
        co_await report(self, py::str(REPORT_CATEGORY), py::str(LOST_EVENT), py::str(LOST_TEXT), py::none());
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockRelease release{lock};
        // Whoever held the lock before us may have opened a connection already.
        if (kx::truthy(closed_value(self))) co_await _open_socket(self, false);
    }
    co_return self.attr("sock");
}

Coro<> handle_failure(py::object self, py::object attempt, py::object exc) {
    py::object policy = self.attr("policy");
    if (attempt >= policy.attr("max_attempts")) {
        py::str message = py::str(FAILED_TEXT).format(attempt, exc);
        py::object error = borrowed(PyExc_RuntimeError)(message);
        PyException_SetCause(error.ptr(), exc.inc_ref().ptr());
        kx::raise_with_context(error, exc);
    }
    py::object delay = policy.attr("compute_delay")(attempt);
    co_await close(self);
    co_await kx::global("asyncio", "sleep")(delay);
    co_await _open_socket(self, false);
    co_return py::none();
}

namespace {

// One try of `op` on the current connection.
Coro<> attempt_op(py::object self, Op op) {
    std::optional<double> limit = op.limit;
    py::object sock;
    if (op.sent_on && op.sent_on.is(self.attr(KX_NAME("sock")))) {
        // Sent already on the current connection: its reply is read there, closed or not, as the
        // reply of a request this attempt had sent would be.
        sock = op.sent_on;
        limit = op.resume_limit;
    } else {
        op.sent_on = py::object();  // that connection is gone: this attempt sends it again
        sock = co_await _ensure_socket(self);
    }
    bool reads = op.reads();
    bool exchange = op.kind == OpKind::SendReceive;
    py::object result;
    if (exchange) {
        // A resumed request has been awaited for part of its limit already: its first check comes sooner.
        double elapsed = op.sent_on && op.limit && limit ? std::max(0.0, *op.limit - *limit) : 0.0;
        ReplyCheck check(sock, elapsed);
        kx::Outcome<py::object> got = co_await kx::settle(kx::within(call_op(std::move(op), sock), limit));
        if (std::optional<double> pong_limit = check.found_dead(); pong_limit && !got.ok() && !got.cancelled()) {
            // Named for what happened: the library's own text ("no close frame received or sent") says nothing of it.
            py::object error = borrowed(PyExc_ConnectionError)(py::str(DEAD_TEXT).format(py::float_(*pong_limit)));
            kx::raise_with_context(error, python_error(got.error));
        }
        result = got.take();
    } else {
        result = co_await kx::within(call_op(std::move(op), sock), limit);
    }
    py::object current = self.attr(KX_NAME("sock"));
    // A request whose connection the server closed (normally) before the reply came is as unanswered
    // as one whose connection dropped: healed the same way. Closed by its owner (no connection
    // left), it ends with nothing, as it always has.
    if (exchange && result.is_none() && !current.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_TEXT);
    if (!reads || current.is(sock) || current.is_none()) co_return result;
    // Read from a connection that another connection has replaced meanwhile: a reply that
    // belongs to an exchange of the old one. Dropped, and the attempt failed. (With no
    // connection at all, nothing has taken the old one's place: the result stands.)
    kx::raise(PyExc_ConnectionError, REPLACED_TEXT);
}

}  // namespace

// The end of an exchange whose time limit expired on every send it is allowed: the RuntimeError
// of a used-up budget, naming the request, the limit and the sends.
[[noreturn]] void give_up_unanswered(const Op& op, long attempt, long sends, const py::object& exc) {
    std::string limit = op.limit ? std::string(py::str(py::float_(*op.limit))) : std::string("no limit");
    py::str text = py::str(UNANSWERED_TEXT).format(op.rid, limit, sends);
    py::str message = py::str(FAILED_TEXT).format(attempt, text);
    py::object error = borrowed(PyExc_RuntimeError)(message);
    PyException_SetCause(error.ptr(), py::object(exc).inc_ref().ptr());
    kx::raise_with_context(error, exc);
}

Coro<> run_with_socket(py::object self, Op op) {
    long expired = 0;  // time-outs of a request/reply exchange
    for (long n = 1;; ++n) {
        Op this_try = op;
        op.sent_on = py::object();  // a resumed exchange waits once; every later attempt sends
        kx::Outcome<py::object> tried = co_await kx::settle(attempt_op(self, std::move(this_try)));
        if (tried.ok()) co_return tried.take();
        py::object exc = healable(tried.error);
        if (!exc) tried.rethrow();
        if (op.kind == OpKind::SendReceive && kx::is_instance(exc, PyExc_TimeoutError) &&
            ++expired > MAX_TIMEOUT_RESENDS)
            give_up_unanswered(op, n, expired, exc);
        // A lost connection is given up at once: closing it in handle_failure would wait out the closing
        // handshake's time limit (10 s) for a server that closed, or stopped answering, and never ends it.
        if (!kx::is_instance(exc, PyExc_TimeoutError)) abort_lost(self.attr(KX_NAME("sock")));
        co_await handle_failure(self, py::int_(n), exc);
    }
}

Coro<> with_socket(py::object self, py::object op, py::args args, py::kwargs kwargs) {
    // A named local, not a braced temporary inside the co_await: g++ 12 destroys a brace-initialised
    // temporary of a co_await operand twice (a double decref of every object it holds).
    Op plan{OpKind::Python, py::none(), std::nullopt, py::none(), op, args, kwargs, py::object(), std::nullopt};
    co_return co_await run_with_socket(self, std::move(plan));
}

// Stamps the connection's next `seq` on msg and counts it.
void stamp_seq(py::object self, py::object msg) {
    py::object seq = self.attr(KX_NAME("_seq"));
    msg[KX_NAME(SEQ_KEY)] = seq;
    self.attr(KX_NAME("_seq")) = seq + py::int_(1);
}

Coro<> send(py::object self, py::object msg) {
    // Stamp and count before the first suspension: concurrent sends get consecutive numbers.
    stamp_seq(self, msg);
    Op plan{OpKind::Send, msg,          std::nullopt, py::none(),  py::object(),
            py::object(), py::object(), py::object(), std::nullopt};
    co_return co_await run_with_socket(self, std::move(plan));
}

Coro<> receive(py::object self, py::object timeout) {
    Op plan{OpKind::Receive, py::none(),   kx::seconds_or_none(timeout, "timeout"),
            py::none(),      py::object(), py::object(),
            py::object(),    py::object(), std::nullopt};
    co_return co_await run_with_socket(self, std::move(plan));
}

namespace {

// "<prefix>-<count>", as "%S-%S" formats them; written directly for a str prefix and a count that
// fits a long long (every request's), through the formatter otherwise.
py::object rid_text(py::handle prefix, py::handle count) {
    if (PyUnicode_CheckExact(prefix.ptr()) && PyLong_CheckExact(count.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        Py_ssize_t size = 0;
        const char* text = overflow || PyErr_Occurred() ? nullptr : PyUnicode_AsUTF8AndSize(prefix.ptr(), &size);
        if (text) {
            std::string rid(text, static_cast<size_t>(size));
            rid += '-';
            rid += std::to_string(n);
            PyObject* made = PyUnicode_DecodeUTF8(rid.data(), static_cast<Py_ssize_t>(rid.size()), nullptr);
            if (!made) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(made);
        }
        PyErr_Clear();
    }
    py::object rid = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%S-%S", prefix.ptr(), count.ptr()));
    if (!rid) throw py::error_already_set();
    return rid;
}

}  // namespace

py::object stamp_rid(py::object self, py::object msg) {
    // One id per request, kept by every re-send of it (the message is stamped once, here), and the time limit
    // of each send, which the server's wait for the runner follows too.
    py::object count = self.attr(KX_NAME("_rid_count"));
    self.attr(KX_NAME("_rid_count")) = count + py::int_(1);
    py::object prefix = self.attr(KX_NAME("_rid_prefix"));
    py::object rid = rid_text(prefix, count);
    msg[KX_NAME(wire::KEY_RID)] = rid;
    wire::stamp_request_timeout(msg);
    return rid;
}

Coro<> send_and_receive(py::object self, py::object msg) {
    py::object rid = stamp_rid(self, msg);
    std::optional<double> limit = wire::stamped_limit(msg);
    Op plan{OpKind::SendReceive, msg, limit, rid, py::object(), py::object(), py::object(), py::object(), std::nullopt};
    co_return co_await run_with_socket(self, std::move(plan));
}

Coro<> await_reply(py::object self, py::object msg, py::object left, py::object sent_on) {
    std::optional<double> limit = wire::stamped_limit(msg);
    py::object rid = msg[KX_NAME(wire::KEY_RID)];
    Op plan{OpKind::SendReceive,
            msg,
            limit,
            rid,
            py::object(),
            py::object(),
            py::object(),
            sent_on,
            kx::seconds_or_none(left, "left")};
    co_return co_await run_with_socket(self, std::move(plan));
}

}  // namespace communicator

void define_communicator(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Self-healing connection: opens its Transport through `connect`, stamps `seq` on sent "
        "messages and a request id (`rid`) on every request of send_and_receive, bounds waits, "
        "and when the connection is lost or a time limit expires closes, backs off and reopens "
        "within its ConnectionPolicy. Not thread-safe: use it from the loop that runs it.");
    py::object cls = kx::make_class("Communicator", m.attr("__name__"), py::tuple(), ns);
    using namespace communicator;
    kx::def_method(cls, "__init__", &init, py::kw_only(), py::arg("label"), py::arg("connect"),
                   py::arg("policy") = py::none(), py::arg("loop") = py::none());
    kx::def_property(cls, "closed", &closed, "True without an open Transport.");
    kx::def_coro_method(cls, "open", &open, "Open the connection unless one is set.");
    kx::def_coro_method(cls, "close", &close, "Close the connection and forget it.");
    kx::def_coro_method(cls, "report", &report, py::arg("category"), py::arg("event"), py::arg("text") = "",
                        py::kw_only(), py::arg("details") = py::none(),
                        "Hand a report to the logger of the current connection, if any.");
    kx::def_coro_method(cls, "send", &send, py::arg("msg"), "Stamp `seq` on msg and send it.");
    kx::def_method(cls, "stamp_seq", &stamp_seq, py::arg("msg"),
                   "Stamp the next `seq` on msg and count it, for a message written past send (the same count).");
    kx::def_coro_method(cls, "receive", &receive, py::kw_only(), py::arg("timeout") = py::none(),
                        "The next inbound message; `timeout` seconds at most (None: no limit).");
    kx::def_coro_method(cls, "send_and_receive", &send_and_receive, py::arg("msg"),
                        "Stamp a request id on msg, send it and return its reply, within "
                        "Timeouts.request_timeout (None: no limit).");
    kx::def_method(cls, "stamp_rid", &stamp_rid, py::arg("msg"),
                   "Stamp the next request id and the time limit of its sends (Timeouts.request_timeout) on msg "
                   "and return the id, for a request written past send_and_receive (the same count).");
    kx::def_coro_method(cls, "await_reply", &await_reply, py::arg("msg"), py::arg("left"), py::arg("sent_on"),
                        "Finish the exchange of msg, stamped with stamp_rid and sent already on the connection "
                        "`sent_on`: its reply is awaited within `left` seconds while that connection is the current "
                        "one, and from then on it goes as send_and_receive goes (re-sent under the same id).");
    kx::def_coro_method(cls, "with_socket", &with_socket, py::arg("op"),
                        "Await op(sock, *args, **kwargs), reconnecting and retrying when the connection "
                        "is lost or a time limit expires.");
    kx::def_coro_method(cls, "handle_failure", &handle_failure, py::arg("attempt"), py::arg("exc"),
                        "Give up after the last attempt, else close, pause and reopen.");
    kx::def_coro_method(cls, "_ensure_socket", &_ensure_socket, "The current Transport, reopened if closed.");
    kx::def_coro_method(cls, "_open_socket", &_open_socket, py::kw_only(), py::arg("initial") = false,
                        "Connect, retrying within the policy.");
    m.attr("Communicator") = cls;
}

void publish_reconnect(py::module_& m) {
    static Reconnect reconnect{&communicator::_ensure_socket};
    m.attr(RECONNECT_ATTR) = py::capsule(&reconnect, RECONNECT_CAPSULE);
}

}  // namespace kx::transport
