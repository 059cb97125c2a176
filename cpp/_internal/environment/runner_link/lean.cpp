// lean.cpp: an env runner's step and reset requests served where its relay reads them, while its
// request loop waits: unpacked, planned, answered and written back in one native call, without a
// coroutine, a websockets frame object or an event-loop turn per request.
//
// It stands in for the request loop's coroutine (runner.cpp, serve), which serves everything this
// path does not. It is taken only on a connection whose frames the relay reads natively, so the
// relay's switch chooses it too: KESTRIX_WS_FAST_PATH off, or a websockets release other than those
// the relay's fast path was written for (relay_link/ws_fast.hpp), and every request takes the loop.
//
// Hazards this file guards against:
// - Two servers of one connection: a request is served here only while the request loop waits for
//   the next one with nothing queued (the relay arms this path each time the loop starts waiting
//   and disarms it on every frame it leaves to the loop), so requests keep their order and the
//   loop never sees a request served here.
// - A request served twice: what this path does not serve goes to the loop before it acts (another
//   kind, a relay notice, a request sent again, a runner shutting down). Once it has acted, a reply
//   it cannot write at once (the connection no longer plainly open, writes paused, a reply that does
//   not pack) is left to the loop as a request sent again: answered from the stored reply, the
//   environments untouched, and whatever fails fails there as it always has.
// - A failure swallowed: once the request is counted, a failure (the progress line, the reply's
//   bookkeeping, a C++ error) ends the runner as the loop's own failure would. Handing the request
//   back instead counted it twice, stepped its environments twice when the failure came after the
//   step, and lost a failure that did not recur. The failure is kept on the runner and the request
//   handed to the loop only to wake it: the loop raises the failure at once (raise_lean_failure).
// - A replaced send: while the Communicator's send or the relay's send_relay or receive_relay is not
//   its class's own, every request goes to the loop, through whatever replaced them.
// - Behaviour that differs by path: the request is counted, planned, answered, stored as the last
//   reply and stamped with the Communicator's next `seq` exactly as the loop does; a failed
//   operation's reply is the loop's error reply, and its report is sent by a task of its own.
#include "_internal/relay_link/lean.hpp"

#include "_internal/environment/runner_link/runner.hpp"
#include "_internal/transport/seam.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::runner {

