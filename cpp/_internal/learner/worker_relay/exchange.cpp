// exchange.cpp: one worker request and its reply, through the worker's Communicator.
//
// The Communicator stamps every request with a request id (`rid`), keeps it on every re-send after
// a time-out, and drops replies under another id, so a re-sent step is answered from the runner's
// last reply instead of being carried out twice. What is left here:
// - The Communicator writes its stamps into the map it is given: the caller's map is copied first,
//   so a payload is never changed by sending it.
// - A connection that closed normally while the reply was awaited yields None: that is no reply,
//   and the exchange fails rather than handing None to its callers.
// - A connection lost and never opened again (the server down or refusing past the policy's
//   reconnection budget) ends with the last connect error, which says nothing of the exchange: it
//   is raised as a lost relay connection that says how long the server stayed out of reach, so
//   that no caller takes it for a time-out or for its own values.
// - A server that lost the worker's session (restarted) sends an unpaired connection's requests
//   back: that echo carries the request's own id and would be read as the reply (no results, a
//   failed simulator). A worker bound to a session that has answered it before takes it for what
//   it is.
#include <chrono>
#include <optional>
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/request_bound.hpp"
#include "_internal/learner/timed_out.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "worker.hpp"

namespace kx::worker {

namespace {

using Clock = std::chrono::steady_clock;

// What an error says: the deepest text of its chain that is not a converted error's (whose str() is
// one fixed text, and whose full message a report may have cleared), else its str().
std::string said_by(py::handle error) {
    py::object vorel = kx::global(kx::err::ERROR_MODEL_MODULE, err::VorelException);
    std::string found = py::str(error).cast<std::string>();
    for (const py::object& at : kx::chain_links(error)) {
        if (kx::is_instance(at, vorel)) continue;
        std::string text = py::str(at).cast<std::string>();
        if (!text.empty()) found = text;
    }
    return found;
}

// Which env runner the request was for: the slot a thread worker's request names, else the runner
// this worker was made for.
py::str runner_named(py::handle self, py::handle payload) {
    if (PyDict_Check(payload.ptr())) {
        PyObject* slot = PyDict_GetItemWithError(payload.ptr(), KX_NAME(wire::KEY_RUNNER_INDEX).ptr());  // borrowed
        if (slot) return py::str(RUNNER_SLOT).format(py::handle(slot));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::str(RUNNER_ID).format(self.attr("default_runner_id"));
}

// Raises `error_class(text)` after its one console line: the callers pass a converted failure on
// without a line of their own, and the worker's reporter sends nothing on a connection that is gone.
// `hint`, when given, stands in for the class's.
[[noreturn]] void raise_announced(const char* error_class, py::str text, py::object context,
                                  const char* hint = nullptr) {
    py::object error = learner::error_class(error_class)(text);
    if (hint) py::setattr(error, error_model::OWN_HINT_ATTR, py::str(hint));
    g_module("print_exception")(error, py::arg("is_error") = true);
    kx::raise_with_context(error, context);
}

// Raises what ended an exchange: as a lost relay connection when the Communicator was left without
// an open connection and gave up with a connect error (its own give-up after a budget of failed
// attempts is a RuntimeError, which its callers name themselves), else as it came.
[[noreturn]] void raise_ending(py::handle self, py::handle payload, kx::Outcome<py::object>& got,
                               Clock::time_point started) {
    py::object comm = self.attr("comm");
    if (got.cancelled() || !kx::truthy(comm.attr("closed"))) got.rethrow();
    py::object error = kx::exception_of(got.error);
    if (!kx::is_instance(error, PyExc_Exception) || kx::is_instance(error, PyExc_RuntimeError)) got.rethrow();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    py::str text =
        py::str(OUT_OF_REACH)
            .format(runner_named(self, payload), seconds, comm.attr("policy").attr("max_attempts"), said_by(error));
    raise_announced(err::RelayConnectionLostError, text, error);
}

// True when `reply` is a worker request sent back (it carries what only a worker's request does):
// the server's echo of a connection that belongs to no session.
bool is_echoed_request(py::handle reply) {
    if (!PyDict_Check(reply.ptr())) return false;
    for (py::handle key : {KX_NAME(wire::KEY_RUNNER_INDEX), KX_NAME(wire::KEY_WORKER_ID)}) {
        if (PyDict_GetItemWithError(reply.ptr(), key.ptr())) return true;  // borrowed
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

// A make's request. A make that finds its session gone opens a new one and is made there (or says itself what became
// of it): a line telling the user to restart training would be wrong for it.
bool is_make(py::handle payload) {
    if (!PyDict_Check(payload.ptr())) return false;
    PyObject* kind = PyDict_GetItemWithError(payload.ptr(), KX_NAME(wire::KEY_TYPE).ptr());  // borrowed
    if (!kind) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::handle k(kind);
    return PyUnicode_Check(kind) && (k.equal(py::str(wire::KIND_MAKE)) || k.equal(py::str(wire::KIND_MAKE_VEC)));
}

// The reply of an exchange, checked: there is one, and it is no echo of the request once the
// session has answered this worker. (An echo before any answer is a runner the server did not bind
// to the session: the caller finds no entry for it in the "reply" and names that runner.)
py::object checked_reply(py::handle self, py::handle payload, py::object reply) {
    if (reply.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_WHILE_WAITING);
    py::object answered = self.attr(KX_NAME(ANSWERED_ATTR));
    if (!is_echoed_request(reply)) {
        if (!kx::truthy(answered)) self.attr(KX_NAME(ANSWERED_ATTR)) = true;
        return reply;
    }
    if (kx::truthy(answered) && !self.attr("session_ref").is_none()) {
        py::str gone = py::str(SESSION_GONE).format(runner_named(self, payload));
        if (is_make(payload)) {
            py::object error = learner::error_class(err::TrainerSessionCrashedError)(gone);
            py::setattr(error, error_model::OWN_HINT_ATTR, py::str(SESSION_GONE_HINT));
            kx::raise_with_context(error, py::none());
        }
        raise_announced(err::TrainerSessionCrashedError, gone, py::none(), SESSION_GONE_HINT);
    }
    return reply;
}

// Refuses an exchange of a worker that a forked child inherited (see FORKED_AWAY), as a converted
// error the exchange's wrapper passes on unchanged: its own message is about a runner that did not
// answer, which is not what happened.
void refuse_if_forked_away(py::handle self) {
    if (!kx::truthy(kx::getattr_or(self, FORKED_AWAY_ATTR, py::bool_(false)))) return;
    py::object cause = kx::global(kx::err::ERROR_MODEL_MODULE, kx::err::WorkerCrashedError)(FORKED_AWAY);
    py::object exc =
        kx::global(kx::err::ERROR_RELAY_MODULE, "create_exception")(cause, "method", "send_and_receive", false);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

py::dict payload_copy(py::handle payload) {
    if (PyDict_Check(payload.ptr())) {
        PyObject* copy = PyDict_Copy(payload.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    return kx::global("builtins", "dict")(payload);
}

Coro<> send_and_receive_from_gym(py::object self, py::object payload) {
    refuse_if_forked_away(self);
    Clock::time_point started = Clock::now();
    kx::Outcome<py::object> got =
        co_await kx::settle(self.attr("comm").attr("send_and_receive")(payload_copy(payload)));
    if (!got.ok()) raise_ending(self, payload, got, started);
    co_return checked_reply(self, payload, got.take());
}

Coro<> await_reply_from_gym(py::object self, py::object msg, py::object left, py::object sent_on) {
    refuse_if_forked_away(self);
    Clock::time_point started = Clock::now();
    kx::Outcome<py::object> got = co_await kx::settle(self.attr("comm").attr("await_reply")(msg, left, sent_on));
    if (!got.ok()) raise_ending(self, msg, got, started);
    co_return checked_reply(self, msg, got.take());
}

py::object send_and_receive_from_ray(py::object self, py::object payload) {
    refuse_if_forked_away(self);  // before its loop, which is the parent's too, is run
    DirectExchange direct = direct_exchange(self, payload);
    if (direct.reply) return checked_reply(self, payload, std::move(direct.reply));
    // As long as every path waits for one request (learner/request_bound.hpp), read now: the
    // Communicator's own sends end it first, and a step that they serve is never cut short here.
    std::optional<double> bound =
        learner::request_wait_bound(g_module("Timeouts"), g_module(learner::REQUEST_WAIT_SLACK_NAME));
    py::object limit = bound ? py::object(py::float_(*bound)) : py::object(py::none());
    // Sent already by the direct exchange and not answered there: the loop waits for its reply.
    py::object coro =
        direct.sent ? kx::to_python(await_reply_from_gym(self, direct.sent, direct.left, direct.sent_on),
                                    "EnvWorker.send_and_receive_from_ray")
                    : kx::to_python(send_and_receive_from_gym(self, payload), "EnvWorker.send_and_receive_from_ray");
    try {
        return run_sync(self, coro, limit);
    } catch (py::error_already_set& e) {
        // A request past its time limit: named with its kind, its runner and the limit it ran out of, as a thread
        // gateway names it in the trainer's process (the wrapper around this call would say only that the env
        // runner did not answer).
        if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_TimeoutError)) {
            py::object error = e.value();
            if (!learner::timed_out(error)) throw;
            py::object kind = PyDict_Check(payload.ptr()) ? payload.attr("get")(wire::KEY_TYPE) : py::none();
            std::string text = said_by(error);
            if (e.matches(PyExc_TimeoutError) && bound)
                text = py::str(WAIT_EXPIRED).format(*bound).cast<std::string>();  // only a bounded wait expires
            raise_announced(err::WorkerRelayTimeoutError,
                            py::str(REQUEST_TIMED_OUT).format(kind, runner_named(self, payload), text), error);
        }
        // A reply that came and could not be read: named with its runner and the reader's failure, since
        // the wrapper around this call would put its no-answer text in place of a plain error's (a
        // thread gateway names it so itself, in the trainer's process).
        if (!e.matches(PyExc_ValueError)) throw;
        py::object error = e.value();
        py::str text = py::str(error);
        if (!text.attr("startswith")(transport::UNREADABLE_REPLY).cast<bool>()) throw;
        raise_announced(err::WorkerCrashedError, py::str(REPLY_UNREADABLE).format(runner_named(self, payload), text),
                        error);
    }
}

}  // namespace kx::worker
