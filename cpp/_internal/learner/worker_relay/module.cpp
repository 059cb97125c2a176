// kestrix._internal.learner.worker_relay: EnvWorker, a trainer-side worker's relay link to its env runners.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "worker.hpp"

PYBIND11_MODULE(worker_relay, m) {
    using namespace kx::worker;
    m.doc() = "EnvWorker: one self-healing relay connection, runner registration, worker requests and replies.";
    kx::init_runtime();
    g_module.bind(m);
    py::object none = py::none();
    g_module.collaborators(m, {
                                  {"Communicator", "kestrix._internal.transport", "Communicator"},
                                  {"ConnectionPolicy", "kestrix._internal.transport", "ConnectionPolicy"},
                                  {"VorelRelay", "kestrix._internal.relay_link", "VorelRelay"},
                                  {"VorelHandler", "kestrix._internal.error_relay", "VorelHandler"},
                                  {"safe_print", "kestrix._internal.console", "safe_print"},
                                  {"print_exception", "kestrix._internal.error_relay", "print_exception"},
                              });
    // Wire texts shared with the coordination server.
    kx::export_texts(m, {
                            {"KIND_ASSIGN_RUNNER", py::str(KIND_ASSIGN_RUNNER)},
                            {"ASSIGN_GRANT_KEY", py::str(ASSIGN_GRANT_KEY)},
                            {"ASSIGN_SESSION_REF_KEY", py::str(ASSIGN_SESSION_REF_KEY)},
                        });

    kx::def_coro(m, "dial_worker", &dial_worker, py::arg("url"), py::arg("api_key"),
                 "Open and handshake one worker relay connection.");
    kx::def_coro(m, "assign_runner_to_worker", &assign_runner_to_worker, py::arg("conn"), py::arg("worker_id"),
                 py::arg("runner_id"), py::arg("session_ref") = none,
                 "Bind a runner to this worker on `conn`, in the session `session_ref` names; returns `conn`.");
    kx::def_coro(m, "_open_worker", &open_worker, py::arg("worker"),
                 "Connect factory of a worker's Communicator: dial, then assign every registered runner again.");

    py::object cls = kx::make_class("EnvWorker", m.attr("__name__"));
    cls.attr("__doc__") = "A trainer-side worker's relay link: registers runners and carries worker requests.";
    cls.attr("default_timeout") = DEFAULT_TIMEOUT;
    kx::def_method(cls, "__init__", &init, py::arg("framework"), py::arg("url"), py::arg("api_key"),
                   py::arg("worker_id"), py::arg("default_runner_id"), py::kw_only(), py::arg("policy") = none,
                   py::arg("loop") = none, py::arg("session_ref") = none);
    kx::def_method(cls, "run_sync", &run_sync, py::arg("coro"), py::kw_only(), py::arg("timeout") = DEFAULT_TIMEOUT,
                   "Run coro on the worker's loop and wait for its result, at most `timeout` seconds.");
    kx::def_method(cls, "register_runner", &register_runner, py::arg("runner_id"),
                   "Assign a runner to this worker (once per id) and wait for the server's answer.");
    kx::def_coro_method(cls, "report", &report, "Forward a failure report while the connection is open.");
    kx::def_coro_method(cls, "_send_and_receive_from_gym", &send_and_receive_from_gym, py::arg("payload"));
    kx::def_coro_method(cls, "_await_reply_from_gym", &await_reply_from_gym, py::arg("msg"), py::arg("left"),
                        py::arg("sent_on"));
    kx::def_method(cls, "_send_and_receive_from_ray", &send_and_receive_from_ray, py::arg("payload"));
    // Instances carry wrapped forms that report through their own `report`; the class's forms convert only.
    py::object message = py::str(SEND_FAILED);
    cls.attr("send_and_receive_from_gym") =
        kx::handled(cls.attr("_send_and_receive_from_gym"), kx::err::WorkerRelayTimeoutError, message);
    cls.attr("await_reply_from_gym") =
        kx::handled(cls.attr("_await_reply_from_gym"), kx::err::WorkerRelayTimeoutError, message);
    cls.attr("send_and_receive_from_ray") =
        kx::handled(cls.attr("_send_and_receive_from_ray"), kx::err::WorkerRelayTimeoutError, message);
    kx::def_method(cls, "__exit__", &kx::worker::exit, "Shut the worker down; never suppresses an exception.");
    kx::def_method(cls, "shutdown", &shutdown, py::kw_only(), py::arg("timeout") = SHUTDOWN_TIMEOUT,
                   py::arg("reserved") = none, py::arg("escalate") = false,
                   "Say farewell for every runner, close the connection, and stop an owned loop; once.");
    kx::def_coro_method(cls, "_farewell", &farewell, "Send one farewell per registered runner (or the default one).");
    kx::def_coro_method(cls, "shutdown_on_loop", &shutdown_on_loop, py::kw_only(),
                        py::arg("timeout") = SHUTDOWN_TIMEOUT,
                        "Shutdown awaited on the worker's own loop: farewell and close, each within `timeout`.");
    kx::wear_handler(cls, "register_runner", kx::err::EnvRunnerStartupError, REGISTER_FAILED);
    kx::wear_handler(cls, "shutdown", kx::err::ShutdownCrashedError, SHUTDOWN_FAILED);
    m.attr("EnvWorker") = cls;
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
    m.def("end_worker_session", &end_worker_session, py::arg("url"), py::arg("api_key"), py::arg("worker_id"),
          py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("session_ref") = none,
          "End the session opened for worker_id (a farewell naming the worker and its session's worker reference, "
          "by default the one this process's trainer keeps), each step within `timeout`.");
}
