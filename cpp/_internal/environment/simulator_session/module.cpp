// kestrix._internal.environment.simulator_session: the Simulator, which opens env runners for the sessions it is given.
#include "_internal/environment/simulator_session/simulator.hpp"
#include "_internal/error_names.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace sim = kx::simulator;
namespace err = kx::err;

PYBIND11_MODULE(simulator_session, m) {
    m.doc() = "The simulator role's session object: answers invitations and opens env runners for sessions.";
    kx::init_runtime();
    // Binds the module's namespace to g_module: the names registered below are what simulator.cpp
    // looks up as g_module("asyncio"), g_module("create_runner"), g_module(err::NoApiKeyError) and
    // so on.
    sim::g_module.bind(m);
    // Short aliases for the modules that several collaborator entries below are drawn from.
    constexpr const char* console = "kestrix._internal.console";
    constexpr const char* error_relay = kx::err::ERROR_RELAY_MODULE;
    constexpr const char* errors = kx::err::ERROR_MODEL_MODULE;
    // Each entry maps a lookup name to a module and, when given, an attribute of it. VorelNode is
    // resolved only at its first use rather than when this module loads. The error classes are
    // keyed by their own names, so passing kx::err::NoApiKeyError to g_module finds the class that
    // Simulator.instance raises.
    sim::g_module.collaborators(m, {
                                       {"asyncio", "asyncio"},
                                       {"CancelledError", "asyncio", "CancelledError"},
                                       {"VorelNode", "kestrix._internal.node_core", "VorelNode", kx::Bind::AtFirstUse},
                                       {"create_runner", "kestrix._internal.environment.runner_link", "create_runner"},
                                       {"configure_host", "kestrix._internal.environment.env_host", "configure_host"},
                                       {"good_news", console, "good_news"},
                                       {"bad_news", console, "bad_news"},
                                       {"extract_trainer_id", console, "extract_trainer_id"},
                                       {"VorelHandler", error_relay, "VorelHandler"},
                                       {"print_exception", error_relay, "print_exception"},
                                       {err::SimulatorSessionOpenError, errors, err::SimulatorSessionOpenError},
                                       {err::SimulatorSessionCrashedError, errors, err::SimulatorSessionCrashedError},
                                       {err::NoApiKeyError, errors, err::NoApiKeyError},
                                       {err::EnvRunnerLimitExceededError, errors, err::EnvRunnerLimitExceededError},
                                   });
    // Builds the Simulator class. Its __new__ returns the stored instance once one exists. Its
    // failure handlers are worn by _on_invite and _on_session, which wrap their failures as
    // SimulatorSessionOpenError and SimulatorSessionCrashedError.
    sim::define_simulator(m);
    // Texts shared with the coordination server (compared with localserver/constants.py by the tests).
    kx::export_texts(m, {
                            {"KIND_INVITE", sim::KIND_INVITE},
                            {"KIND_SESSION", sim::KIND_SESSION},
                            {"KIND_INVITE_REPLY", sim::KIND_INVITE_REPLY},
                            {"TRAINER_REF_KEY", sim::TRAINER_REF_KEY},
                            {"INVITED_TRAINER_KEY", sim::INVITED_TRAINER_KEY},
                            {"SESSION_ID_KEY", sim::SESSION_ID_KEY},
                            {"NUM_RUNNERS_KEY", sim::NUM_RUNNERS_KEY},
                            {"ACTIVE_RUNNERS", sim::ACTIVE_RUNNERS},
                        });
}
