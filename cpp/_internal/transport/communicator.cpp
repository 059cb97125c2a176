// communicator.cpp: Communicator, the self-healing connection: seq stamps, time limits, retry and reconnect.
//
// Hazards this file guards against, each of which lost or shifted replies once:
// - A closed WebSocket raises the library's ConnectionClosed, which is neither a ConnectionError
//   nor a RuntimeError: it is retried like them (and like any OSError), or a dropped connection
//   would never be healed.
// - A reply read from a connection that was replaced while the read was in flight belongs to an
//   earlier exchange: it is never returned; the attempt counts as failed and is retried.
// - Several operations that find the connection closed queue on `_lock`; each tests `closed`
//   again once it holds the lock, so only the first opens a replacement.
#include "runtime/pybind.hpp"

#include "_internal/transport/transport.hpp"
#include "runtime/coro.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/pyclass.hpp"

#include <exception>
#include <string>
#include <utility>

namespace kx::transport {

namespace {

using kx::Coro;
using namespace pybind11::literals;

// --- fixed texts of the reports and errors ---------------------------------------------------

constexpr const char* kReportCategory = "transport";
// _ensure_socket found closed a connection that had been open.
constexpr const char* kLostEvent = "connection_lost";
constexpr const char* kLostText = "connection lost, opening a new one";
// A connect attempt failed and attempts remain: "<word> attempt <n> failed, retrying: <error>".
constexpr const char* kRetryEvent = "connect_retry";
constexpr const char* kRetryBeforeNumber = " attempt ";
constexpr const char* kRetryAfterNumber = " failed, retrying: ";
// The last connect attempt failed: "<word> gave up after attempt <n>: <error>".
constexpr const char* kGiveUpEvent = "connect_failed";
constexpr const char* kGiveUpBeforeNumber = " gave up after attempt ";
// Between the attempt number and the error's message, in the give-up report and in the
// RuntimeError of handle_failure: "operation failed after attempt <n>: <error>".
constexpr const char* kJoin = ": ";
constexpr const char* kFailedBeforeNumber = "operation failed after attempt ";
// Action words: the first connection, and every later one.
constexpr const char* kConnectWord = "connect";
constexpr const char* kReconnectWord = "reconnect";
// Why a reply read from a replaced connection is not returned.
constexpr const char* kReplacedText = "the connection was replaced while its reply was awaited";

// --- Python values looked up once (deliberately leaked) ---------------------------------------

struct Asyncio {
    PyObject* get_running_loop;
    PyObject* current_task;
    PyObject* lock;
};
Asyncio g;

py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// --- the operations with_socket runs -----------------------------------------------------------

enum class OpKind { Send, Receive, SendReceive, Python };

// One operation of with_socket: what to do with the current Transport on every attempt.
struct Op {
    OpKind kind;
    py::object msg;    // Send, SendReceive
    py::object limit;  // seconds, or None for no limit (Receive, SendReceive)
    py::object fn;     // Python: fn(sock, *args, **kwargs) returns an awaitable
    py::tuple args;
    py::dict kwargs;

    // Operations that read a reply: their result must come from the current connection.
    bool reads() const { return kind == OpKind::Receive || kind == OpKind::SendReceive; }

