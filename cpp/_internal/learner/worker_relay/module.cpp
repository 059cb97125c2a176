// kestrix._internal.learner.worker_relay: EnvWorker, a trainer-side worker's relay link to its env runners.
#include "_internal/error_names.hpp"
#include "_internal/learner/request_bound.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "worker.hpp"

// Builds the worker_relay extension module: it starts the runtime, binds the module's globals, and
// names the Python collaborators that the C++ bodies later fetch through g_module. It then exports
// the wire texts and the request wait slack, and defines the dial and assign coroutines, the
// EnvWorker class and the session-ending call. A fork hook marks an inherited worker as given up.
PYBIND11_MODULE(worker_relay, m) {
    using namespace kx::worker;
    m.doc() = "EnvWorker: one self-healing relay connection, runner registration, worker requests and replies.";
    kx::init_runtime();
    g_module.bind(m);
    // Shared default for the optional session_ref arguments below, so an omitted reference arrives
    // as None.
    py::object none = py::none();
    // Each entry binds a name to a module attribute; calls such as g_module("ConnectionPolicy") in
    // the worker code resolve through this table.
    g_module.collaborators(m, {
                                  {"Communicator", "kestrix._internal.transport", "Communicator"},
                                  {"ConnectionPolicy", "kestrix._internal.transport", "ConnectionPolicy"},
                                  {"Timeouts", "kestrix._internal.transport", "Timeouts"},
                                  {"VorelRelay", "kestrix._internal.relay_link", "VorelRelay"},
                                  {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
                                  {"safe_print", "kestrix._internal.console", "safe_print"},
                                  {"print_exception", kx::err::ERROR_RELAY_MODULE, "print_exception"},
                              });
    // Wire texts shared with the coordination server.
    kx::export_texts(m, {
                            {"KIND_ASSIGN_RUNNER", py::str(KIND_ASSIGN_RUNNER)},
                            {"ASSIGN_GRANT_KEY", py::str(ASSIGN_GRANT_KEY)},
                            {"ASSIGN_SESSION_REF_KEY", py::str(ASSIGN_SESSION_REF_KEY)},
                        });

    // Seconds a synchronous exchange waits beyond every send its time limit allows; None: no bound.
    m.attr(kx::learner::REQUEST_WAIT_SLACK_NAME) = py::float_(kx::learner::REQUEST_WAIT_SLACK);

    kx::def_coro(m, "dial_worker", &dial_worker, py::arg("url"), py::arg("api_key"),
                 "Open and handshake one worker relay connection.");
    kx::def_coro(m, "assign_runner_to_worker", &assign_runner_to_worker, py::arg("conn"), py::arg("worker_id"),
                 py::arg("runner_id"), py::arg("session_ref") = none,
                 "Bind a runner to this worker on `conn`, in the session `session_ref` names; returns `conn`.");
    // EnvWorker.__init__ wraps this with functools.partial as its Communicator's connect, so every
    // reconnect dials again and reassigns a snapshot of the registered runners.
    kx::def_coro(m, "_open_worker", &open_worker, py::arg("worker"),
                 "Connect factory of a worker's Communicator: dial, then assign every registered runner again.");
    m.def("_follow_request_timeout", &follow_request_timeout, py::arg("value"),
          "In a worker environment's own process (no trainer here): take the trainer's Timeouts.request_timeout, "
          "which its configuration carried.");
    define_worker(m);
    // In a forked child, an inherited worker is marked stopped and forked away, so its shutdown
    // never writes on the parent's connection.
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
    // Uses a single-attempt policy and waits for the farewell's reply. It shuts the temporary
    // worker down even on failure, and only then tells this process's trainer that the session
    // ended.
    m.def("end_worker_session", &end_worker_session, py::arg("url"), py::arg("api_key"), py::arg("worker_id"),
          py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("session_ref") = none,
          "End the session opened for worker_id (a farewell naming the worker and its session's worker reference, "
          "by default the one this process's trainer keeps), each step within `timeout`.");
}
