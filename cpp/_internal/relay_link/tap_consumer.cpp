// tap_consumer.cpp: the lean loop's consumer (lean.hpp) on a tapped connection: armed for the next
// whole message, which the tap offers it where it reads the frame.
#include <memory>
#include <string_view>

#include "relay.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "tap.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

bool serve_here(Tap& t, std::string_view payload, bool text) {
    PyObject* consumer = PyWeakref_GetObject(t.consumer.ptr());  // borrowed; None once it is gone
    bool offered = consumer && consumer != Py_None && queue_empty(t.ws) && native_payload(payload, !text);
    if (offered) {
        py::object keep = py::reinterpret_borrow<py::object>(consumer);
        py::object message;
        try {
            message = whole_message(payload, !text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the library's reader meets the same failure
        }
        if (message && t.serve(consumer, t.ws, message.ptr())) return true;
    } else if (!consumer) {
        PyErr_Clear();
    }
    t.armed = false;
    return false;
}

bool arm_consumer(PyObject* ws, bool (*serve)(PyObject*, PyObject*, PyObject*), PyObject* consumer) {
    std::shared_ptr<Tap> tap = tap_of(ws);
    if (!tap) return false;
    Tap& t = *tap;
    if (!t.active) return false;
    PyObject* ref = PyWeakref_NewRef(consumer, nullptr);
    if (!ref) {
        PyErr_Clear();
        return false;
    }
    t.consumer = py::reinterpret_steal<py::object>(ref);
    t.serve = serve;
    t.armed = true;
    return true;
}

}  // namespace kx::relay
