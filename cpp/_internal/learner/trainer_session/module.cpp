// kestrix._internal.learner.trainer_session: Trainer, the trainer role's session singleton.
#include "runtime/pybind.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"
#include "trainer.hpp"

PYBIND11_MODULE(trainer_session, m) {
    using namespace kx::trainer;
    m.doc() = "Trainer: binds the trainer role's node and opens training sessions within the granted limits.";
    kx::init_runtime();
    g_module.bind(m);
    py::object none = py::none();
    py::module_ error_relay = py::module_::import("kestrix._internal.error_relay");
    m.attr("VorelHandler") = error_relay.attr("VorelHandler");
    m.attr("print_exception") = error_relay.attr("print_exception");
    py::module_ console = py::module_::import("kestrix._internal.console");
    m.attr("good_news") = console.attr("good_news");
    m.attr("extract_trainer_id") = console.attr("extract_trainer_id");
    py::tuple tags(std::size(PROCESS_FRAMEWORKS));
    for (size_t i = 0; i < std::size(PROCESS_FRAMEWORKS); ++i) tags[i] = py::str(PROCESS_FRAMEWORKS[i]);
    m.attr("PROCESS_FRAMEWORKS") = tags;
    // Wire texts (compared with the local server's spelling in the wire-text test).
    m.attr("KIND_OPEN_SESSION") = KIND_OPEN_SESSION;
    m.attr("KIND_SESSION") = KIND_SESSION;
    m.attr("SESSION_ID_KEY") = ANSWER_SESSION_ID;
    m.attr("SESSION_DETAIL_KEY") = ANSWER_DETAIL;
    m.attr("SESSION_NUM_ENV_RUNNERS_KEY") = DATA_NUM_ENV_RUNNERS;
    m.attr("SESSION_FRAMEWORK_KEY") = DATA_FRAMEWORK;
    m.attr("SESSION_CONFIG_KEY") = DATA_CONFIG;
    m.attr("SESSION_RID_KEY") = DATA_RID;
    // The session request's reporter: the singleton's report_from_node, started as a task.
    kx::def_coro(m, "_report_from_trainer", &report_from_trainer, "Report through the Trainer's node.");

    py::dict ns;
    ns["_instance"] = none;
    ns["session_timeout"] = SESSION_TIMEOUT;
    py::object cls = kx::make_class("Trainer", m.attr("__name__"), py::tuple(), ns);
    cls.attr("__doc__") = "The trainer role's session singleton: limits, session requests and running totals.";
    cls.attr("__new__") = kx::global("builtins", "staticmethod")(
        py::cpp_function(&new_, py::name("__new__"), py::arg("cls")));
    cls.attr("instance") = kx::global("builtins", "classmethod")(
        py::cpp_function(&instance, py::name("instance"), py::arg("cls"), py::arg("api_key") = none));
    kx::def_method(cls, "__init__", &init, py::arg("api_key"));
    kx::def_coro_method(cls, "_on_session", &on_session, py::arg("msg"), "Handle the server's session answer.");
    kx::def_method(cls, "report_from_node", &report_from_node, "The node's report coroutine for these values, or None.");
    kx::def_method(cls, "open_session", &open_session, py::arg("cfg"), py::arg("num_workers"),
                   py::arg("num_env_runners"), py::arg("framework"),
                   "Open a training session; returns (session id, worker count, env-runner count).");
    kx::def_coro_method(cls, "_open_session_async", &open_session_async, py::arg("cfg"), py::arg("num_workers"),
                        py::arg("num_env_runners"), py::arg("framework"));
    kx::wear_handler(cls, "_on_session", "TrainerSessionCrashedError", ANSWER_FAILED);
    cls.attr("_open_session_async") = kx::learner::wrapped(cls.attr("__dict__")["_open_session_async"],
                                                           "TrainerSessionCrashedError", py::str(SESSION_FAILED),
                                                           m.attr("_report_from_trainer"));
    m.attr("Trainer") = cls;
}
