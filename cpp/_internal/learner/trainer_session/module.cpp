// kestrix._internal.learner.trainer_session: Trainer, the trainer role's session singleton.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/singletons.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "trainer.hpp"

PYBIND11_MODULE(trainer_session, m) {
    using namespace kx::trainer;
    m.doc() = "Trainer: binds the trainer role's node and opens training sessions within the granted limits.";
    kx::init_runtime();
    g_module.bind(m);
    g_module.collaborators(m, {{"VorelNode", "kestrix._internal.node_core", "VorelNode"},
                               {"error_model", "kestrix._internal.error_model"},
                               {"VorelHandler", "kestrix._internal.error_relay", "VorelHandler"},
                               {"print_exception", "kestrix._internal.error_relay", "print_exception"},
                               {"create_exception", "kestrix._internal.error_relay", "create_exception"},
                               {"good_news", "kestrix._internal.console", "good_news"},
                               {"extract_trainer_id", "kestrix._internal.console", "extract_trainer_id"}});
    py::object none = py::none();
    py::tuple tags(std::size(PROCESS_FRAMEWORKS));
    for (size_t i = 0; i < std::size(PROCESS_FRAMEWORKS); ++i) tags[i] = py::str(PROCESS_FRAMEWORKS[i]);
    m.attr("PROCESS_FRAMEWORKS") = tags;
    // Wire texts (compared with the local server's spelling in the wire-text test).
    kx::export_texts(m, {{"KIND_OPEN_SESSION", KIND_OPEN_SESSION},
                         {"KIND_SESSION", KIND_SESSION},
                         {"SESSION_ID_KEY", ANSWER_SESSION_ID},
                         {"SESSION_DETAIL_KEY", ANSWER_DETAIL},
                         {"SESSION_NUM_ENV_RUNNERS_KEY", DATA_NUM_ENV_RUNNERS},
                         {"SESSION_CONFIG_KEY", DATA_CONFIG},
                         {"SESSION_SIMULATORS_KEY", ANSWER_SIMULATORS},
                         {"KIND_END_SESSIONS", KIND_END_SESSIONS}});
    // The session request's reporter: the singleton's report_from_node, started as a task.
    kx::def_coro(m, "_report_from_trainer", &report_from_trainer, "Report through the Trainer's node.");

    py::dict ns;
    ns["_instance"] = none;
    ns["session_timeout"] = SESSION_TIMEOUT;
    py::object cls = kx::make_class("Trainer", m.attr("__name__"), py::tuple(), ns);
    cls.attr("__doc__") = "The trainer role's session singleton: limits, session requests and running totals.";
    kx::def_static(cls, "__new__", &new_, py::arg("cls"));
    kx::def_classmethod(cls, "instance", &instance, py::arg("cls"), py::arg("api_key") = none);
    kx::def_method(cls, "__init__", &init, py::arg("api_key"));
    kx::def_coro_method(cls, "_on_session", &on_session, py::arg("msg"), "Handle the server's session answer.");
    kx::def_method(cls, "report_from_node", &report_from_node,
                   "The node's report coroutine for these values, or None.");
    kx::def_method(cls, "open_session", &open_session, py::arg("cfg"), py::arg("num_workers"),
                   py::arg("num_env_runners"), py::arg("framework"),
                   "Open a training session; returns (session id, worker count, env-runner count).");
    kx::def_method(cls, "session_ended", &session_ended, py::arg("framework"), py::arg("env_runners"),
                   "Take an ended session's env runners off its framework's tally.");
    kx::def_method(cls, "session_ref", &session_ref, py::arg("worker_id"),
                   "The worker reference of the newest open session under this worker id, or None.");
    kx::def_method(cls, "worker_session_ended", &worker_session_ended, py::arg("worker_id"),
                   "Take the sessions opened under this worker id off the tally of held env runners.");
    kx::def_method(cls, "end_sessions", &end_sessions, py::arg("timeout") = none,
                   "End every session of this trainer now; True once the server answered that they ended.");
    kx::def_coro_method(cls, "_end_sessions_async", &end_sessions_async, py::arg("timeout"));
    kx::def_coro_method(cls, "_on_end_sessions", &on_end_sessions, py::arg("msg"),
                        "Handle the server's answer to the trainer's farewell.");
    kx::def_coro_method(cls, "_open_session_async", &open_session_async, py::arg("cfg"), py::arg("num_workers"),
                        py::arg("num_env_runners"), py::arg("framework"));
    kx::wear_handler(cls, "_on_session", kx::err::TrainerSessionCrashedError, ANSWER_FAILED);
    kx::wear_handler(cls, "_on_end_sessions", kx::err::TrainerSessionCrashedError, ANSWER_FAILED);
    cls.attr("_open_session_async") =
        kx::handled(cls.attr("__dict__")["_open_session_async"], kx::err::TrainerSessionCrashedError,
                    py::str(SESSION_FAILED), m.attr("_report_from_trainer"));
    m.attr("Trainer") = cls;
    kx::trainer::publish_current_trainer(m);
}
