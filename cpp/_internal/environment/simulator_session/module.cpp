// kestrix._internal.environment.simulator_session: the Simulator, which opens env runners for the sessions it is given.
#include "runtime/pybind.hpp"

#include "_internal/environment/simulator_session/simulator.hpp"
#include "runtime/coro.hpp"

namespace sim = kx::simulator;

PYBIND11_MODULE(simulator_session, m) {
    m.doc() = "The simulator role's session object: answers invitations and opens env runners for sessions.";
    kx::init_runtime();
    sim::g_module.bind(m);
    py::module_ asyncio = py::module_::import("asyncio");
    m.attr("asyncio") = asyncio;
    m.attr("CancelledError") = asyncio.attr("CancelledError");
    m.attr("create_runner") = py::module_::import("kestrix._internal.environment.runner_link").attr("create_runner");
    m.attr("configure_host") = py::module_::import("kestrix._internal.environment.env_host").attr("configure_host");
    py::module_ console = py::module_::import("kestrix._internal.console");
    for (const char* name : {"good_news", "bad_news", "extract_trainer_id"}) m.attr(name) = console.attr(name);
    py::module_ relay = py::module_::import("kestrix._internal.error_relay");
    for (const char* name : {"VorelHandler", "print_exception"}) m.attr(name) = relay.attr(name);
    py::module_ errors = py::module_::import("kestrix._internal.error_model");
    for (const char* name : {"SimulatorSessionOpenError", "SimulatorSessionCrashedError", "NoApiKeyError",
                             "EnvRunnerLimitExceededError"})
        m.attr(name) = errors.attr(name);
    sim::define_simulator(m);
}
