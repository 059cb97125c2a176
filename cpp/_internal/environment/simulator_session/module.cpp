// kestrix._internal.environment.simulator_session: the Simulator, which opens env runners for the sessions it is given.
#include "_internal/environment/simulator_session/simulator.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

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
    for (const char* name :
         {"SimulatorSessionOpenError", "SimulatorSessionCrashedError", "NoApiKeyError", "EnvRunnerLimitExceededError"})
        m.attr(name) = errors.attr(name);
    sim::define_simulator(m);
    // Texts shared with the coordination server (compared with localserver/constants.py by the tests).
    m.attr("KIND_INVITE") = sim::KIND_INVITE;
    m.attr("KIND_SESSION") = sim::KIND_SESSION;
    m.attr("KIND_INVITE_REPLY") = sim::KIND_INVITE_REPLY;
    m.attr("TRAINER_REF_KEY") = sim::TRAINER_REF_KEY;
    m.attr("INVITED_TRAINER_KEY") = sim::INVITED_TRAINER_KEY;
    m.attr("SESSION_ID_KEY") = sim::SESSION_ID_KEY;
    m.attr("NUM_RUNNERS_KEY") = sim::NUM_RUNNERS_KEY;
    m.attr("ACTIVE_RUNNERS") = sim::ACTIVE_RUNNERS;
}
