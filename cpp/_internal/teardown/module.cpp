// kestrix._internal.teardown: the process's once-only shutdown manager and the functions that reach it.
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "teardown.hpp"

PYBIND11_MODULE(teardown, m) {
    using namespace kx::teardown;
    m.doc() = "The process-wide shutdown: at most one teardown per manager, reachable from any thread.";
    kx::init_runtime();
    g_module.bind(m);
    // Loading this module loads no other module of the package, so that any module may name it
    // as a collaborator bound at load; the components it shuts down are never loaded by it.
    g_module.collaborators(m, {{"info_news", "kestrix._internal.console", "info_news", kx::Bind::AtFirstUse},
                               {"warn_news", "kestrix._internal.console", "warn_news", kx::Bind::AtFirstUse}});
    py::list all;
    for (const char* name : {"shutdown_kestrix", "ensure_shutdown_manager", "ShutdownManager"}) all.append(name);
    m.attr("__all__") = all;
    define_manager(m);
    exit_as_interrupted_scripts_do(m);
    m.def("get_shutdown_manager", &get_shutdown_manager, "The current manager, or None.");
    m.def("shutdown_kestrix", &shutdown_kestrix, "Ask the current manager, if any, for the teardown.");
    m.def("ensure_shutdown_manager", &ensure_shutdown_manager, "The current manager, made first when there is none.");
    m.def("lock_shutdown_manager", &lock_shutdown_manager, "Suspend the teardown: requests are dropped.");
    m.def("unlock_shutdown_manager", &unlock_shutdown_manager, "Resume the teardown.");
    m.def("after_teardown", &after_teardown, py::arg("callback"),
          "Run callback() at the end of every teardown, before its closing line.");
}
