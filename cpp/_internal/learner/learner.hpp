// learner.hpp: what the trainer-side modules share: error classes, remote-error marks, the teardown, the running loop.
#pragma once

#include <atomic>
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
// Set on a thread gateway one of whose env runners the server gave notice of (lost, cleared, not connected), to the
// notice's text: the runner slot of its session is gone for good, and the gym session is replaced before the next
// make, whose line names the notice.
inline constexpr const char* RUNNER_LOST_ATTR = "_kx_runner_lost";
inline constexpr const char* RUNNER_LOST_UNSAID = "the server gave notice of an env runner without a reason";
// Marks `gateway` (RUNNER_LOST_ATTR) with the server's notice (`notice`, already cut and printable).
inline void mark_runner_lost(py::handle gateway, py::str notice) {
    if (gateway.is_none()) return;
    py::setattr(gateway, RUNNER_LOST_ATTR,
                PyUnicode_GET_LENGTH(notice.ptr()) > 0 ? notice : py::str(RUNNER_LOST_UNSAID));
}

inline py::object error_class(const char* name) { return kx::global(kx::err::ERROR_MODEL_MODULE, name); }

// render() of a remote environment: no request kind carries frames back, so every proxy (the
// gateway's and the worker processes') refuses with this text, not gym.Env's bare NotImplementedError.
inline constexpr const char* NO_RENDER =
    "render() is not served for a remote environment: its frames stay on the simulator (render_mode={!r})";
[[noreturn]] inline void refuse_render(py::handle env) {
    py::object mode = kx::getattr_or(env, "render_mode", py::none());
    kx::raise(PyExc_NotImplementedError, py::str(NO_RENDER).format(mode).cast<std::string>());
}

// pickle of a remote environment (pickle.dumps(env), copy.deepcopy, SubprocVecEnv's get_attr("unwrapped")
// pickling a child's environment to its parent): every proxy refuses with this text, naming which one
// it is, rather than pickle's own "cannot pickle '_Doorbell' object" from deep inside its connection.
inline constexpr const char* NOT_PICKLED =
    "a remote environment ({}) cannot be pickled: it holds its own connection to its env runner on the simulator, "
    "which cannot travel to another process or into a file. Read what you need of it by name (its spec, "
    "observation_space, ...; a vector environment's get_attr('spec')), call its methods (a vector environment's "
    "env_method), or make it with gym.make where it is needed";
[[noreturn]] inline void refuse_pickle(const std::string& which) {
    kx::raise(PyExc_TypeError, py::str(NOT_PICKLED).format(which).cast<std::string>());
}

// An attribute a remote environment's proxy does not hold (env.unwrapped.configure, .config): the
// environment's own class lives on the simulator, and Python's bare "object has no attribute" would
// leave the user looking for a typo. Still an AttributeError, so getattr with a default and hasattr
// answer as before; dunder probes (copy, pickle, NumPy) keep Python's own short text.
inline constexpr const char* NOT_REACHABLE =
    "'{}' object has no attribute '{}': a remote environment's own attributes and methods (those of its class, "
    "which runs on the simulator) are not reachable from the trainer. What reaches the environment is the "
    "arguments given to gym.make (gym.make(id, config=...) reaches its constructor), then reset, step and close; "
    "the trainer's proxy answers its spaces, spec, metadata and the attributes of the wrappers gym.make adds";
inline constexpr const char* NOT_FOUND = "'{}' object has no attribute '{}'";
// sb3-contrib's MaskablePPO asks the environment for action_masks(), a method of the environment's own class: on a
// remote environment it then says only that the environment does not support masking (false), and the
// ActionMasker it suggests, calling the method through env.unwrapped, is refused too. The refusal names where the
// method is and what works instead; it is also said once per process as a line, at the first probe, since
// MaskablePPO's probe (hasattr) keeps the refusal to itself.
inline constexpr const char* ACTION_MASKS_NAME = "action_masks";
inline constexpr const char* ACTION_MASKS_STAY =
    "action_masks is the environment's own method: it stays on the simulator with the environment's class, and a "
    "remote environment has none on the trainer, so sb3-contrib's MaskablePPO finds no masks. Have the environment "
    "return its mask in the info of reset and step (info['action_mask']), keep the last one in a gym.Wrapper of "
    "yours around the remote environment, and give MaskablePPO an ActionMasker whose function reads it there";
inline constexpr const char* ACTION_MASKS_REFUSED = "'{}' object has no attribute 'action_masks': {}";
inline constexpr const char* ACTION_MASKS_LINE = "kestrix: {}.";
inline constexpr const char* CONSOLE_MODULE = "kestrix._internal.console";
[[noreturn]] inline void refuse_action_masks(py::handle env, py::handle name) {
    // Once per module of this header: a probe on every step of a training prints nothing more.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        kx::global(CONSOLE_MODULE, "safe_print")(py::str(ACTION_MASKS_LINE).format(ACTION_MASKS_STAY));
    py::str text = py::str(ACTION_MASKS_REFUSED).format(Py_TYPE(env.ptr())->tp_name, ACTION_MASKS_STAY);
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_AttributeError)(text, py::arg("name") = name, py::arg("obj") = env);
    PyErr_SetObject(PyExc_AttributeError, exc.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void refuse_attribute(py::handle env, py::handle name) {
    bool dunder = false;
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        dunder = n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
                 PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
    }
    // A property of the proxy's class that raised (has_reset of an environment without OrderEnforcing)
    // lands here too: that one is answered as locally.
    int own = PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(env.ptr())), name.ptr());
    if (!own && PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), ACTION_MASKS_NAME) == 0)
        refuse_action_masks(env, name);
    py::str text = py::str(dunder || own ? NOT_FOUND : NOT_REACHABLE).format(Py_TYPE(env.ptr())->tp_name, name);
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_AttributeError)(text, py::arg("name") = name, py::arg("obj") = env);
    PyErr_SetObject(PyExc_AttributeError, exc.ptr());
    throw py::error_already_set();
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
