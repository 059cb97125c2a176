// exchange.cpp: one worker request and its reply, matched by request id, with retries on a fresh connection.
//
// Hazards this file guards against:
// - The Communicator re-sends a request after a time-out on a new connection. Without an id the
//   runner would step (or reset, or make) its environments twice. Every re-send carries the same
//   `rid`, and the runner answers a repeated id from its last reply.
// - The first answer of a re-sent request may still arrive, late, on the new connection, ahead of
//   or behind the answer to the re-send, and a late answer can even come after the next request
//   was sent. A reply under another `rid` is therefore dropped here, never handed to a caller.
// - A relay connection that closes normally yields None from receive: that is a lost connection
//   (retried), not a reply.
#include "worker.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/errors.hpp"
#include "runtime/time_limit.hpp"

namespace kx::worker {

namespace {

// The reply belongs to the request with id `rid`: it names that id, or none (peers that do not
// echo ids, and relay notices, which answer whatever is waiting).
bool answers(py::handle reply, py::handle rid) {
    if (!PyDict_Check(reply.ptr())) return true;
    PyObject* got = PyDict_GetItemString(reply.ptr(), RID_KEY);  // borrowed
    if (!got || got == Py_None) return true;
    int same = PyObject_RichCompareBool(got, rid.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

Coro<> exchange_body(py::object sock, py::object msg, py::object rid) {
    co_await sock.attr("send")(msg);
    py::object receive = sock.attr("receive");
    for (;;) {
        py::object reply = co_await receive();
        if (reply.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_WHILE_WAITING);
        if (answers(reply, rid)) co_return reply;
        // A reply to an earlier request of this worker: dropped, and the wait goes on.
    }
}

}  // namespace

// A shallow copy of the caller's request with the next request id: the caller's map is not changed.
py::object next_request(py::object self, py::object payload) {
    py::object n = self.attr("_rid_next");
    self.attr("_rid_next") = n + py::int_(1);
    py::str rid = py::str("{}{}{}").format(self.attr("_rid_prefix"), RID_SEP, n);
    py::dict msg;
    if (PyDict_Check(payload.ptr())) {
        PyObject* copy = PyDict_Copy(payload.ptr());
        if (!copy) throw py::error_already_set();
        msg = py::reinterpret_steal<py::dict>(copy);
    } else {
        msg = kx::global("builtins", "dict")(payload);
    }
    msg[RID_KEY] = rid;
    return msg;
}

Coro<> exchange(py::object sock, py::object msg) {
    py::object rid = msg[py::str(RID_KEY)];
    // Read on every call, like the Communicator's own exchanges: a changed limit applies at once.
    std::optional<double> limit =
        kx::seconds_or_none(g_module("Timeouts").attr("request_timeout"), "Timeouts.request_timeout");
    co_return co_await kx::within(exchange_body(sock, msg, rid), limit);
}

Coro<> send_and_receive_from_gym(py::object self, py::object payload) {
    py::object msg = next_request(self, payload);
    co_return co_await self.attr("comm").attr("with_socket")(g_module("_exchange"), msg);
}

py::object send_and_receive_from_ray(py::object self, py::object payload) {
    py::object limit = self.attr("policy").attr("timeout");
    if (limit.is_none()) limit = self.attr("default_timeout");
    py::object coro = kx::to_python(send_and_receive_from_gym(self, payload), "EnvWorker.send_and_receive_from_ray");
    return run_sync(self, coro, limit);
}

}  // namespace kx::worker
