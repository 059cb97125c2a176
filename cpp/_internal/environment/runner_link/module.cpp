// kestrix._internal.environment.runner_link: the env runner (EnvRunner) and create_runner.
#include "_internal/environment/runner_link/runner.hpp"
#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace rl = kx::runner;
namespace err = kx::err;

// Order matters below: the module is bound and its collaborators are declared before load_lean
// runs, because load_lean reads the Communicator class through g_module to capture its own send.
PYBIND11_MODULE(runner_link, m) {
    m.doc() = "The env runner: one relay connection and the environments it serves for one trainer-side worker.";
    kx::init_runtime();
    rl::g_module.bind(m);
    // One error-model module path, shared by every error entry in the list below.
    constexpr const char* errors = err::ERROR_MODEL_MODULE;
    // Each entry gives a name, the module to import and, where needed, the attribute to take;
    // kestrix alone is bound only at its first use.
    rl::g_module.collaborators(
        m, {
               {"asyncio", "asyncio"},
               // A simulator cannot serve environments without gymnasium: imported when this module loads.
               {"gymnasium", "gymnasium"},
               {"kestrix", "kestrix", nullptr, kx::Bind::AtFirstUse},
               {"GymGroupEnvs", "kestrix._internal.environment.env_host", "GymGroupEnvs"},
               {"_take_call_warnings", "kestrix._internal.environment.env_host", "_take_call_warnings"},
               {"VorelRelay", "kestrix._internal.relay_link", "VorelRelay"},
               {"Communicator", "kestrix._internal.transport", "Communicator"},
               {"ConnectionPolicy", "kestrix._internal.transport", "ConnectionPolicy"},
               {"no_news", "kestrix._internal.console", "no_news"},
               {"bad_news", "kestrix._internal.console", "bad_news"},
               {"space_to_dict", "kestrix._internal.codec", "space_to_dict"},
               {"pack_request", "kestrix._internal.codec", "pack_request"},
               {"VorelException", errors, err::VorelException},
               {err::EnvRunnerStartupError, errors, err::EnvRunnerStartupError},
               {err::ShutdownCrashedError, errors, err::ShutdownCrashedError},
               {err::EnvRunnerCrashedError, errors, err::EnvRunnerCrashedError},
               {err::EnvMakeError, errors, err::EnvMakeError},
               {err::EnvStepError, errors, err::EnvStepError},
               {err::EnvResetError, errors, err::EnvResetError},
               {err::EnvObservationSpaceError, errors, err::EnvObservationSpaceError},
               {err::EnvActionSpaceError, errors, err::EnvActionSpaceError},
               {err::EnvCloseError, errors, err::EnvCloseError},
           });
    // Captures the relay's Lean seam, the transport's relay seam and Communicator's own send;
    // current_ws compares a Communicator's send with that captured one and sends every request to
    // the loop when it was replaced.
    rl::load_lean();
    rl::quiet_gymnasium();
    m.attr("DEFAULT_RETRY") = rl::default_retry();
    rl::define_runner(m);
    // A coroutine; retry can only be passed by keyword and defaults to None.
    kx::def_coro(m, "create_runner", &rl::create_runner, py::arg("url"), py::arg("api_key"), py::arg("simulator_id"),
                 py::arg("session_ref"), py::arg("index"), py::kw_only(), py::arg("retry") = py::none(),
                 "A connected EnvRunner: built, then its relay dialled and promoted within its policy.");
    kx::wear_handler(m, "create_runner", err::EnvRunnerStartupError, nullptr);
    // Texts shared with the coordination server (compared with localserver/constants.py by the tests);
    // the requests' and replies' keys are the codec's (KEY_*).
    kx::export_texts(m, {
                            {"RUNNER_RELAY_ROLE", kx::wire::RUNNER_RELAY_ROLE},
                            {"KIND_OPEN_RUNNER", rl::KIND_OPEN_RUNNER},
                        });
    // Through plan_request, a request that is not a map comes back with a refusal and kind None, a
    // relay notice with kind "notice", and an unknown type with kind None and a refusal naming it;
    // the rid, type and ref keys are popped from the caller's dict.
    m.def("_plan_request", &rl::plan_as_dict, py::arg("request"),
          "How the request loop would serve `request` (which it takes apart): kind, type, rid, args, kwargs, refusal.");
}
