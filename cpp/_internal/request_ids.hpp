// request_ids.hpp: what a request says of itself, read by the Communicator and by a training thread that
// carries out its own exchange: the one rule for a reply that answers another request than the one awaited,
// and the one reading of a request's time limit (Timeouts.request_timeout), which the request carries.
#pragma once

#include <optional>

#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/time_limit.hpp"

namespace kx::wire {

// True for a reply that names another request id than `rid`: it is dropped unseen. Replies without
// an id (from peers that stamp none, notices) are taken.
inline bool answers_another_request(PyObject* reply, PyObject* rid) {
    if (!PyDict_Check(reply)) return false;
    PyObject* got = PyDict_GetItemWithError(reply, KX_NAME(KEY_RID).ptr());  // borrowed
    if (!got) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int same = PyObject_RichCompareBool(got, rid, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 0;
}

// The record whose request_timeout bounds each send of a request: the user's one setting of how long a
// make, reset, step or close may take.
inline constexpr const char* TIMEOUTS_MODULE = "kestrix._internal.codec";
inline constexpr const char* TIMEOUTS_CLASS = "Timeouts";
inline constexpr const char* REQUEST_TIMEOUT_FIELD = "request_timeout";
inline constexpr const char* REQUEST_TIMEOUT_WHAT = "Timeouts.request_timeout";

// Timeouts.request_timeout now (None: no limit), read anew on every call: a raised limit applies to the next
// request. The class itself is looked up once (a test or a user changes its attribute, never the class).
inline py::object request_timeout_setting() {
    static PyObject* timeouts = nullptr;  // leaked, like every Python object a static keeps
    if (!timeouts) timeouts = py::object(py::module_::import(TIMEOUTS_MODULE).attr(TIMEOUTS_CLASS)).release().ptr();
    return py::reinterpret_borrow<py::object>(timeouts).attr(REQUEST_TIMEOUT_FIELD);
}

// Stamps a request with the time limit of each of its sends (KEY_REQUEST_TIMEOUT: seconds, or None for no
// limit), read here once for the request: the server's wait for its runner follows it, and so does every wait
// of the trainer's for its reply (stamped_limit). A value that is no number of seconds is refused here.
inline void stamp_request_timeout(py::handle msg) {
    std::optional<double> limit = kx::seconds_or_none(request_timeout_setting(), REQUEST_TIMEOUT_WHAT);
    py::object value = limit ? py::object(py::float_(*limit)) : py::object(py::none());  // a plain float on the wire
    if (PyObject_SetItem(msg.ptr(), KX_NAME(KEY_REQUEST_TIMEOUT).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The time limit of each send of a request stamped by stamp_request_timeout; no limit for one without it.
inline std::optional<double> stamped_limit(py::handle msg) {
    if (!PyDict_Check(msg.ptr())) return kx::seconds_or_none(request_timeout_setting(), REQUEST_TIMEOUT_WHAT);
    PyObject* value = PyDict_GetItemWithError(msg.ptr(), KX_NAME(KEY_REQUEST_TIMEOUT).ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return kx::seconds_or_none(value, REQUEST_TIMEOUT_WHAT);
}

}  // namespace kx::wire
