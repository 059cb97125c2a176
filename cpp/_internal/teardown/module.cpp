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
    py::module_ threading = py::module_::import("threading");
    py::list all;
    for (const char* name : {"shutdown_kestrix", "ensure_shutdown_manager", "ShutdownManager"}) all.append(name);
    m.attr("__all__") = all;

    py::dict meta_ns;
    meta_ns["_lock"] = threading.attr("Lock")();
    meta_ns["_instance"] = py::none();
    py::object meta = kx::make_class("_SingletonMeta", m.attr("__name__"),
                                     py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyType_Type))), meta_ns);
    kx::def_method(meta, "__call__", &singleton_call, "The class's single instance, made on the first call.");
    m.attr("_SingletonMeta") = meta;

    m.attr("_mgr_lock") = threading.attr("Lock")();
    m.attr("_mgr") = py::none();
    m.attr("_after_teardown") = py::list();

    // Made by calling the metaclass, as a class statement with metaclass=_SingletonMeta would.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ShutdownManager";
    ns["__doc__"] = "Owns the process's teardown: pool, node, framework patches, once.";
    py::object cls = meta("ShutdownManager", py::tuple(), ns);
    kx::def_method(cls, "__init__", &init, "Set the manager's lock and its flags requested and locked.");
    kx::def_method(cls, "request", &request, "Tear the process down, once; ignored while locked or once asked.");
    kx::def_method(cls, "_drop_singleton", &drop_singleton, "Forget this manager after its teardown.");
    kx::def_method(cls, "_do_shutdown", &do_shutdown, "The teardown steps.");
    m.attr("ShutdownManager") = cls;

    m.def("get_shutdown_manager", &get_shutdown_manager, "The current manager, or None.");
    m.def("shutdown_kestrix", &shutdown_kestrix, "Ask the current manager, if any, for the teardown.");
    m.def("ensure_shutdown_manager", &ensure_shutdown_manager, "The current manager, made first when there is none.");
    m.def("lock_shutdown_manager", &lock_shutdown_manager, "Suspend the teardown: requests are dropped.");
    m.def("unlock_shutdown_manager", &unlock_shutdown_manager, "Resume the teardown.");
    m.def("after_teardown", &after_teardown, py::arg("callback"),
          "Run callback() at the end of every teardown, before its closing line.");
}
