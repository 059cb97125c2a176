// remote_origin.hpp: the class name that started a runner's error, as the trainer reads it from the error entry.
#pragma once

#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner {

// The last "(from NAME: " of the entry's message (the runner names a failure's cause so: its make
// error wraps the environment's own TypeError), else the entry's own exception name; None when the
// entry has neither. Callers that act on the environment's own class (a TypeError a caller retries
// on) read this, never the runner's wrapping class.
inline py::object origin_type(py::handle error) {
    if (!PyDict_Check(error.ptr())) return py::none();
    py::dict d = py::reinterpret_borrow<py::dict>(error);
    py::object name = d.attr("get")(wire::KEY_ERROR_EXCEPTION);
    py::object message = d.attr("get")(wire::KEY_ERROR_MESSAGE);
    if (PyUnicode_Check(message.ptr())) {
        py::object found = kx::global("re", "findall")(R"(\(from ([A-Za-z_][A-Za-z0-9_.]*): )", message);
        if (py::len(found) > 0) return found[py::int_(-1)];
    }
    return PyUnicode_Check(name.ptr()) ? name : py::object(py::none());
}

}  // namespace kx::learner
