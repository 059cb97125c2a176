// env_metadata.hpp: the plain part of an environment's metadata, as a make reply carries it.
//
// gymnasium's wrappers read an environment's metadata (render_fps, render_modes): the simulator
// sends it with the make reply and the trainer's proxies take it as theirs. Both ends keep only
// what travels as plain values and bound it: the simulator so that an environment's odd metadata
// (an enum, a function) never fails its make reply, the trainer because the reply is outside input.
#pragma once

#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::env_metadata {

// Entries kept, the length of a key or text kept, and the items of a list kept; beyond them an
// entry is left out (a cut text or list would be a wrong value, not a shorter one).
inline constexpr Py_ssize_t MAX_ENTRIES = 64;
inline constexpr Py_ssize_t MAX_TEXT = 1000;
inline constexpr Py_ssize_t MAX_ITEMS = 64;

// A plain scalar as it travels: None, bool, int, float, a short text; NumPy scalars as their item().
// A null object for anything else.
inline py::object plain_scalar(py::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    if (PyUnicode_Check(v.ptr()))
        return PyUnicode_GET_LENGTH(v.ptr()) <= MAX_TEXT ? py::reinterpret_borrow<py::object>(v) : py::object();
    if (py::isinstance(v, py::module_::import("numpy").attr("number")) ||
        py::isinstance(v, py::module_::import("numpy").attr("bool_")))
        return plain_scalar(v.attr("item")());
    return py::object();
}

// The plain value of one entry: a scalar, or a list or tuple of at most MAX_ITEMS scalars (as a
// list). A null object when the entry is left out.
inline py::object plain_value(py::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(v);
        if (py::len(items) > static_cast<size_t>(MAX_ITEMS)) return py::object();
        py::list out;
        for (auto item : items) {
            py::object s = plain_scalar(item);
            if (!s) return py::object();
            out.append(s);
        }
        return out;
    }
    return plain_scalar(v);
}

// The plain part of `metadata` (a dict, or None when it is anything else): text keys of plain values.
inline py::object plain_metadata(py::handle metadata) {
    if (!PyDict_Check(metadata.ptr())) return py::none();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(metadata)) {
        if (py::len(out) >= static_cast<size_t>(MAX_ENTRIES)) break;
        if (!PyUnicode_Check(item.first.ptr()) || PyUnicode_GET_LENGTH(item.first.ptr()) > MAX_TEXT) continue;
        py::object value = plain_value(item.second);
        if (value) out[item.first] = value;
    }
    return out;
}

// The key of the render modes an environment declares, and what a remote one declares there.
inline constexpr const char* RENDER_MODES_KEY = "render_modes";

// The metadata a trainer's proxy of a remote environment takes as its own: the plain part of the
// environment's, with no render modes. render() is not served remotely, and a declared mode sends
// callers to it: gymnasium's check_env makes the environment again in every declared mode and renders
// it. Every other entry (render_fps among them) is the environment's own. None as plain_metadata.
inline py::object remote_metadata(py::handle metadata) {
    py::object out = plain_metadata(metadata);
    if (!out.is_none()) out[RENDER_MODES_KEY] = py::list();
    return out;
}

}  // namespace kx::env_metadata
