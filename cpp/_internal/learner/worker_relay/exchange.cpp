// exchange.cpp: one worker request and its reply, through the worker's Communicator.
//
// The Communicator stamps every request with a request id (`rid`), keeps it on every re-send after
// a time-out, and drops replies under another id, so a re-sent step is answered from the runner's
// last reply instead of being carried out twice. What is left here:
// - The Communicator writes its stamps into the map it is given: the caller's map is copied first,
//   so a payload is never changed by sending it.
// - A connection that closed normally while the reply was awaited yields None: that is no reply,
//   and the exchange fails rather than handing None to its callers.
#include "_internal/error_names.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "worker.hpp"

namespace kx::worker {

namespace {

py::dict copy_of(py::object payload) {
    if (PyDict_Check(payload.ptr())) {
        PyObject* copy = PyDict_Copy(payload.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    return kx::global("builtins", "dict")(payload);
}

// Refuses an exchange of a worker that a forked child inherited (see FORKED_AWAY), as a converted
// error the exchange's wrapper passes on unchanged: its own message is about a runner that did not
// answer, which is not what happened.
void refuse_if_forked_away(py::handle self) {
    if (!kx::truthy(kx::getattr_or(self, FORKED_AWAY_ATTR, py::bool_(false)))) return;
    py::object cause = kx::global("kestrix._internal.error_model", kx::err::WorkerCrashedError)(FORKED_AWAY);
    py::object exc =
        kx::global("kestrix._internal.error_relay", "create_exception")(cause, "method", "send_and_receive", false);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

Coro<> send_and_receive_from_gym(py::object self, py::object payload) {
    refuse_if_forked_away(self);
    py::object reply = co_await self.attr("comm").attr("send_and_receive")(copy_of(payload));
    if (reply.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_WHILE_WAITING);
    co_return reply;
}

Coro<> await_reply_from_gym(py::object self, py::object msg, py::object left, py::object sent_on) {
    refuse_if_forked_away(self);
    py::object reply = co_await self.attr("comm").attr("await_reply")(msg, left, sent_on);
    if (reply.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_WHILE_WAITING);
    co_return reply;
}

py::object send_and_receive_from_ray(py::object self, py::object payload) {
    refuse_if_forked_away(self);  // before its loop, which is the parent's too, is run
    py::object limit = self.attr("policy").attr("timeout");
    if (limit.is_none()) limit = self.attr("default_timeout");
    py::object coro = kx::to_python(send_and_receive_from_gym(self, payload), "EnvWorker.send_and_receive_from_ray");
    return run_sync(self, coro, limit);
}

}  // namespace kx::worker