    static Op transport(OpKind kind, py::object msg, py::object limit) {
        return Op{kind, std::move(msg), std::move(limit), py::none(), py::tuple(), py::dict()};
    }
};

Coro<> call_op(Op op, py::object sock) {
    switch (op.kind) {
        case OpKind::Send:
            co_return co_await sock.attr("send")(op.msg);
        case OpKind::Receive:
            co_return co_await sock.attr("receive")();
        case OpKind::SendReceive:
            // By the name of send_relay's message parameter.
            co_await sock.attr("send")("data"_a = op.msg);
            co_return co_await sock.attr("receive")();
        case OpKind::Python:
            co_return co_await op.fn(sock, *op.args, **op.kwargs);
    }
    co_return py::none();
}

Coro<> run_op(Op op, py::object sock) {
    if (op.limit.is_none()) co_return co_await call_op(std::move(op), std::move(sock));
    std::optional<double> limit = op.limit.cast<double>();
    co_return co_await kx::within(call_op(std::move(op), std::move(sock)), limit);
}

// The retry rule: failures that closing and reopening the connection may heal.
bool retryable(const py::error_already_set& e) {
    if (e.matches(PyExc_TimeoutError) || e.matches(PyExc_ConnectionError) || e.matches(PyExc_RuntimeError) ||
        e.matches(PyExc_OSError))
        return true;
    py::object closed = kx::global_or("websockets.exceptions", "ConnectionClosed", py::none());
    return !closed.is_none() && e.matches(closed);
}

// --- Communicator ------------------------------------------------------------------------------

// The `closed` value: true without a Transport or when it has no `closed`; else its `closed`.
py::object closed_value(py::object self) {
    py::object sock = self.attr("sock");
    if (sock.is_none()) return py::bool_(true);
    return getattr_or(sock, "closed", py::bool_(true));
}

bool is_closed(py::object self) { return truthy(closed_value(self)); }

// Clears `sock` when close() ends, however it ends.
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

py::str join_text(const char* word, const char* before, py::object attempt, const char* after, py::object exc) {
    std::string head = std::string(word) + before + std::string(py::str(attempt)) + after;
    return py::str(py::str(head) + py::str(exc));
}

}  // namespace

namespace communicator {

void init(py::object self, py::object label, py::object connect, py::object policy, py::object loop) {
    self.attr("label") = label;
    self.attr("connect") = connect;
    self.attr("policy") = truthy(policy) ? policy : module_global("ConnectionPolicy")();
    self.attr("sock") = py::none();
    self.attr("logger") = py::none();
    self.attr("_lock") = borrowed(g.lock)();
    self.attr("_seq") = py::int_(0);
    // The running loop when there is one. Without one we keep None rather than let asyncio make
    // a loop that nobody would run or close; nothing here uses `loop`, it is kept for the owner.
    if (!truthy(loop)) loop = py::module_::import("asyncio").attr("_get_running_loop")();
    self.attr("loop") = loop;
}

py::object closed(py::object self) { return closed_value(self); }

Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details) {
    py::object logger = getattr_or(self, "logger", py::none());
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

Coro<> _open_socket(py::object self, bool initial) {
    const char* word = initial ? kConnectWord : kReconnectWord;
    py::object policy = self.attr("policy");
    for (long n = 1;; ++n) {
        py::int_ attempt(n);
        std::exception_ptr error;
        py::object exc;
        try {
            py::object raw = co_await self.attr("connect")();
            // The logger first: a connection that adapt_socket refuses still gets reported on.
            self.attr("logger") = module_global("VorelLogger")(raw);
            self.attr("sock") = adapt_socket(raw);
            co_return py::none();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // cancellation, interruption: leave at once
            error = std::current_exception();
            exc = e.value();
        } catch (py::builtin_exception& e) {
            // A pybind11 error (a failed cast): retried like the Python error it stands for.
            e.set_error();
            py::error_already_set converted;
            exc = converted.value();
            error = std::make_exception_ptr(std::move(converted));
        }
        if (attempt >= policy.attr("max_attempts")) {
            co_await report(self, py::str(kReportCategory), py::str(kGiveUpEvent),
                            join_text(word, kGiveUpBeforeNumber, attempt, kJoin, exc), py::none());
            std::rethrow_exception(error);
        }
        py::object delay = policy.attr("compute_delay")(attempt);
        co_await report(self, py::str(kReportCategory), py::str(kRetryEvent),
                        join_text(word, kRetryBeforeNumber, attempt, kRetryAfterNumber, exc), py::none());
        co_await kx::global("asyncio", "sleep")(delay);
    }
}

Coro<> open(py::object self) {
    if (self.attr("sock").is_none()) co_await _open_socket(self, true);
    co_return py::none();
}

Coro<> _ensure_socket(py::object self) {
    if (!is_closed(self)) co_return self.attr("sock");  // the fast path: no lock
    if (!self.attr("sock").is_none())
        co_await report(self, py::str(kReportCategory), py::str(kLostEvent), py::str(kLostText), py::none());
    py::object lock = self.attr("_lock");
    co_await lock.attr("acquire")();
    {
        LockRelease release{lock};
        // Whoever held the lock before us may have opened a connection already.
        if (is_closed(self)) co_await _open_socket(self, false);
    }
    co_return self.attr("sock");
}

Coro<> handle_failure(py::object self, py::object attempt, py::object exc) {
    py::object policy = self.attr("policy");
    if (attempt >= policy.attr("max_attempts")) {
        py::str message = join_text(kFailedBeforeNumber, "", attempt, kJoin, exc);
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

Coro<> run_with_socket(py::object self, Op op) {
    for (long n = 1;; ++n) {
        py::object exc;
        try {
            py::object sock = co_await _ensure_socket(self);
            py::object result = co_await run_op(op, sock);
            py::object current = self.attr("sock");
            if (!op.reads() || current.is(sock) || current.is_none()) co_return result;
            // Read from a connection that another connection has replaced meanwhile: a reply
            // that belongs to an exchange of the old one. Dropped, and the attempt failed. (With
            // no connection at all, nothing has taken the old one's place: the result stands.)
            exc = borrowed(PyExc_ConnectionError)(kReplacedText);
        } catch (py::error_already_set& e) {
            if (!retryable(e)) throw;
            exc = e.value();
        }
        co_await handle_failure(self, py::int_(n), exc);
    }
}

Coro<> with_socket(py::object self, py::object op, py::args args, py::kwargs kwargs) {
    // A named local, not a braced temporary inside the co_await: g++ 12 destroys a brace-initialised
    // temporary of a co_await operand twice (a double decref of every object it holds).
    Op spec{OpKind::Python, py::none(), py::none(), op, args, kwargs};
    co_return co_await run_with_socket(self, std::move(spec));
}

Coro<> send(py::object self, py::object msg) {
    // Stamp and count before the first suspension: concurrent sends get consecutive numbers.
    py::object seq = self.attr("_seq");
    msg["seq"] = seq;
    self.attr("_seq") = seq + py::int_(1);
    co_return co_await run_with_socket(self, Op::transport(OpKind::Send, msg, py::none()));
}

Coro<> receive(py::object self, py::object timeout) {
    co_return co_await run_with_socket(self, Op::transport(OpKind::Receive, py::none(), timeout));
}

Coro<> send_and_receive(py::object self, py::object msg) {
    // Read on every call, so a changed limit applies to the next exchange.
    py::object limit = module_global("Timeouts").attr("request_timeout");
    co_return co_await run_with_socket(self, Op::transport(OpKind::SendReceive, msg, limit));
}

}  // namespace communicator

void define_communicator(py::module_& m) {
    py::module_ asyncio = py::module_::import("asyncio");
    g.get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
    g.current_task = py::object(asyncio.attr("current_task")).release().ptr();
    g.lock = py::object(asyncio.attr("Lock")).release().ptr();

    py::dict ns;
    ns["__doc__"] = py::str(
        "Self-healing connection: opens its Transport through `connect`, stamps `seq` on sent "
        "messages, bounds waits, and on a connection failure closes, backs off and reopens within "
        "its ConnectionPolicy. Not thread-safe: use it from the loop that runs it.");
    py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = kx::make_class("Communicator", m.attr("__name__"), py::make_tuple(base), ns);
    using namespace communicator;
    kx::def_method(cls, "__init__", &init, py::kw_only(), py::arg("label"), py::arg("connect"),
                   py::arg("policy") = py::none(), py::arg("loop") = py::none());
    py::setattr(cls, "closed",
                py::module_::import("builtins")
                    .attr("property")(py::cpp_function(&closed, py::name("closed"), py::is_method(cls),
                                                       "True without an open Transport.")));
    kx::def_coro_method(cls, "open", &open, "Open the connection unless one is set.");
    kx::def_coro_method(cls, "close", &close, "Close the connection and forget it.");
    kx::def_coro_method(cls, "report", &report, py::arg("category"), py::arg("event"), py::arg("text") = "",
                        py::kw_only(), py::arg("details") = py::none(),
                        "Hand a report to the logger of the current connection, if any.");
    kx::def_coro_method(cls, "send", &send, py::arg("msg"), "Stamp `seq` on msg and send it.");
    kx::def_coro_method(cls, "receive", &receive, py::kw_only(), py::arg("timeout") = py::none(),
                        "The next inbound message; `timeout` seconds at most (None: no limit).");
    kx::def_coro_method(cls, "send_and_receive", &send_and_receive, py::arg("msg"),
                        "Send msg and return the next message, within Timeouts.request_timeout.");
    kx::def_coro_method(cls, "with_socket", &with_socket, py::arg("op"),
                        "Await op(sock, *args, **kwargs), reconnecting and retrying on connection failures.");
    kx::def_coro_method(cls, "handle_failure", &handle_failure, py::arg("attempt"), py::arg("exc"),
                        "Give up after the last attempt, else close, pause and reopen.");
    kx::def_coro_method(cls, "_ensure_socket", &_ensure_socket, "The current Transport, reopened if closed.");
    kx::def_coro_method(cls, "_open_socket", &_open_socket, py::kw_only(), py::arg("initial") = false,
                        "Connect, retrying within the policy.");
    m.attr("Communicator") = cls;
}

}  // namespace kx::transport
