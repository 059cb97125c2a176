// ray_switch.cpp: the wrappers of ray.init (kestrix held up while Ray runs, kestrix added to Ray's runtime env) and
// ray.shutdown (kestrix torn down first).
//
// Each wrapper calls the function it captured, never the module globals that apply keeps: after a
// restore and a second switch the new wrappers hold Ray's own functions, not the old wrappers.
// The init notice shows environment variable names only: one of them carries the API key.
#include "rllib_patch.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::rllib {

namespace {

constexpr const char* INIT_KIND = "init";

py::object teardown(const char* name) { return g_module("teardown").attr(name); }

// The added entries as the notice prints them: env_vars by name only.
py::dict shown(const py::dict& added) {
    py::dict out;
    for (auto item : added) {
        if (py::str(item.first).equal(py::str("env_vars")) && PyDict_Check(item.second.ptr())) {
            py::dict names;
            for (auto var : py::reinterpret_borrow<py::dict>(item.second)) names[var.first] = MASK_TEXT;
            out[item.first] = names;
        } else {
            out[item.first] = item.second;
        }
    }
    return out;
}

py::object patched_init(py::object captured, py::args args, py::kwargs kwargs) {
    teardown("lock_shutdown_manager")();
    py::object given = kwargs.contains("runtime_env") ? py::object(kwargs["runtime_env"]) : py::object(py::none());
    py::object user = given.is_none() ? py::object(py::dict()) : given;
    py::dict merged = g_module("_merge_runtime_env")(user);
    kwargs["runtime_env"] = merged;
    py::dict added;
    for (auto item : merged)
        if (!user.contains(item.first)) added[item.first] = item.second;
    g_module("patch_news")(py::str(ADDED_TEXT) + py::str(shown(added)));
    return captured(*args, **kwargs);
}

py::object patched_shutdown(py::object captured, py::args args, py::kwargs kwargs) {
    teardown("unlock_shutdown_manager")();
    teardown("shutdown_kestrix")();
    return captured(*args, **kwargs);
}

void wrapper_init(py::object self, py::object captured, py::str kind) {
    self.attr("_captured") = captured;
    self.attr("_kind") = kind;
}

py::object wrapper_call(py::object self, py::args args, py::kwargs kwargs) {
    py::object captured = self.attr("_captured");
    if (py::str(self.attr("_kind")).equal(py::str(INIT_KIND))) return patched_init(captured, args, kwargs);
    return patched_shutdown(captured, args, kwargs);
}

py::object make_wrapper(py::object captured, const char* kind) {
    py::object wrapper = g_module("_RaySwitchWrapper")(captured, kind);
    return py::module_::import("functools").attr("wraps")(captured)(wrapper);
}

}  // namespace

void add_switch_class(py::module_& m) {
    py::object cls = make_class("_RaySwitchWrapper", m.attr("__name__"));
    cls.attr("__doc__") = "ray.init or ray.shutdown as kestrix wraps it; carries the wrapped function's metadata.";
    def_method(cls, "__init__", &wrapper_init, py::arg("captured"), py::arg("kind"));
    def_method(cls, "__call__", &wrapper_call);
    m.attr("_RaySwitchWrapper") = cls;
}

py::tuple patch_rllib_ray_switch() {
    py::object ray = g_module("ray");
    // Both read before anything is written: a Ray without one of them gets neither wrapper.
    py::object captured_init = ray.attr("init");
    py::object captured_shutdown = ray.attr("shutdown");
    py::object init_wrapper = make_wrapper(captured_init, INIT_KIND);
    py::object shutdown_wrapper = make_wrapper(captured_shutdown, "shutdown");
    ray.attr("init") = init_wrapper;
    ray.attr("shutdown") = shutdown_wrapper;
    return py::make_tuple(captured_init, captured_shutdown);
}

void define_ray_switch(py::module_& m) {
    m.def("patch_rllib_ray_switch", &patch_rllib_ray_switch, "Wrap ray.init and ray.shutdown; the replaced pair.");
}

}  // namespace kx::rllib
