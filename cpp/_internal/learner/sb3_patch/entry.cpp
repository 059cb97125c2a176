// entry.cpp: apply and detach: which patches run, their flags, and the members kept for detach.
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

ModuleGlobals g_module;

namespace {

void set(const char* name, py::handle value) { g_module.dict()[name] = value; }
bool flag(const char* name) { return truthy(g_module(name)); }

}  // namespace

void define_patch_state(py::module_& m) {
    for (const char* flag : {"_IS_SB3_PATCHED", "_IS_S3B_GYM_MONITOR_PATCHED", "_IS_S3B_DUMMY_VEC_ENV_PATCHED",
                             "_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"})
        m.attr(flag) = false;
    m.attr("_orig_sb3_monitor") = py::none();
    m.attr("_orig_sb3_dummy_vec_env") = py::none();
    // What the patches replaced or added, for detach: (class, name, member or _MISSING).
    m.attr("_kept_members") = py::list();
    m.attr("_MISSING") = kx::make_class("_Missing", m.attr("__name__"))();
    m.attr("_subproc_sessions") = 0;
    m.attr("_global_subproc_config") = py::none();
}

void keep_member(py::handle cls, const char* name) {
    py::object vars = cls.attr("__dict__");
    py::object missing = g_module("_MISSING");
    py::object value = vars.attr("get")(name, missing);
    g_module("_kept_members").attr("append")(py::make_tuple(cls, name, value));
}

void apply_kestrix_sb3(py::object config) {
    if (flag("_IS_SB3_PATCHED")) {
        g_module("patch_news")(ALREADY_PATCHED_TEXT);
        return;
    }
    if (flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED") && flag("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED") &&
        flag("_IS_S3B_GYM_MONITOR_PATCHED"))
        return;
    // A start-up that found gym already patched hands over None: the gym integration's own
    // trainer configuration is the one the worker environments need.
    if (config.is_none()) config = g_module("gym_trainer_config")();
    if (!flag("_IS_S3B_GYM_MONITOR_PATCHED")) g_module("patch_gym_monitor")();
    if (!flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED")) g_module("patch_dummy_vec_env")();
    if (!flag("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED") && flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED"))
        g_module("patch_subproc_vec_env")(config);
    set("_IS_SB3_PATCHED", py::bool_(true));
    g_module("patch_news")(PATCHED_TEXT);
}

void detach_kestrix_sb3() {
    if (!flag("_IS_SB3_PATCHED")) return;
    // Stable-Baselines3's own members go back, newest change first, so a member patched twice ends
    // as the library had it.
    py::list kept = g_module("_kept_members");
    py::object missing = g_module("_MISSING");
    for (py::ssize_t i = py::len(kept) - 1; i >= 0; --i) {
        py::tuple item = kept[i];
        py::object cls = item[0];
        py::object name = item[1];
        if (py::object(item[2]).is(missing)) {
            if (PySequence_Contains(cls.attr("__dict__").ptr(), name.ptr()) == 1) py::delattr(cls, name);
        } else {
            py::setattr(cls, name, item[2]);
        }
    }
    set("_kept_members", py::list());
    if (flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED")) {
        set("_orig_sb3_dummy_vec_env", py::none());
        set("_IS_S3B_DUMMY_VEC_ENV_PATCHED", py::bool_(false));
    }
    if (flag("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED")) set("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED", py::bool_(false));
    if (flag("_IS_S3B_GYM_MONITOR_PATCHED")) {
        set("_orig_sb3_monitor", py::none());
        set("_IS_S3B_GYM_MONITOR_PATCHED", py::bool_(false));
    }
    set("_IS_SB3_PATCHED", py::bool_(false));
    g_module("patch_news")(DETACHED_TEXT);
}

}  // namespace kx::sb3
