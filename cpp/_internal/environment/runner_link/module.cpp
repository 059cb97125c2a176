// kestrix._internal.environment.runner_link: the env runner (EnvRunner) and create_runner.
#include "_internal/environment/runner_link/runner.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace rl = kx::runner;

namespace {

// Keeps gymnasium's own notices off the simulator's console: its warn() reads min_level on every
// call (modules that imported warn early included), then warn itself becomes a no-op.
void quiet_gymnasium(py::module_& m) {
    py::object logger = py::module_::import("gymnasium.logger");
    logger.attr("min_level") = logger.attr("ERROR");
    logger.attr("warn") = m.attr("_quiet");
}

}  // namespace

PYBIND11_MODULE(runner_link, m) {
    m.doc() = "The env runner: one relay connection and the environments it serves for one trainer-side worker.";
    kx::init_runtime();
    rl::g_module.bind(m);
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("gymnasium") = py::module_::import("gymnasium");
    m.attr("GymGroupEnvs") = py::module_::import("kestrix._internal.environment.env_host").attr("GymGroupEnvs");
    m.def("_quiet", &rl::_quiet, "Does nothing: stands in for gymnasium's warn.");
    quiet_gymnasium(m);

    m.attr("VorelRelay") = py::module_::import("kestrix._internal.relay_link").attr("VorelRelay");
    py::module_ transport = py::module_::import("kestrix._internal.transport");
    m.attr("Communicator") = transport.attr("Communicator");
    m.attr("ConnectionPolicy") = transport.attr("ConnectionPolicy");
    py::module_ console = py::module_::import("kestrix._internal.console");
    m.attr("no_news") = console.attr("no_news");
    m.attr("bad_news") = console.attr("bad_news");
    m.attr("VorelHandler") = py::module_::import("kestrix._internal.error_relay").attr("VorelHandler");
    py::module_ errors = py::module_::import("kestrix._internal.error_model");
    for (const char* name :
         {"EnvRunnerStartupError", "ShutdownCrashedError", "EnvRunnerCrashedError", "EnvMakeError", "EnvStepError",
          "EnvResetError", "EnvObservationSpaceError", "EnvActionSpaceError", "EnvCloseError"})
        m.attr(name) = errors.attr(name);
    m.attr("DEFAULT_RETRY") = transport.attr("ConnectionPolicy")(py::arg("max_attempts") = rl::RETRY_ATTEMPTS,
                                                                 py::arg("base_delay") = rl::RETRY_BASE_DELAY,
                                                                 py::arg("max_delay") = rl::RETRY_MAX_DELAY);
    m.attr("space_to_dict") = py::module_::import("kestrix._internal.codec").attr("space_to_dict");

    rl::define_env_runner(m);
    kx::def_coro(m, "create_runner", &rl::create_runner, py::arg("url"), py::arg("api_key"), py::arg("simulator_id"),
                 py::arg("session_ref"), py::arg("index"), py::kw_only(), py::arg("retry") = py::none(),
                 "A connected EnvRunner: built, then its relay dialled and promoted within its policy.");
    m.attr("create_runner") =
        m.attr("VorelHandler")(py::arg("error_class") = errors.attr("EnvRunnerStartupError"))(m.attr("create_runner"));
    // Texts shared with the coordination server (compared with localserver/constants.py by the tests).
    m.attr("RUNNER_RELAY_ROLE") = rl::RUNNER_RELAY_ROLE;
    m.attr("KIND_OPEN_RUNNER") = rl::KIND_OPEN_RUNNER;
    m.attr("RID_KEY") = rl::RID_KEY;
    m.attr("RELAY_REF_KEY") = rl::RELAY_REF_KEY;
    m.attr("RUNNER_ID_KEY") = rl::RUNNER_ID_KEY;
    m.attr("ERROR_KEY") = rl::ERROR_KEY;
    m.def("_plan_request", &rl::plan_as_dict, py::arg("request"),
          "How the request loop would serve `request` (which it takes apart): kind, type, rid, args, kwargs, refusal.");
}
