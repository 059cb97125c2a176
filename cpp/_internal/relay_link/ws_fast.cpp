// ws_fast.cpp: whether the relay's fast path may be taken: the setting, and the websockets release.
#include "ws_fast.hpp"

#include "runtime/objects.hpp"
#include "runtime/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kx::relay {

namespace {

bool written_for(py::handle version) {
    if (!PyUnicode_Check(version.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(version.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string_view v(text, static_cast<size_t>(size));
    for (const char* known : WS_FAST_PATH_VERSIONS)
        if (v == known) return true;
    return false;
}

}  // namespace

// The relay's native send and receive stand in for websockets' send and recv: off by the setting,
// or on any release but WS_FAST_PATH_VERSIONS (ws_fast.hpp).
bool ws_fast_path_on() {
    if (kx::setting_off(WS_FAST_PATH_VAR)) return false;
    // The release's text is compared once per text object: a new object (another release, or a
    // test pretending one) is compared again.
    static PyObject* seen = nullptr;  // a strong reference, kept for the life of the process
    static bool seen_matches = false;
    // Read on every send: the module is looked up once (a release is never swapped under a running process).
    static py::handle websockets = kx::keep_forever(py::module_::import("websockets"));
    py::object version = kx::getattr_or(websockets, KX_NAME("__version__"), py::none());
    if (version.ptr() != seen) {
        Py_XDECREF(seen);
        seen = version.inc_ref().ptr();
        seen_matches = written_for(version);
    }
    return seen_matches;
}

py::tuple fast_path_versions() {
    py::list out;
    for (const char* v : WS_FAST_PATH_VERSIONS) out.append(v);
    return py::tuple(out);
}

py::object read_private(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) PyErr_Clear();
    return py::reinterpret_steal<py::object>(v);
}

bool reads_false(py::handle obj, py::handle name) {
    py::object v = read_private(obj, name);
    if (!v) return false;
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) PyErr_Clear();
    return t == 0;
}

bool transport_writable(py::handle transport) {
    PyObject* closing = PyObject_CallMethodNoArgs(transport.ptr(), KX_NAME("is_closing").ptr());
    if (!closing) {
        PyErr_Clear();
        return false;
    }
    int is_closing = PyObject_IsTrue(closing);
    Py_DECREF(closing);
    if (is_closing < 0) PyErr_Clear();
    return is_closing == 0;
}

}  // namespace kx::relay
