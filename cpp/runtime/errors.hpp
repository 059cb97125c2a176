// errors.hpp: raising Python exceptions from C++ with the chaining we choose.
#pragma once

#include "runtime/pybind.hpp"

namespace kx {

// Raises `exc` (an exception instance, or a class to instantiate with no
// arguments) with `context` as its __context__. Python's own raise would chain
// the exception being handled instead; the error is restored as it stands.
[[noreturn]] inline void raise_with_context(py::object exc, py::object context) {
    if (PyExceptionClass_Check(exc.ptr())) exc = exc();
    if (!PyExceptionInstance_Check(exc.ptr())) throw py::type_error("raise_with_context needs an exception");
    if (context && !context.is_none()) PyException_SetContext(exc.ptr(), context.release().ptr());
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(type, exc.release().ptr(), tb);
    throw py::error_already_set();
}

// Raises the Python exception `type(message)`.
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace kx
