// request_ids.hpp: the one rule for a reply that answers another request than the one awaited, read
// by the Communicator and by a training thread that carries out its own exchange.
#pragma once

#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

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

}  // namespace kx::wire
