// env_calls.hpp: calling environments the way gymnasium code does (fixed-size result unpacking), shared by the
// simulator's modules.
#pragma once

#include <array>
#include <string>

#include "runtime/pybind.hpp"

namespace kx::env {

// Set by the environment host on the error of a make that failed: the releases of the distributions the
// environment's code comes from (a dict), which the runner puts in the error entry (wire::KEY_RELEASES).
inline constexpr const char* RELEASES_ATTR = "kestrix_releases";

// The values of `result` when it holds exactly N of them, as `a, b, ... = result` gives them;
// otherwise the TypeError or ValueError Python's unpacking raises. A tuple of the right size (what
// every gymnasium environment returns) is read without iterating.
template <size_t N>
std::array<py::object, N> unpack_exact(py::handle result) {
    std::array<py::object, N> out;
    if (PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == static_cast<Py_ssize_t>(N)) {
        for (size_t i = 0; i < N; ++i) out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(result.ptr(), i));
        return out;
    }
    PyObject* it = PyObject_GetIter(result.ptr());
    if (!it) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw py::error_already_set();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace kx::env
