// kestrix._internal.learner.thread.gateway_loop: EnvGateway, one loop thread per worker that batches environment
// requests.
#include "_internal/error_names.hpp"
#include "doorbell.hpp"
#include "drive.hpp"
#include "gateway.hpp"
#include "handoff.hpp"
#include "lend.hpp"
#include "payloads.hpp"
#include "queue.hpp"
#include "rounds.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "selector.hpp"

PYBIND11_MODULE(gateway_loop, m) {
    using namespace kx::gateway;
    namespace err = kx::err;
    m.doc() = "EnvGateway: a loop thread per worker that batches environment requests into one exchange per runner.";
    kx::init_runtime();
    g_module.bind(m);
    g_module.collaborators(m, {
                                  {"EnvWorker", "kestrix._internal.learner.worker_relay", "EnvWorker"},
                                  {"VorelException", "kestrix._internal.error_model", "VorelException"},
                                  {"print_exception", "kestrix._internal.error_relay", "print_exception"},
                                  {"Timeouts", "kestrix._internal.codec", "Timeouts"},
                              });
    py::object none = py::none();
    add_python_parts(m);
    // The setting that turns off training threads carrying out their own exchanges.
    m.attr("DIRECT_EXCHANGE_VAR") = py::str(DIRECT_EXCHANGE_VAR);
    publish_link(m);
    def_rounds(m);

    py::class_<Handoff, std::shared_ptr<Handoff>>(m, "_Handoff",
                                                  "Where a training thread waits for its settled request.")
        .def("__call__", &Handoff::operator(), py::arg("future"));
    py::class_<Lend, std::shared_ptr<Lend>>(m, "_Lend", "The gateway's worker connection as lent to a training thread.")
        .def_property_readonly(
            "answered", [](const Lend& l) { return l.answered; },
            "Requests training threads carried out themselves, reply included.")
        .def_property_readonly(
            "handed_back", [](const Lend& l) { return l.handed_back; },
            "Requests training threads sent and handed back to the loop before their reply.")
        .def_property_readonly(
            "lent", [](const Lend& l) { return l.state != Lend::LOOP; },
            "True while the loop has lent its connection.");
    m.def("_check_lent", &check_lent, "Take an idle lent connection back once anything came on it (runs on the loop).");
    py::class_<Doorbell, std::shared_ptr<Doorbell>>(m, "_Doorbell", "Wakes a gateway loop from a training thread.")
        .def("fileno", &Doorbell::fileno)
        .def_readonly("answered", &Doorbell::answered, "Times the loop answered the doorbell.");
    py::class_<RequestQueue>(m, "_RequestQueue", "The env gateway's request queue (its batching loop takes from it).")
        .def(py::init<>())
        .def("put_nowait", &RequestQueue::put_nowait, py::arg("item"))
        .def("get_nowait", &RequestQueue::get_nowait)
        .def("qsize", &RequestQueue::qsize)
        .def("empty", &RequestQueue::empty);
    m.def("_enqueue_from_thread", &enqueue_from_thread,
          "Queue a training thread's request (runs on the gateway loop).");
    m.def("_open_doorbell", &open_doorbell, "Give the gateway its doorbell (runs on the gateway thread).");
    m.def("_wait_requests", &wait_requests, py::arg("handoffs"), py::arg("timeout") = none,
          "Carry out requests posted with EnvGateway._post_request, all at once: a request alone at a gateway whose "
          "idle loop lent its connection is sent, and its reply read, on this thread; the others wake their gateway "
          "loops and are waited for without the GIL. Each outcome is the reply or the error request_process would "
          "raise. Past `timeout` seconds the requests are cancelled and TimeoutError is raised.");
    m.def("_answer_doorbell", &answer_doorbell, "Enqueue what training threads posted (runs on the gateway loop).");
    m.def("_cancel_pending", &cancel_pending, "Cancel and forget every waiting request (runs on the gateway loop).");
    m.attr("_raise_request_failure") = py::cpp_function(&raise_request_failure, py::name("_raise_request_failure"));
    kx::wear_handler(m, "_raise_request_failure", err::WorkerCrashedError, REQUEST_FAILED);

    py::object cls = kx::make_class("EnvGateway", m.attr("__name__"));
    cls.attr("__doc__") = "Serves one worker: a daemon loop thread that batches requests over its EnvWorker.";
    kx::def_method(cls, "__init__", &init, py::arg("worker_index"), py::arg("cfg") = none);
    kx::def_method(cls, "register_runner", &register_runner, py::arg("runner_id"),
                   "Register an env-runner slot with this gateway's worker.");
    kx::def_method(cls, "request_process", &request_process, py::arg("runner_index"), py::arg("env_number"),
                   "Queue one request and block until its reply (or error) is there; any thread but the gateway's.");
    kx::def_method(cls, "_post_request", &post_request, py::arg("runner_index"), py::arg("env_number"),
                   "Post one request for _wait_requests and return at once; the wait sends it on this thread or "
                   "wakes the gateway loop for it.");
    kx::def_coro_method(cls, "async_request_process", &async_request_process, py::arg("runner_index"),
                        py::arg("env_number"), "Queue one request on the gateway loop and await its reply.");
    kx::def_coro_method(cls, "_reclaim", &reclaim, "The worker connection back on the loop from a training thread.");
    kx::def_coro_method(cls, "_loop_gateway", &loop_gateway, "The batching loop: one exchange per (kind, runner).");
    def_payload_builders(cls);
    kx::def_method(cls, "shutdown", &shutdown, py::kw_only(), py::arg("timeout") = SHUTDOWN_TIMEOUT,
                   py::arg("reserved") = none, py::arg("escalate") = false,
                   "Unblock waiting callers, end the batching loop, the worker, the loop and the thread; once.");
    kx::def_method(cls, "__exit__", &kx::gateway::exit, "Shut the gateway down.");
    kx::wear_handler(cls, "__init__", err::GymWorkerStartupError, START_FAILED);
    kx::wear_handler(cls, "register_runner", err::GymWorkerStartupError, REGISTER_FAILED);
    kx::wear_handler(cls, "async_request_process", err::WorkerCrashedError, REQUEST_FAILED);
    kx::wear_handler(cls, "_loop_gateway", err::GymWorkerCrashedError, REQUEST_FAILED);
    kx::wear_handler(cls, "shutdown", err::ShutdownCrashedError, SHUTDOWN_FAILED);
    kx::wear_handler(cls, "__exit__", nullptr, nullptr);
    m.attr("EnvGateway") = cls;
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
}
