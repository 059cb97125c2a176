// distributions.cpp: installed distributions' releases and the top-level modules they provide, read once.
#include "runtime/distributions.hpp"

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"

namespace kx {

namespace {

// A dict made on first use and leaked at exit, as every cached Python object is. The GIL guards the pointer.
PyObject* kept_dict(PyObject*& slot) {
    if (!slot) {
        PyObject* made = PyDict_New();
        if (!made) throw py::error_already_set();
        slot = made;
    }
    return slot;
}

PyObject* g_releases = nullptr;
PyObject* g_providers = nullptr;
PyObject* g_told = nullptr;

}  // namespace

py::object distribution_release(py::handle name) {
    PyObject* cache = kept_dict(g_releases);
    PyObject* hit = PyDict_GetItemWithError(cache, name.ptr());  // borrowed
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object release = py::none();
    try {
        release = global("importlib.metadata", "version")(name);
    } catch (py::error_already_set& e) {
        // Not installed here (PackageNotFoundError), or metadata without a version: no release to compare.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!PyUnicode_Check(release.ptr())) release = py::none();
    if (PyDict_SetItem(cache, name.ptr(), release.ptr()) < 0) throw py::error_already_set();
    return release;
}

py::object distributions_providing(py::handle top_level) {
    if (!g_providers) {
        py::object read = py::dict();
        try {
            read = global("importlib.metadata", "packages_distributions")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a broken distribution's metadata: none known
        }
        if (!g_providers) g_providers = read.inc_ref().ptr();  // the call may have let another thread in
    }
    PyObject* found = PyDict_Check(g_providers) ? PyDict_GetItemWithError(g_providers, top_level.ptr()) : nullptr;
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::list());
}

bool first_time(py::handle key) {
    PyObject* told = kept_dict(g_told);
    int k = PyDict_Contains(told, key.ptr());
    if (k < 0) throw py::error_already_set();
    if (k == 1) return false;
    if (PyDict_SetItem(told, key.ptr(), Py_True) < 0) throw py::error_already_set();
    return true;
}

void forget_first_times() {
    if (g_told) PyDict_Clear(g_told);
}

}  // namespace kx
