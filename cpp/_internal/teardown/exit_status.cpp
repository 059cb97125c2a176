// exit_status.cpp: a script ended by an uncaught Ctrl-C exits by SIGINT, as it does without kestrix.
//
// Hazard: the interpreter ends such a script by SIGINT only while its own mark of the uncaught
// interrupt survives the exit; any code that runs a string through exec() at exit (dataclasses
// made by a module imported then, as Ray's exit hook does) clears that mark, and the script then
// ends with status 1. A shell, a job runner or a parent that tells a Ctrl-C from a failure by the
// exit status would read a failure.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "runtime/objects.hpp"
#include "teardown.hpp"

namespace kx::teardown {

namespace {

// Set at exit when the main script ended with an uncaught KeyboardInterrupt; read after the
// interpreter has finished (no Python left to ask then).
std::atomic<bool> g_interrupted{false};
// The process that saw it: a child forked before the exit has its own.
std::atomic<pid_t> g_interrupted_pid{0};

// A Python exit hook: whether the script's last uncaught exception, the one printed before the exit,
// was a KeyboardInterrupt.
void note_uncaught_interrupt() {
    py::module_ sys = py::module_::import("sys");
    // At an interactive prompt an interrupt printed earlier stays the last one: the session's end is not it.
    if (py::hasattr(sys, "ps1") || truthy(sys.attr("flags").attr("interactive"))) return;
    py::object last = getattr_or(sys, "last_exc", py::none());
    if (last.is_none()) last = getattr_or(sys, "last_value", py::none());
    if (last.is_none() || !PyObject_IsInstance(last.ptr(), PyExc_KeyboardInterrupt)) return;
    g_interrupted_pid = ::getpid();
    g_interrupted = true;
}

// Runs once the interpreter has finished: what the interpreter itself does after an uncaught
// Ctrl-C, ending by SIGINT with its default action.
void exit_by_sigint() {
    if (!g_interrupted || g_interrupted_pid != ::getpid()) return;
    std::fflush(nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
}

}  // namespace

void exit_as_interrupted_scripts_do(py::module_& m) {
    // The hook is registered when the teardown first loads, before any module that clears the mark is
    // imported by kestrix; it only reads, so its place among the exit hooks does not matter.
    py::object hook = py::cpp_function(&note_uncaught_interrupt, py::name("_note_uncaught_interrupt"));
    m.attr("_note_uncaught_interrupt") = hook;
    py::module_::import("atexit").attr("register")(hook);
    // Py_AtExit's table holds 32 functions: a full one leaves the plain exit status.
    (void)Py_AtExit(&exit_by_sigint);
}

}  // namespace kx::teardown
