// kestrix._internal.environment.env_host: GymGroupEnvs and the simulator's host settings.
#include "_internal/environment/env_host/env_host.hpp"
#include "_internal/error_names.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace eh = kx::env_host;

PYBIND11_MODULE(env_host, m) {
    m.doc() = "The environments an env runner serves (GymGroupEnvs) and what trainers may make a simulator create.";
    kx::init_runtime();
    eh::g_module.bind(m);
    py::module_::import("importlib.util");  // binds importlib with the submodule the probe uses
    eh::g_module.collaborators(
        m, {
               {"importlib", "importlib"},
               {"functools", "functools"},
               // A simulator cannot make environments without gymnasium: imported when this module loads.
               {"gym", "gymnasium"},
               {"gym_error", "gymnasium.error"},
               {"MultiAgentEnv", "kestrix._internal.environment.env_group", "MultiAgentEnv"},
               {"space_to_dict", "kestrix._internal.codec", "space_to_dict"},
               {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
               {kx::err::EnvRunnerEnvCreationError, kx::err::ERROR_MODEL_MODULE, kx::err::EnvRunnerEnvCreationError},
           });
    // Ray is looked for, never imported here: its registry is imported only when a multi-agent
    // key with an entry point is made.
    m.attr("_has_ray") = py::bool_(eh::probe_ray());
    // With config None, gym.make gets env_id alone; otherwise config is turned into a dict and
    // spread as keyword arguments.
    m.def("_gym_env_creator", &eh::_gym_env_creator, py::arg("env_id"), py::arg("config"),
          "gymnasium.make(env_id, **config): the creator Ray's registry keeps for an id.");
    // The keyword arguments are copied into a fresh plain dict for the creator. A result that has
    // both possible_agents and get_observation_space is closed, with ordinary exceptions from that
    // close ignored, and then EnvRunnerEnvCreationError is raised.
    m.def("_rllib_creator_env", &eh::_rllib_creator_env, py::arg("entry_point"),
          "An RLlib creator's environment: the creator at entry_point called with the keyword arguments as one dict.");
    // Process-wide settings given by keyword (the simulator's); unset ones come from the environment.
    m.attr("_global_host_settings") = py::dict();
    // Names of the environment variables that configured() falls back to when configure_host gave
    // no keyword; a variable that is blank or only whitespace counts as unset, so the built-in
    // default applies.
    kx::export_texts(m, {
                            {"ALLOWED_ENTRY_POINTS_VAR", eh::ALLOWED_ENTRY_POINTS_VAR},
                            {"MAX_NUM_ENVS_VAR", eh::MAX_NUM_ENVS_VAR},
                            {"MAX_ENVS_PER_RUNNER_VAR", eh::MAX_ENVS_PER_RUNNER_VAR},
                            {"MAX_MAKE_OPTIONS_BYTES_VAR", eh::MAX_MAKE_OPTIONS_BYTES_VAR},
                        });
    // Each given value is checked here by parse_patterns or parse_cap and stored in
    // _global_host_settings: a cap may be an int or its text (" 8 " becomes 8), never a bool, and
    // must be at least 1. A None keyword leaves any value an earlier call stored.
    m.def("configure_host", &eh::configure_host, py::kw_only(), py::arg("allowed_entry_points") = py::none(),
          py::arg("max_num_envs") = py::none(), py::arg("max_envs_per_runner") = py::none(),
          py::arg("max_make_options_bytes") = py::none(),
          "Set the simulator's host settings by keyword (None leaves a setting to its environment variable).");
    // Rebuilt on each call, in the order keyword, then environment variable, then default: with no
    // keyword and the per-runner variable set to "4", max_envs_per_runner reads 4, and "0" raises
    // ValueError.
    m.def("host_settings", &eh::host_settings_dict, "The host settings in force.");
    m.def("_gym_warn", &eh::gym_warn, py::arg("msg"),
          "Stands in for gymnasium's warn on the simulator: silent, but kept for the reply of the call it warned in.");
    m.def("_show_warning", &eh::show_warning, py::arg("message"), py::arg("category"), py::arg("filename"),
          py::arg("lineno"), py::arg("file") = py::none(), py::arg("line") = py::none(),
          "warnings.showwarning on the simulator: a warning of an environment's call is kept for that call's reply, "
          "any other shown as before.");
    m.def("_take_call_warnings", &eh::take_call_warnings,
          "The warnings kept for the reply of the call that just ended (None when there are none).");
    // Builds GymGroupEnvs, whose make and make_vec wear the EnvRunnerEnvCreationError handler and
    // whose __exit__ closes every environment.
    eh::define_group(m);
}
