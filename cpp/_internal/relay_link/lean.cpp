// lean.cpp: the lean loop's calls (lean.hpp): arming a consumer, and a whole message written at once.
//
// Hazards this file guards against:
// - A half-written message: every frame of it is built (packed, sliced, masked) before the first is
//   written; when one cannot be, nothing is written and the caller sends it the usual way.
// - A write beside the library's own: taken only where ws_send would take its fast write (the
//   connection plainly open, nothing of the library's queued or under way).
// - A transport that fails as it is written: the library's own answer, without awaiting (the cause
//   noted on the connection, the transport aborted); its reader then meets the lost connection.
#include "lean.hpp"

#include <vector>

#include "relay.hpp"
#include "runtime/objects.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

namespace {

bool arm(PyObject* ws, LeanServe serve, PyObject* consumer) {
    try {
        // Turned off, the fast path arms nothing more: frames already read here go to the queue.
        return ws_fast_path_on() && arm_consumer(ws, serve, consumer);
    } catch (py::error_already_set&) {
        return false;  // the error is dropped with the exception
    }
}

int send_now(PyObject* ws, PyObject* message) {
    try {
        py::object transport = writable_transport(ws);
        if (!transport) return 0;
        std::vector<py::object> frames;
        for (auto piece : slice_frames(message)) {
            py::object frame = frame_of(piece.ptr());
            if (!frame) return 0;
            frames.push_back(std::move(frame));
        }
        for (py::object& frame : frames) {
            PyObject* r = PyObject_CallMethodOneArg(transport.ptr(), KX_NAME("write").ptr(), frame.ptr());
            if (r) {
                Py_DECREF(r);
                continue;
            }
            py::error_already_set failed;
            if (!failed.matches(PyExc_Exception)) {
                failed.restore();
                return -1;
            }
            py::handle(ws).attr(KX_NAME("set_connection_exc"))(failed.value());
            transport.attr(KX_NAME("abort"))();
            return 1;
        }
        return 1;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

}  // namespace

void publish_lean(py::module_& m) {
    static Lean lean{&arm, &send_now};
    m.attr(LEAN_ATTR) = py::capsule(&lean, LEAN_CAPSULE);
}

}  // namespace kx::relay
