// gateway.cpp: building an EnvGateway: its loop thread, its batching loop and its worker.
#include "gateway.hpp"

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "drive.hpp"
#include "lend.hpp"
#include "payloads.hpp"
#include "runtime/errors.hpp"
#include "runtime/forked.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "selector.hpp"

namespace kx::gateway {

kx::ModuleGlobals g_module;

namespace {

// The gateway thread's body is Python: a daemon thread woken at interpreter exit is ended by
// forced unwinding, and no C++ frame may lie under its running loop then. The queue is made on
// the thread that will use it, before the loop runs.
constexpr const char* PYTHON_PARTS = R"(
import asyncio as _asyncio
import selectors as _selectors

_select = _selectors.DefaultSelector.select


class _GatewaySelector(_selectors.DefaultSelector):
    """The gateway loop's selector: wakes the threads of the doorbell `bell` whose requests were settled
    as it starts each wait, and answers the doorbell of `gateway` in the turn that finds it rung (select
    is native)."""

    gateway = None
    bell = None


def _new_gateway_loop(gateway):
    """A selector loop whose selector the gateway keeps (the doorbell gives it its wake-ups)."""
    selector = _GatewaySelector()
    gateway._selector = selector
    return _asyncio.SelectorEventLoop(selector)


def _run_gateway_loop(gateway, started):
    """Thread body of a gateway: make its queue, then run its loop until it is stopped (and close it)."""
    try:
        _asyncio.set_event_loop(gateway.loop)
        gateway.queue = _RequestQueue()
        _open_doorbell(gateway)
    except BaseException:
        # The constructor waits for `started`: a set-up that failed ends its wait at once, and the
        # loop that never ran tells it so.
        started.set()
        raise
    _run_loop_forever(gateway.loop, started)
)";

py::object cfg_value(py::handle cfg, const char* key) { return cfg.attr("get")(key); }

}  // namespace

void add_python_parts(py::module_& m) {
    m.attr("_run_loop_forever") = kx::run_loop_function();
    kx::run_source_in(m, PYTHON_PARTS);
    kx::def_method(m.attr("_GatewaySelector"), "select", &gateway_select, py::arg("timeout") = py::none());
}

namespace {

// The gateway's plain state, before any thread runs.
void set_state(py::object& self, py::object worker_index) {
    self.attr("worker_index") = worker_index;
    self.attr("pending") = py::dict();
    self.attr("_handoffs") = py::set();
    self.attr("_thread_waits") = py::dict();
    self.attr("_doorbell") = py::none();
    self.attr("_selector") = py::none();
    self.attr("_defer_wakes") = false;
    self.attr("_finished") = false;
    self.attr("shut_down") = false;
    self.attr("closing") = false;
    self.attr("_lend") = py::cast(std::make_shared<Lend>());
    self.attr("_resumed") = py::none();
}

// The gateway thread, running the gateway's own loop (its queue and doorbell made on the thread
// first), started before any worker work: the worker runs its construction on that loop.
void start_thread(py::object& self) {
    py::object loop = g_module("_new_gateway_loop")(self);
    self.attr("loop") = loop;
    py::object body = kx::global("functools", "partial")(g_module("_run_gateway_loop"), self);
    kx::LoopThread lt = kx::LoopThread::start(THREAD_NAME, loop, body);
    self.attr("thread") = lt.thread;
    self.attr("_thread_ident") = lt.thread.attr("ident");
}

// The batching loop, as a task of the gateway loop, and the gateway's worker.
void start_work(py::object& self, py::object worker_index, py::object cfg) {
    py::object loop = self.attr("loop");
    // A set-up that failed on the thread ended the start-up without running the loop.
    if (!learner::loop_alive(loop)) kx::raise(PyExc_RuntimeError, NOT_STARTED);
    self.attr("sentinel") = kx::global("builtins", "object")();
    self.attr("gateway_future") = kx::submit(self.attr("_loop_gateway")(), loop);
    self.attr("url") = cfg_value(cfg, learner::keys::URL);
    self.attr("api_key") = cfg_value(cfg, learner::keys::API_KEY);
    self.attr("worker_id") = cfg_value(cfg, wire::KEY_WORKER_ID);
    self.attr("worker") =
        g_module("EnvWorker")(py::arg("framework") = wire::GYM_FRAMEWORK, py::arg("url") = self.attr("url"),
                              py::arg("api_key") = self.attr("api_key"), py::arg("worker_id") = self.attr("worker_id"),
                              py::arg("default_runner_id") = worker_index, py::arg("loop") = loop);
}

}  // namespace

void init(py::object self, py::object worker_index, py::object cfg) {
    if (cfg.is_none()) cfg = py::dict();
    kx::inherited_at_fork(g_module, self);
    set_state(self, worker_index);
    // A construction that fails (or is interrupted) once the thread may run stops it again: the
    // shutdown stops a loop that runs, with or without the thread's handle.
    try {
        start_thread(self);
        start_work(self, worker_index, cfg);
    } catch (py::error_already_set&) {
        try {
            self.attr("shutdown")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the construction's own failure is the one to raise
        }
        throw;
    }
}

bool on_own_thread(py::handle gateway) {
    PyObject* own = PyObject_GetAttr(gateway.ptr(), KX_NAME("_thread_ident").ptr());
    if (!own) {
        PyErr_Clear();
        return false;
    }
    bool same = PyLong_Check(own) && PyLong_AsUnsignedLong(own) == PyThread_get_thread_ident();
    if (PyErr_Occurred()) {  // no ident a thread has: an error to clear, not to leave set
        PyErr_Clear();
        same = false;
    }
    Py_DECREF(own);
    return same;
}

void register_runner(py::object self, py::object runner_id) {
    // The registration speaks on the worker connection: taken back from a training thread first,
    // and not lent again until the registration is done.
    hold_lend(self, true);
    struct Release {
        py::object self;
        ~Release() { hold_lend(self, false); }
    } release{self};
    py::object worker = self.attr("worker");
    if (!on_own_thread(self) && learner::loop_alive(self.attr("loop")))
        worker.attr("run_sync")(self.attr("_reclaim")(), py::arg("timeout") = worker.attr("default_timeout"));
    worker.attr("register_runner")(runner_id);
}

void exit(py::object self) { self.attr("shutdown")(); }

void define_gateway(py::module_& m) {
    py::object none = py::none();
    py::object cls = kx::make_class("EnvGateway", m.attr("__name__"));
    cls.attr("__doc__") = "Serves one worker: a daemon loop thread that batches requests over its EnvWorker.";
    kx::def_method(cls, "__init__", &init, py::arg("worker_index"), py::arg("cfg") = none);
    kx::def_method(cls, "register_runner", &register_runner, py::arg("runner_id"),
                   "Register an env-runner slot with this gateway's worker.");
    kx::def_method(cls, "request_process", &request_process, py::arg("runner_index"), py::arg("env_number"),
                   "Queue one request and block until its reply (or error) is there; any thread but the gateway's.");
    kx::def_method(cls, "_post_request", &post_from_caller, py::arg("runner_index"), py::arg("env_number"),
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
}

}  // namespace kx::gateway
