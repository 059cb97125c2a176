// ws_fast.cpp: whether the relay's fast path may be taken: the setting, and the websockets release.
#include "ws_fast.hpp"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/objects.hpp"
#include "runtime/releases.hpp"
#include "runtime/settings.hpp"

namespace kx::relay {

namespace {

// The release check, made once; the websockets module, looked up once (a release is never swapped
// under a running process).
ReleaseCheck& release_check() {
    static ReleaseCheck check(WS_FAST_PATH_VERSIONS);
    return check;
}

}  // namespace

// The relay's native send and receive stand in for websockets' send and recv: off by the setting,
// or on any release but WS_FAST_PATH_VERSIONS (ws_fast.hpp). Read on every send.
bool ws_fast_path_on() {
    if (kx::setting_off(WS_FAST_PATH_VAR)) return false;
    static py::handle websockets = kx::keep_forever(py::module_::import("websockets"));
    return release_check().written_for(websockets);
}

py::tuple fast_path_versions() { return release_check().releases(); }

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
