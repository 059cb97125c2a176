// patch.cpp: apply_kestrix_rllib and detach_kestrix_rllib: install the token-carrying RLlib hooks and the ray switch
// once, and put back what they replaced.
//
// A failed apply leaves what it installed in place with its kept original; the next apply writes
// each kept original back before it calls that hook again, so no hook ever wraps its own
// replacement.
#include "rllib_patch.hpp"
#include "runtime/objects.hpp"

namespace kx::rllib {

namespace {

// The API key of this process's trainer. Held outside the module's namespace and outside every
// configuration: it leaves this process only as an environment variable of Ray's workers.
PyObject* g_api_key = nullptr;  // leaked at exit on purpose, like every Python object in a static

void hold_api_key(py::handle key) {
    PyObject* old = g_api_key;
    g_api_key = key.is_none() ? nullptr : Py_NewRef(key.ptr());
    Py_XDECREF(old);
}

bool is_set(const char* name) { return truthy(g_module(name)); }

void set_global(const char* name, py::handle value) { g_module.dict()[name] = value; }

// Ray's env registration lives in two namespaces (ray.tune and ray.tune.registry), one function.
void write_register_env(py::handle function) {
    py::module_::import(REGISTRY_MODULE).attr(REGISTER_FUNCTION) = function;
    py::module_::import(TUNE_MODULE).attr(REGISTER_FUNCTION) = function;
}

}  // namespace

py::object held_api_key() { return g_api_key ? py::reinterpret_borrow<py::object>(g_api_key) : py::object(py::none()); }

void apply_kestrix_rllib(py::object ws_url, py::object api_key, py::object worker_id) {
    if (is_set("_IS_RLLIB_PATCHED")) {
        g_module("patch_news")(ALREADY_APPLIED_TEXT);
        return;
    }
    // The token carries the address and the worker id only: it ends up in RLlib's printed config,
    // Tune's registry and checkpoints, and anyone who holds it can decode it.
    py::dict entries;
    entries[keys::URL] = ws_url;
    entries[wire::KEY_WORKER_ID] = worker_id;
    py::object token = g_module("KestrixConfig")(entries).attr("encode")();
    hold_api_key(api_key);

    py::object hooks = g_module("rllib_hooks");
    py::object patch_register = hooks.attr("patch_rllib_register_env");
    py::object patch_build = hooks.attr("patch_rllib_build_algo");

    if (is_set("_orig_rllib_build_algo"))
        global(ALGORITHM_CONFIG_MODULE, ALGORITHM_CONFIG_CLASS).attr(BUILD_METHOD) = g_module("_orig_rllib_build_algo");
    set_global("_orig_rllib_build_algo", patch_build(token));

    if (is_set("_orig_rllib_register_env")) write_register_env(g_module("_orig_rllib_register_env"));
    set_global("_orig_rllib_register_env", patch_register(token));

    if (is_set("_orig_ray_init") || is_set("_orig_ray_shutdown")) {
        py::object ray = g_module("ray");
        ray.attr("init") = g_module("_orig_ray_init");
        ray.attr("shutdown") = g_module("_orig_ray_shutdown");
    }
    py::tuple pair = g_module("patch_rllib_ray_switch")();
    set_global("_orig_ray_init", pair[0]);
    set_global("_orig_ray_shutdown", pair[1]);

    set_global("_IS_RLLIB_PATCHED", py::bool_(true));
    g_module("patch_news")(APPLIED_TEXT);
}

void detach_kestrix_rllib() {
    if (!is_set("_IS_RLLIB_PATCHED")) return;
    py::object config_cls = global(ALGORITHM_CONFIG_MODULE, ALGORITHM_CONFIG_CLASS);
    py::module_::import(REGISTRY_MODULE);
    py::module_::import(TUNE_MODULE);
    py::object ray = g_module("ray");
    if (is_set("_orig_rllib_build_algo")) {
        config_cls.attr(BUILD_METHOD) = g_module("_orig_rllib_build_algo");
        set_global("_orig_rllib_build_algo", py::none());
    }
    if (is_set("_orig_rllib_register_env")) {
        write_register_env(g_module("_orig_rllib_register_env"));
        set_global("_orig_rllib_register_env", py::none());
    }
    if (is_set("_orig_ray_init")) {
        ray.attr("init") = g_module("_orig_ray_init");
        set_global("_orig_ray_init", py::none());
    }
    if (is_set("_orig_ray_shutdown")) {
        ray.attr("shutdown") = g_module("_orig_ray_shutdown");
        set_global("_orig_ray_shutdown", py::none());
    }
    // Gym ids that name kestrix's creators in Tune's registry go: RLlib makes them itself again.
    g_module("rllib_hooks").attr("forget_rllib_aliases")();
    set_global("_IS_RLLIB_PATCHED", py::bool_(false));
    hold_api_key(py::none());
    g_module("patch_news")(DETACHED_TEXT);
}

bool is_applied() { return is_set("_IS_RLLIB_PATCHED"); }

void define_patch(py::module_& m) {
    m.def("apply_kestrix_rllib", &apply_kestrix_rllib, py::arg("ws_url"), py::arg("api_key"), py::arg("worker_id"),
          "Switch the RLlib integration on (once until detach).");
    m.def("detach_kestrix_rllib", &detach_kestrix_rllib, "Put back everything apply replaced.");
    m.def("is_applied", &is_applied, "Whether the integration is switched on (between apply and detach).");
}

}  // namespace kx::rllib
