// teardown.hpp: the process's once-only shutdown: fixed texts, options and the operations of ShutdownManager.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::teardown {

// The teardown's lines, printed by the console's news printers.
inline constexpr const char* POOL_FAILED_TEXT =
    "The thread worker pool did not shut down cleanly; continuing the teardown.";
inline constexpr const char* NODE_FAILED_TEXT = "The node did not shut down cleanly; continuing the teardown.";
// One line per patch that could not be undone: its framework.
inline constexpr const char* DETACH_FAILED_TEXT = "Could not undo the kestrix patch of {}; continuing the teardown.";
inline constexpr const char* CLOSING_TEXT = "kestrix has shut down.";
inline constexpr const char* HELD_BY_RAY_TEXT =
    "kestrix stays up while Ray runs: its teardown waits for ray.shutdown().";
// Options handed to both the pool's and the node's shutdown: options both accept. No escalation:
// the teardown is already the process-wide shutdown.
inline constexpr double COMPONENT_SHUTDOWN_TIMEOUT = 5.0;

// "<prefix><callable>: <error>": a hook given to after_teardown that failed.
inline constexpr const char* HOOK_FAILED_TEXT = "A step registered to run after the teardown failed; continuing: ";

extern ModuleGlobals g_module;

// _SingletonMeta.__call__
py::object singleton_call(py::object cls, py::args args, py::kwargs kwargs);

// ShutdownManager
void init(py::object self);
void request(py::object self);
void drop_singleton(py::object self);
void do_shutdown(py::object self);

// Module functions
py::object get_shutdown_manager();
void shutdown_kestrix();
py::object ensure_shutdown_manager();
void lock_shutdown_manager();
void unlock_shutdown_manager();
// Registers `callback` to run, without arguments, at the end of every teardown (before its closing
// line): a module that keeps state for the run being torn down resets it there, without the
// teardown knowing that module.
void after_teardown(py::object callback);

// At exit after an uncaught KeyboardInterrupt, ends the process by SIGINT (as the interpreter does
// when nothing at exit got in its way); exit_status.cpp.
void exit_as_interrupted_scripts_do(py::module_& m);

// Binds ShutdownManager, its singleton metaclass and the manager's module state; manager.cpp.
void define_manager(py::module_& m);

}  // namespace kx::teardown
