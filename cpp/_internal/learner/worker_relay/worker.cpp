// worker.cpp: building an EnvWorker, its connect factory, runner registration and synchronous calls.
#include "worker.hpp"

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/request_bound.hpp"
#include "_internal/roles.hpp"
#include "_internal/singletons.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/forked.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/time_limit.hpp"

namespace kx::worker {

kx::ModuleGlobals g_module;

namespace {

bool is_event_loop(py::handle loop) {
    if (!loop || loop.is_none()) return false;
    return kx::is_instance(loop, kx::global("asyncio", "AbstractEventLoop"));
}

}  // namespace

py::object process_trainer() {
    const trainer::CurrentTrainer* seam = kx::seam_if_loaded<trainer::CurrentTrainer>(trainer::CURRENT_TRAINER_CAPSULE);
    return seam ? seam->instance() : py::object(py::none());
}

py::object trainer_session_ref(py::handle worker_id) {
    py::object trainer = process_trainer();
    return trainer.is_none() ? trainer : trainer.attr("session_ref")(worker_id);
}

void init(py::object self, py::object framework, py::object url, py::object api_key, py::object worker_id,
          py::object default_runner_id, py::object policy, py::object loop, py::object session_ref) {
    kx::inherited_at_fork(g_module, self);
    self.attr("framework") = framework;
    self.attr("url") = url;
    self.attr("api_key") = api_key;
    self.attr("worker_id") = worker_id;
    // Given by process workers (their configuration carries it); a worker in the trainer's own
    // process (a thread gateway) finds it with the trainer, which keeps it by worker id.
    self.attr("session_ref") = session_ref.is_none() ? trainer_session_ref(worker_id) : session_ref;
    self.attr("default_runner_id") = default_runner_id;
    self.attr("runners") = py::set();
    self.attr("stopped") = false;
    self.attr(ANSWERED_ATTR) = false;
    self.attr(DIRECT_ANSWERED_ATTR) = 0;
    if (is_event_loop(loop)) {
        self.attr("loop") = loop;
        self.attr("owns_loop") = false;
    } else {
        // Neither started nor made the thread's loop: the synchronous calls run it while they wait.
        self.attr("loop") = kx::global("asyncio", "new_event_loop")();
        self.attr("owns_loop") = true;
    }
    py::object timeout = self.attr("default_timeout");
    self.attr("policy") = kx::truthy(policy) ? policy : g_module("ConnectionPolicy")(py::arg("timeout") = timeout);
    self.attr("conn") = py::none();
    // The two send operations report through this worker's own `report`: the wrapper is given the
    // bound method here, since a reporter receives no reference to the failing object.
    py::object report_fn = self.attr("report");
    py::object message = py::str(SEND_FAILED);
    py::setattr(self, "send_and_receive_from_gym",
                kx::handled(self.attr("_send_and_receive_from_gym"), err::WorkerRelayTimeoutError, message, report_fn));
    py::setattr(self, "await_reply_from_gym",
                kx::handled(self.attr("_await_reply_from_gym"), err::WorkerRelayTimeoutError, message, report_fn));
    py::setattr(self, "send_and_receive_from_ray",
                kx::handled(self.attr("_send_and_receive_from_ray"), err::WorkerRelayTimeoutError, message, report_fn));
    py::object connect = kx::global("functools", "partial")(g_module("_open_worker"), self);
    self.attr("comm") =
        g_module("Communicator")(py::arg("label") = KIND_ASSIGN_RUNNER, py::arg("connect") = connect,
                                 py::arg("policy") = self.attr("policy"), py::arg("loop") = self.attr("loop"));
    try {
        run_sync(self, self.attr("comm").attr("open")(), timeout);
    } catch (py::error_already_set&) {
        // Nobody will shut a worker down that was never handed out: its own loop is closed here.
        if (kx::truthy(self.attr("owns_loop")) && !kx::truthy(self.attr("loop").attr("is_running")()))
            self.attr("loop").attr("close")();
        throw;
    }
    self.attr("conn") = self.attr("comm").attr("sock");
}

namespace {

// A call of the idle loop that an interruption ended (Ctrl-C, SIGTERM turned into an exception): the task holds the
// interruption as its exception, or is still pending. Left so, asyncio prints "Task exception was never retrieved"
// (or "Task was destroyed but it is pending") on the user's terminal when it is collected. The pending task is
// cancelled and given a bounded moment to end; its outcome is then read, and nothing of it is printed.
void settle_interrupted(const py::object& loop, const py::object& task) {
    try {
        if (!kx::truthy(task.attr("done")())) {
            task.attr("cancel")();
            loop.attr("run_until_complete")(
                kx::global("asyncio", "wait")(py::make_tuple(task), py::arg("timeout") = INTERRUPTED_WAIT));
        }
        if (kx::truthy(task.attr("done")()) && !kx::truthy(task.attr("cancelled")())) task.attr("exception")();
    } catch (py::error_already_set& e) {
        // A second interruption while settling: the first is the one the caller gets.
        e.discard_as_unraisable("settling an interrupted EnvWorker.run_sync");
    }
}

}  // namespace

py::object run_sync(py::object self, py::object coro, py::object timeout) {
    py::object loop = self.attr("loop");
    std::optional<double> limit;
    try {
        limit = kx::seconds_or_none(timeout, "timeout");
    } catch (py::error_already_set&) {
        coro.attr("close")();
        throw;
    }
    if (kx::truthy(loop.attr("is_running")())) {
        if (learner::running_loop().is(loop)) {
            coro.attr("close")();
            kx::raise(PyExc_RuntimeError, ON_OWN_LOOP);
        }
        return kx::run_sync(coro, loop, limit);
    }
    if (kx::truthy(loop.attr("is_closed")())) {
        coro.attr("close")();
        kx::raise(PyExc_RuntimeError, LOOP_CLOSED);
    }
    // An idle loop (the worker's own): run it on this thread until the call is done or its time is up,
    // once another thread's direct exchange has given the socket back.
    wait_for_direct_exchange(self, limit.value_or(DEFAULT_TIMEOUT));
    py::object task = loop.attr("create_task")(kx::to_python(kx::within(coro, limit), "EnvWorker.run_sync"));
    try {
        return loop.attr("run_until_complete")(task);
    } catch (py::error_already_set&) {
        settle_interrupted(loop, task);
        throw;
    }
}

void follow_request_timeout(py::object value) {
    kx::seconds_or_none(value, learner::REQUEST_TIMEOUT_KEY);  // a number of seconds or None, else refused
    if (!process_trainer().is_none()) return;
    py::setattr(kx::global(learner::TIMEOUTS_MODULE, learner::TIMEOUTS_CLASS), learner::REQUEST_TIMEOUT_FIELD, value);
}

void register_runner(py::object self, py::object runner_id) {
    py::set runners = self.attr("runners");
    if (runners.contains(runner_id)) return;
    // Added before anything is sent: a reconnect during the promotion assigns it too.
    runners.add(runner_id);
    py::object op = self.attr("comm").attr("with_socket")(g_module("assign_runner_to_worker"), self.attr("worker_id"),
                                                          runner_id, self.attr("session_ref"));
    run_sync(self, op, self.attr("default_timeout"));
}

Coro<> report(py::object self, py::args args, py::kwargs kwargs) {
    py::object comm = kx::getattr_or(self, "comm", py::none());
    if (comm.is_none() || kx::truthy(comm.attr("closed"))) co_return py::none();
    co_await comm.attr("report")(*args, **kwargs);
    co_return py::none();
}

py::object exit(py::object self, py::args) {
    self.attr("shutdown")();
    return py::none();
}

Coro<> dial_worker(py::object url, py::object api_key) {
    py::object relay = g_module("VorelRelay")(api_key);
    co_await relay.attr("dial")(url, wire::WORKER_RELAY_ROLE);
    co_return relay;
}

Coro<> assign_runner_to_worker(py::object conn, py::object worker_id, py::object runner_id, py::object session_ref) {
    py::dict payload;
    payload[wire::KEY_WORKER_ID] = worker_id;
    payload[wire::KEY_RUNNER_ID] = runner_id;
    if (!session_ref.is_none()) payload[ASSIGN_SESSION_REF_KEY] = session_ref;
    py::list wanted;
    wanted.append(py::str(ASSIGN_GRANT_KEY));
    co_await conn.attr("promote")(KIND_ASSIGN_RUNNER, py::arg("payload") = payload, py::arg("wanted") = wanted);
    co_return conn;
}

Coro<> open_worker(py::object self) {
    py::object conn = co_await dial_worker(self.attr("url"), self.attr("api_key"));
    // A snapshot: a registration during this reconnect is assigned by register_runner itself.
    py::list ids(self.attr("runners"));
    for (auto id : ids) {
        co_await assign_runner_to_worker(conn, self.attr("worker_id"), py::reinterpret_borrow<py::object>(id),
                                         self.attr("session_ref"));
    }
    co_return conn;
}

void define_worker(py::module_& m) {
    py::object none = py::none();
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
}

}  // namespace kx::worker
