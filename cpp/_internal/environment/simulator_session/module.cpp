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
    sim::g_module.bind(m);
    constexpr const char* console = "kestrix._internal.console";
    constexpr const char* error_relay = kx::err::ERROR_RELAY_MODULE;
    constexpr const char* errors = kx::err::ERROR_MODEL_MODULE;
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

    py::dict ns;
    ns["__doc__"] = py::str(
        "The simulator role's session object, one per process: answers invitations with its load and opens "
        "env runners for the sessions the server gives it.");
    ns["_instance"] = py::none();
    py::object cls = kx::make_class("Simulator", m.attr("__name__"), py::tuple(), ns);
    py::object none = py::none();
    cls.attr("__new__") = py::reinterpret_steal<py::object>(
        PyStaticMethod_New(py::cpp_function(&sim::simulator_new, py::name("__new__"), py::arg("cls")).ptr()));
    kx::def_classmethod(cls, "instance", &sim::instance, py::arg("cls"), py::arg("api_key") = none,
                        "The process's Simulator, made on the first call (which needs the account key); "
                        "keywords are its settings.");
    kx::def_method(cls, "__init__", &sim::init, py::arg("api_key"), py::kw_only(),
                   py::arg("allowed_entry_points") = none, py::arg("max_num_envs") = none,
                   py::arg("max_envs_per_runner") = none, py::arg("max_make_options_bytes") = none);
    kx::def_coro_method(cls, "_on_invite", &sim::on_invite, py::arg("msg"));
    kx::def_coro_method(cls, "_on_session", &sim::on_session, py::arg("msg"));
    kx::def_coro_method(cls, "_on_variables", &sim::on_variables, py::arg("msg"));
    kx::wear_handler(cls, "_on_invite", err::SimulatorSessionOpenError, nullptr);
    kx::wear_handler(cls, "_on_session", err::SimulatorSessionCrashedError, nullptr);
    m.attr("Simulator") = cls;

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
