// kestrix._internal.learner.rllib_patch: RLlib integration: config token, env creator and registration, build hook, Ray
// runtime env, ray switch, apply/detach.
#include "_internal/error_names.hpp"
#include "rllib_patch.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::rllib {

ModuleGlobals g_module;

namespace {

// The standard and framework modules the bodies read as globals; none of them is optional (a
// missing one fails the import).
void bind_imports(py::module_& m) {
    for (const char* name : {"json", "base64", "secrets", "itertools", "hmac", "hashlib", "os", "functools", "re",
                             "copy", "pathlib", "ray"})
        m.attr(name) = py::module_::import(name);
    m.attr("iu") = py::module_::import("importlib.util");
    m.attr("metadata") = py::module_::import("importlib.metadata");
    m.attr("registry") = py::module_::import("gymnasium.envs.registration").attr("registry");
    m.attr("_global_registry") = py::module_::import("ray.tune.registry").attr("_global_registry");
    // Names registered through register_env, mapped to their creator's 'module:qualname'.
    m.attr("_creator_entries") = py::dict();
}

void bind_state(py::module_& m) {
    m.attr("_IS_RLLIB_PATCHED") = false;
    for (const char* name :
         {"_orig_rllib_build_algo", "_orig_rllib_register_env", "_orig_ray_init", "_orig_ray_shutdown"})
        m.attr(name) = py::none();
    py::set placeholder;
    for (const char* version : PLACEHOLDER_VERSIONS) placeholder.add(py::str(version));
    m.attr("_PLACEHOLDER") = py::frozenset(placeholder);
    kx::export_texts(m, {{"REGISTRATION_TAG", REGISTRATION_TAG},
                         {"SESSION_INFO_KEY", keys::SESSION_INFO},
                         {"API_KEY_ENV", API_KEY_ENV},
                         {"PIN_OVERRIDE_ENV", PIN_OVERRIDE_ENV}});
}

}  // namespace

}  // namespace kx::rllib

PYBIND11_MODULE(rllib_patch, m) {
    using namespace kx::rllib;
    m.doc() = "RLlib integration: algorithms built in the trainer sample from environments hosted by simulators.";
    kx::init_runtime();
    g_module.bind(m);
    bind_imports(m);
    // The hooks module imports this one when it is used: it is bound at its own first use.
    g_module.collaborators(
        m, {{"kestrix", "kestrix"},
            {"error_model", kx::err::ERROR_MODEL_MODULE},
            {"patch_news", "kestrix._internal.console", "patch_news"},
            {"warn_news", "kestrix._internal.console", "warn_news"},
            {"teardown", "kestrix._internal.teardown"},
            {"Trainer", "kestrix._internal.learner.trainer_session", "Trainer"},
            {"MultiAgentEnvWrapper", "kestrix._internal.learner.proc.ray_worker", "MultiAgentEnvWrapper"},
            {"VectorEnvWrapper", "kestrix._internal.learner.proc.ray_worker", "VectorEnvWrapper"},
            {"gym_patch", "kestrix._internal.learner.gym_patch"},
            {"worker_relay", "kestrix._internal.learner.worker_relay", nullptr, kx::Bind::AtFirstUse},
            {"rllib_hooks", "kestrix.rllib_hooks", nullptr, kx::Bind::AtFirstUse}});
    bind_state(m);
    define_token(m);
    add_config_class(m);
    define_registration(m);
    define_build_hook(m);
    define_runtime_env(m);
    add_switch_class(m);
    define_ray_switch(m);
    define_patch(m);
}