namespace {

const kx::relay::Lean* g_lean = nullptr;
// The transport's seam to the connection a Communicator uses now; and the Communicator's own send.
const kx::transport::RelaySeam* g_seam = nullptr;
PyObject* g_comm_send = nullptr;

// The websockets connection the runner's Communicator uses now; None as well when the Communicator's
// send is not its own, or the transport does not hand the connection out (a replaced relay
// send_relay or receive_relay): a replacement is what the runner's replies go through, and this
// path would pass it by.
py::object current_ws(py::handle self) {
    py::object none = py::none();
    py::object comm = kx::getattr_or(self, KX_NAME("comm"), none);
    if (comm.is_none() || !kx::own_member(comm, KX_NAME("send"), g_comm_send)) return none;
    py::object ws = g_seam->current_relay(comm).second;
    return ws ? ws : none;
}

py::object entry(PyObject* message, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(message, key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// True when this path may serve `message` read from `ws`: a step or reset with a request id not
// answered before, on the connection the runner uses now.
bool servable(py::handle self, PyObject* ws, PyObject* message) {
    if (!PyDict_CheckExact(message) || is_relay_notice(message)) return false;
    if (kx::truthy(kx::getattr_or(self, KX_NAME("shutdown_started"), py::bool_(true)))) return false;
    py::object kind_text = entry(message, KX_NAME(wire::KEY_TYPE));
    std::optional<wire::Kind> kind;
    if (PyUnicode_Check(kind_text.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(kind_text.ptr(), &size);
        if (!text) throw py::error_already_set();
        kind = wire::kind_named(std::string_view(text, static_cast<size_t>(size)));
    }
    if (!kind || !row_of(*kind).lean) return false;
    py::object rid = entry(message, KX_NAME(wire::KEY_RID));
    if (rid.is_none() || rid.equal(kx::getattr_or(self, KX_NAME("_last_rid"), py::none()))) return false;
    // Whether the reply can be written at once is learnt as it is written (send_now): a reply that
    // cannot is left to the loop as a request sent again.
    return current_ws(self).ptr() == ws;
}

// The Communicator's stamp on every message it sends, taken from its own count.
void stamp_seq(py::handle self, py::handle reply) { self.attr(KX_NAME("comm")).attr(KX_NAME("stamp_seq"))(reply); }

// A failed operation's report, sent by a task of its own: this path cannot wait for it.
void report_later(py::object self, py::dict error) {
    py::object reporting = kx::to_python(report_failure(std::move(self), std::move(error)), "EnvRunner.report_failure");
    kx::global("asyncio", "get_running_loop")().attr("create_task")(reporting);
}

// Keeps a failure met after counting for the request loop, which raises it when it wakes.
void keep_failure(py::handle self, py::handle failure) {
    if (PyObject_SetAttr(self.ptr(), KX_NAME("_lean_failure").ptr(), failure.ptr()) < 0) PyErr_Clear();
}

// Counts, plans and answers a servable request, and writes its reply; false leaves the request to
// the loop (as a request sent again when its reply could not be written now). Raises what failed.
bool serve_counted(py::object self, PyObject* ws, py::object request) {
    count_request(self, request);
    Plan plan = plan_request(request);
    Answer a = answer(self, plan);  // the environment calls
    self.attr(KX_NAME("_last_rid")) = plan.rid;
    self.attr(KX_NAME("_last_reply")) = a.reply;
    stamp_seq(self, a.reply);
    // Scheduled before the reply is written: once it is written the request is served, and nothing
    // may fail after that. The task runs on a later turn of the loop, after the reply has gone.
    if (a.error) report_later(self, *a.error);
    if (g_lean->send_now(ws, a.reply.ptr()) != 1) {
        PyErr_Clear();
        return false;  // the loop meets it as a request sent again
    }
    return true;
}

bool serve_here(PyObject* consumer, PyObject* ws, PyObject* message) {
    py::object self = py::reinterpret_borrow<py::object>(consumer);
    try {
        if (!servable(self, ws, message)) return false;
    } catch (py::error_already_set&) {
        return false;  // nothing done yet: the loop meets the request, and whatever failed here fails there
    } catch (std::exception&) {
        return false;
    }
    try {
        return serve_counted(self, ws, py::reinterpret_borrow<py::object>(message));
    } catch (py::error_already_set& e) {
        keep_failure(self, e.value());
    } catch (std::exception& e) {
        try {
            keep_failure(self, py::handle(PyExc_RuntimeError)(e.what()));
        } catch (py::error_already_set&) {
        }
    }
    return false;  // handed to the loop, which raises the kept failure
}

}  // namespace

void load_lean() {
    g_lean = &kx::seam<kx::relay::Lean>(kx::relay::LEAN_CAPSULE);
    g_seam = &kx::seam<kx::transport::RelaySeam>(kx::transport::SEAM_CAPSULE);
    g_comm_send = kx::class_member(g_module("Communicator"), KX_NAME("send"));
}

void arm_lean(py::handle self) {
    py::object ws = current_ws(self);
    if (!ws.is_none()) g_lean->arm(ws.ptr(), &serve_here, self.ptr());
}

void raise_lean_failure(py::handle self) {
    py::object failure = kx::getattr_or(self, KX_NAME("_lean_failure"), py::none());
    if (failure.is_none()) return;
    if (PyObject_SetAttr(self.ptr(), KX_NAME("_lean_failure").ptr(), Py_None) < 0) throw py::error_already_set();
    kx::raise_with_context(failure, py::object());
}

}  // namespace kx::runner
