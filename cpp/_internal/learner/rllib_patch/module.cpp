// kestrix._internal.learner.rllib_patch: RLlib integration: config token, env creator and registration, build hook, Ray
// runtime env, ray switch, apply/detach.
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
            {"error_model", "kestrix._internal.error_model"},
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
    py::object none = py::none();

    // Config token and KestrixConfig.
    m.def("_xor", &_xor, py::arg("data"), py::arg("key"), "data XOR the key repeated to its length.");
    m.def("_encode_dict", &_encode_dict, py::arg("mapping"), "The config token of a JSON-representable mapping.");
    m.def("_decode_token", &_decode_token, py::arg("token"),
          "The mapping a config token carries; ValueError if damaged.");
    add_config_class(m);

    // Env creator, registration, gym ids.
    m.def("_update_rllib_env_config", &_update_rllib_env_config, py::arg("env_config"), py::arg("worker_index"),
          py::arg("vector_index"), py::arg("count"), "A copy of env_config with the runner's indices and env count.");
    m.def("kestrix_env_creator", &kestrix_env_creator, py::arg("env_config"), py::arg("token"),
          "RLlib env creator: a MultiAgentEnvWrapper over the hosted environments of this env runner.");
    m.def("_set_default_rllib_config", &_set_default_rllib_config, py::arg("name"), py::arg("env") = none,
          py::arg("config") = py::dict(), "The registration configuration of a name.");
    m.def("_patch_rllib_register", &_patch_rllib_register, py::arg("name"), py::arg("env") = none,
          py::arg("config") = py::dict(), "Register a name with RLlib for a remote environment.");
    m.def("kestrix_register_env", &kestrix_register_env, py::arg("name"), py::arg("creator"), py::arg("config"),
          "Register `name` with RLlib, served remotely from the creator's entry point.");
    m.def("untag_registered_env", &untag_registered_env, py::arg("env"), py::arg("config") = py::dict(),
          "The RLlib name under which an algorithm finds the environment.");

    // Build hook.
    m.def("open_vorel_envs", &open_vorel_envs, py::arg("config"), py::arg("n"),
          "Open a training session of n env runners: (session answer, workers, env runners).");
    m.def("serves_env", &serves_env, py::arg("env"),
          "Whether kestrix serves this env name: registered through kestrix, or a gym id.");
    m.def("kestrix_build_algo", &kestrix_build_algo, py::arg("algo_config"), py::arg("token"),
          "Rewrite an algorithm config to one hosted env group per env runner, session opened; "
          "the session's record (None for an env RLlib makes itself).");
    m.def("build_session_record", &build_session_record, py::arg("config"), py::arg("granted"),
          "What ending a build's session needs: the server address, the session's worker id, its env runners.");
    m.def("end_build_session", &end_build_session, py::arg("record"),
          "End a build's session (bounded, never raises) and take its env runners off the trainer's tally.");
    m.def("_map_to_shared_policy", &_map_to_shared_policy, py::arg("agent_id"),
          "Policy mapping of single-agent configs: every hosted environment trains the one policy.");

    // Ray runtime environment.
    m.def("_have_virtualenv", &_have_virtualenv, "Whether virtualenv imports (Ray's pip needs it).");
    m.def("_pin_or_latest", &_pin_or_latest, "The pinned pip requirement for this kestrix.");
    m.def("_user_already_provided", &_user_already_provided, py::arg("runtime_env"),
          "Whether a runtime env already gives Ray workers kestrix.");
    m.def("_detect_kestrix_env", &_detect_kestrix_env, py::arg("runtime_env"),
          "The runtime env entries that give Ray workers kestrix.");
    m.def("_merge_runtime_env", &_merge_runtime_env, py::arg("runtime_env") = none,
          "A new runtime env: the user's plus kestrix and its key for Ray workers.");

    // ray switch, apply and detach.
    add_switch_class(m);
    m.def("patch_rllib_ray_switch", &patch_rllib_ray_switch, "Wrap ray.init and ray.shutdown; the replaced pair.");
    m.def("apply_kestrix_rllib", &apply_kestrix_rllib, py::arg("ws_url"), py::arg("api_key"), py::arg("worker_id"),
          "Switch the RLlib integration on (once until detach).");
    m.def("detach_kestrix_rllib", &detach_kestrix_rllib, "Put back everything apply replaced.");
    m.def("is_applied", &is_applied, "Whether the integration is switched on (between apply and detach).");
}
