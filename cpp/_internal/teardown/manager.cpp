// manager.cpp: ShutdownManager and the module functions that reach it: at most one teardown per manager, any thread.
#include <string>

#include "_internal/framework_patches.hpp"
#include "_internal/singletons.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/held.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/text.hpp"
#include "teardown.hpp"

namespace kx::teardown {

ModuleGlobals g_module;

namespace {

bool is_manager(py::handle obj) { return !obj.is_none() && is_instance(obj, g_module("ShutdownManager")); }

// True when the failure is an ordinary error (not an interruption or an exit request).
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::dict component_options() {
    py::dict options;
    options["timeout"] = COMPONENT_SHUTDOWN_TIMEOUT;
    options["escalate"] = false;
    return options;
}

// One singleton step: `<current instance>.shutdown(**options)` when the instance exists, as its module
// publishes it (`Seam` at `capsule`). The teardown never loads that module: a component whose module
// this process never loaded has nothing to shut down.
template <class Seam>
void shut_down_singleton(const char* capsule, const char* failed_text, py::handle warn) {
    try {
        const Seam* seam = kx::seam_if_loaded<Seam>(capsule);
        py::object instance = seam ? seam->instance() : py::object(py::none());
        if (instance.is_none() || !py::hasattr(instance, "shutdown")) return;
        instance.attr("shutdown")(**component_options());
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        warn(failed_text);
    }
}

// Undoes every framework patch that may have been applied, the last applied first. A failing
// detach must not reach whoever asked for the shutdown (a step, an escalating component,
// ray.init): it is one warning line, and the rest of the teardown runs.
void detach_patches(py::handle warn) {
    for (std::size_t i = patches::FRAMEWORK_PATCH_COUNT; i-- > 0;) {
        const patches::FrameworkPatch& row = patches::FRAMEWORK_PATCHES[i];
        try {
            py::object patch_module = patches::applied_patch_module(row);
            if (!patch_module.is_none()) patch_module.attr(row.detach)();
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            warn(py::str(DETACH_FAILED_TEXT).format(row.framework));
        }
    }
}

// Runs the hooks given to after_teardown, in the order given; one that fails is one warning line.
void run_after_teardown_hooks(py::handle warn) {
    py::list hooks = g_module("_after_teardown");
    for (py::handle hook : py::list(hooks)) {  // a copy: a hook may register another
        try {
            hook();
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            warn(std::string(HOOK_FAILED_TEXT) + kx::safe_text(e.value()));
        }
    }
}

}  // namespace

// --- _SingletonMeta --------------------------------------------------------------------------------

py::object singleton_call(py::object cls, py::args args, py::kwargs kwargs) {
    if (getattr_or(cls, "_instance", py::none()).is_none()) {
        kx::Held held(g_module("_SingletonMeta").attr("_lock"), "a teardown lock");
        if (getattr_or(cls, "_instance", py::none()).is_none()) {
            PyObject* made = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
            if (!made) throw py::error_already_set();
            cls.attr("_instance") = py::reinterpret_steal<py::object>(made);
        }
    }
    return cls.attr("_instance");
}

// --- ShutdownManager -------------------------------------------------------------------------------

void init(py::object self) {
    self.attr("_request_lock") = py::module_::import("threading").attr("Lock")();
    self.attr("requested") = false;
    self.attr("locked") = false;
}

void request(py::object self) {
    if (truthy(self.attr("locked")) || truthy(self.attr("requested"))) return;
    {
        kx::Held held(self.attr("_request_lock"), "a teardown lock");
        if (truthy(self.attr("requested"))) return;
        self.attr("requested") = true;
    }
    try {
        self.attr("_do_shutdown")();
    } catch (...) {
        self.attr("_drop_singleton")();
        throw;
    }
    self.attr("_drop_singleton")();
}

void drop_singleton(py::object self) {
    py::object cls = g_module("ShutdownManager");
    {
        kx::Held held(g_module("_SingletonMeta").attr("_lock"), "a teardown lock");
        py::dict own = cls.attr("__dict__");
        if (own.contains("_instance") && py::object(own["_instance"]).is(self)) cls.attr("_instance") = py::none();
    }
    kx::Held held(g_module("_mgr_lock"), "a teardown lock");
    if (g_module("_mgr").is(self)) g_module.dict()["_mgr"] = py::none();
}

void do_shutdown(py::object) {
    py::object warn = g_module("warn_news");
    shut_down_singleton<pool::CurrentPool>(pool::CURRENT_POOL_CAPSULE, POOL_FAILED_TEXT, warn);
    shut_down_singleton<node::CurrentNode>(node::CURRENT_NODE_CAPSULE, NODE_FAILED_TEXT, warn);
    detach_patches(warn);
    run_after_teardown_hooks(warn);
    g_module("info_news")(CLOSING_TEXT);
}

// --- module functions ------------------------------------------------------------------------------

py::object get_shutdown_manager() {
    py::object mgr = g_module("_mgr");
    return is_manager(mgr) ? mgr : py::object(py::none());
}

void shutdown_kestrix() {
    py::object mgr = get_shutdown_manager();
    if (mgr.is_none()) return;
    // While Ray runs, its workers still use kestrix: the request is held until ray.shutdown(), and
    // the caller is told so rather than left to believe that kestrix is gone.
    if (truthy(mgr.attr("locked")) && !truthy(mgr.attr("requested"))) g_module("info_news")(HELD_BY_RAY_TEXT);
    mgr.attr("request")();
}

py::object ensure_shutdown_manager() {
    if (g_module("_mgr").is_none()) {
        kx::Held held(g_module("_mgr_lock"), "a teardown lock");
        if (g_module("_mgr").is_none()) g_module.dict()["_mgr"] = g_module("ShutdownManager")();
    }
    return g_module("_mgr");
}

void lock_shutdown_manager() { ensure_shutdown_manager().attr("locked") = true; }

void unlock_shutdown_manager() { ensure_shutdown_manager().attr("locked") = false; }

void after_teardown(py::object callback) {
    if (!PyCallable_Check(callback.ptr())) kx::raise(PyExc_TypeError, "after_teardown takes a callable");
    g_module("_after_teardown").attr("append")(callback);
}

void define_manager(py::module_& m) {
    py::module_ threading = py::module_::import("threading");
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
}

}  // namespace kx::teardown
