// kestrix._internal.environment.env_host: GymGroupEnvs and the simulator's host settings.
#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace eh = kx::env_host;

PYBIND11_MODULE(env_host, m) {
    m.doc() = "The environments an env runner serves (GymGroupEnvs) and what trainers may make a simulator create.";
    kx::init_runtime();
    eh::g_module.bind(m);
    py::module_::import("importlib.util");  // binds importlib with the submodule the probe uses
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("functools") = py::module_::import("functools");
    m.attr("gym") = py::module_::import("gymnasium");
    m.attr("gym_error") = py::module_::import("gymnasium.error");
    m.attr("MultiAgentEnv") = py::module_::import("kestrix._internal.environment.env_group").attr("MultiAgentEnv");
    m.attr("space_to_dict") = py::module_::import("kestrix._internal.codec").attr("space_to_dict");
    m.attr("VorelHandler") = py::module_::import("kestrix._internal.error_relay").attr("VorelHandler");
    m.attr("EnvRunnerEnvCreationError") =
        py::module_::import("kestrix._internal.error_model").attr("EnvRunnerEnvCreationError");
    // Ray is looked for, never imported here: its registry is imported only when a multi-agent
    // key with an entry point is made.
    m.attr("_has_ray") = py::bool_(eh::probe_ray());
    m.def("_gym_env_creator", &eh::_gym_env_creator, py::arg("env_id"), py::arg("config"),
          "gymnasium.make(env_id, **config): the creator Ray's registry keeps for an id.");
    m.def("_rllib_creator_env", &eh::_rllib_creator_env, py::arg("entry_point"),
          "An RLlib creator's environment: the creator at entry_point called with the keyword arguments as one dict.");
    // Process-wide settings given by keyword (the simulator's); unset ones come from the environment.
    m.attr("_global_host_settings") = py::dict();
    m.attr("ALLOWED_ENTRY_POINTS_VAR") = eh::ALLOWED_ENTRY_POINTS_VAR;
    m.attr("MAX_NUM_ENVS_VAR") = eh::MAX_NUM_ENVS_VAR;
    m.attr("MAX_ENVS_PER_RUNNER_VAR") = eh::MAX_ENVS_PER_RUNNER_VAR;
    m.attr("MAX_MAKE_OPTIONS_BYTES_VAR") = eh::MAX_MAKE_OPTIONS_BYTES_VAR;
    m.def("configure_host", &eh::configure_host, py::kw_only(), py::arg("allowed_entry_points") = py::none(),
          py::arg("max_num_envs") = py::none(), py::arg("max_envs_per_runner") = py::none(),
          py::arg("max_make_options_bytes") = py::none(),
          "Set the simulator's host settings by keyword (None leaves a setting to its environment variable).");
    m.def("host_settings", &eh::host_settings_dict, "The host settings in force.");
    eh::define_group(m);
}
