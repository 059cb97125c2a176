// learner.hpp: what the trainer-side modules share: error classes, remote-error marks, the teardown, the running loop.
#pragma once

#include <string>
#include <utility>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::learner {

// The modules every trainer-side module may need and that sit below all of them: the error model
// (named in error_names.hpp; it imports no trainer-side module) and the teardown (which loads none). They
// are read at call time here, as the kit reads them, so that a test's rebinding (of
// teardown.shutdown_kestrix) takes effect at once; a module with its own collaborators table may
// name them there instead.
inline constexpr const char* TEARDOWN = "kestrix._internal.teardown";

// Set (true) on the error raised for a runner's error reply: the remote environment itself failed,
// so the failure is the caller's, not one of the way there (the make patch then falls back on nothing).
inline constexpr const char* REMOTE_ERROR_MARK = "kestrix_remote_error";
// Set beside it (remote_error.hpp): the name of the exception class that started the remote failure.
inline constexpr const char* REMOTE_TYPE_ATTR = error_model::REMOTE_TYPE_ATTR;
// Set (true) on a thread gateway one of whose env runners the server gave notice of (lost, cleared, not connected):
// the runner slot of its session is gone for good, and the gym session is replaced before the next make.
inline constexpr const char* RUNNER_LOST_ATTR = "_kx_runner_lost";

inline py::object error_class(const char* name) { return kx::global(kx::err::ERROR_MODEL_MODULE, name); }

// render() of a remote environment: no request kind carries frames back, so every proxy (the
// gateway's and the worker processes') refuses with this text, not gym.Env's bare NotImplementedError.
inline constexpr const char* NO_RENDER =
    "render() is not served for a remote environment: its frames stay on the simulator (render_mode={!r})";
[[noreturn]] inline void refuse_render(py::handle env) {
    py::object mode = kx::getattr_or(env, "render_mode", py::none());
    kx::raise(PyExc_NotImplementedError, py::str(NO_RENDER).format(mode).cast<std::string>());
}

// shutdown_kestrix(), looked up now: a request to the process's shutdown manager, if there is one.
inline void shutdown_kestrix() { kx::global(TEARDOWN, "shutdown_kestrix")(); }

// The running loop of this thread, or None.
inline py::object running_loop() {
    static PyObject* get = py::object(py::module_::import("asyncio").attr("_get_running_loop")).release().ptr();
    return py::reinterpret_borrow<py::object>(get)();
}

// loop is present, running and not closed.
inline bool loop_alive(py::handle loop) {
    if (!loop || loop.is_none()) return false;
    return kx::truthy(loop.attr("is_running")()) && !kx::truthy(loop.attr("is_closed")());
}

}  // namespace kx::learner
