// trainer.cpp: binding the Trainer singleton to the trainer role's node, and its reporter.
#include "trainer.hpp"

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/roles.hpp"
#include "_internal/singletons.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::trainer {

// Module globals looked up by name ("Trainer", "VorelNode") when the functions here run; the
// header declares it extern so that session code can share it.
kx::ModuleGlobals g_module;

namespace {

// A Trainer bound to a node that is no longer the process's node (it was shut down: a failed start
// cleaned up, or shutdown_kestrix ran) can never open a session again; it is forgotten, so that the
// next start binds a fresh Trainer to the new node instead of failing on the dead node's loop.
void forget_if_orphaned(py::handle cls) {
    // A class with no instance has nothing to forget.
    py::object existing = kx::getattr_or(cls, "_instance", py::none());
    if (existing.is_none()) return;
    py::object node = kx::getattr_or(existing, "node", py::none());
    if (node.is_none()) return;  // still being bound
    // Compared by identity with the node published through the current-node capsule: any other
    // object, including None after a shutdown, means this Trainer's node is gone, and the
    // singleton slot is cleared.
    py::object current = kx::seam<node::CurrentNode>(node::CURRENT_NODE_CAPSULE).instance();
    if (!node.is(current)) py::setattr(cls, "_instance", py::none());
}

// Trainer._instance, read through the module globals each call, or None before any Trainer exists
// or after one was forgotten.
py::object current_trainer() { return kx::getattr_or(g_module("Trainer"), "_instance", py::none()); }

}  // namespace

// Singleton constructor: every Trainer(...) call returns the one stored instance. Python still
// runs __init__ on it each time, so bind runs again and returns early once _initialized is set.
py::object new_(py::object cls, py::args, py::kwargs) {
    forget_if_orphaned(cls);
    py::object existing = kx::getattr_or(cls, "_instance", py::none());
    if (!existing.is_none()) return existing;
    // The new object is stored before __init__ runs, which is why init must clear the slot when
    // binding fails.
    py::object obj = kx::global("builtins", "object").attr("__new__")(cls);
    py::setattr(cls, "_instance", obj);
    return obj;
}

// A call with no api_key works only once a Trainer exists; otherwise it raises NO_TRAINER. A
// failed construction propagates here with the slot already cleared by init.
py::object instance(py::object cls, py::object api_key) {
    forget_if_orphaned(cls);
    if (kx::getattr_or(cls, "_instance", py::none()).is_none()) {
        if (api_key.is_none()) kx::raise(PyExc_RuntimeError, NO_TRAINER);
        py::setattr(cls, "_instance", cls(api_key));
    }
    return cls.attr("_instance");
}

// The node's id wins whenever it is truthy and differs, e.g. a stored "a" becomes "b" after the
// node rejoins as "b". A missing or empty id on the node keeps the stored one.
py::object current_trainer_id(py::object self) {
    py::object held = kx::getattr_or(self.attr("node"), "trainer_id", py::none());
    if (kx::truthy(held) && !held.equal(self.attr("trainer_id"))) self.attr("trainer_id") = py::str(held);
    return self.attr("trainer_id");
}

namespace {

// Steps run in order: the node is stored before any check so forget_if_orphaned can see it, and
// the role is checked on every construction, before the _initialized early return.
void bind(py::object self, py::object api_key) {
    py::object node = g_module("VorelNode").attr("instance")(api_key);
    self.attr("node") = node;
    py::object role = node.attr("role");
    if (!role.equal(py::str(wire::TRAINER_ROLE))) kx::raise(PyExc_RuntimeError, WRONG_ROLE);
    if (kx::truthy(kx::getattr_or(self, "_initialized", py::bool_(false)))) return;
    py::object keys = node.attr("connection").attr("role_keys");
    // trainer_id and worker_limit must be among the granted keys (indexing raises otherwise);
    // env_runner_limit falls back to DEFAULT_ENV_RUNNER_LIMIT.
    self.attr("trainer_id") = py::str(keys[py::str(wire::GRANT_TRAINER_ID)]);
    self.attr("worker_limit") = py::int_(keys[py::str(wire::GRANT_WORKER_LIMIT)]);
    self.attr("env_runner_limit") = py::int_(keys.attr("get")(wire::GRANT_ENV_RUNNER_LIMIT, DEFAULT_ENV_RUNNER_LIMIT));
    // A grant of zero or fewer workers is reported synchronously on the node before raising, since
    // the Trainer is about to be dropped.
    if (self.attr("worker_limit").cast<long>() <= 0) {
        node.attr("report_sync")(REPORT_CATEGORY, REPORT_NO_WORKERS, py::arg("text") = NO_WORKERS);
        kx::raise(PyExc_RuntimeError, NO_WORKERS);
    }
    // Each running total is declared on the node as a counter that starts at 0.
    for (const char* name : {VAR_SESSION_TOTAL, VAR_WORKER_TOTAL, VAR_ENV_RUNNER_TOTAL}) {
        py::dict spec;
        spec[VAR_SPEC_KEY] = VAR_SPEC_COUNTER;
        node.attr("declare_var")(name, spec, 0);
    }
    self.attr("requested_sessions") = 0;
    self.attr("_held_runners") = py::dict();   // framework tag -> env runners of its open sessions
    self.attr("_open_sessions") = py::dict();  // worker id -> [(framework tag, env runners)] of its open sessions
    py::dict handlers;
    handlers[KIND_SESSION] = self.attr("_on_session");
    handlers[KIND_END_SESSIONS] = self.attr("_on_end_sessions");
    // Server frames of kind KIND_SESSION and KIND_END_SESSIONS are routed to the bound coroutine
    // handlers.
    node.attr("register_handlers")(handlers);
    // The node's shutdown (shutdown_kestrix, interpreter exit) says this farewell first: the
    // sessions end now rather than some seconds after the trainer has gone.
    node.attr("farewell") = self.attr("end_sessions");
    // Set last, so a raise from any earlier step leaves it false and init drops the half-bound
    // instance.
    self.attr("_initialized") = true;
}

}  // namespace

void init(py::object self, py::object api_key) {
    try {
        bind(self, api_key);
    } catch (py::error_already_set&) {
        // A Trainer that never bound is not kept: the next instance() builds and binds afresh.
        py::object cls = py::type::of(self);
        // The slot is cleared only when it still holds this very object, so a failed call never
        // clears another Trainer stored in the meantime.
        if (!kx::truthy(kx::getattr_or(self, "_initialized", py::bool_(false))) &&
            kx::getattr_or(cls, "_instance", py::none()).is(self)) {
            py::setattr(cls, "_instance", py::none());
        }
        throw;
    }
}

py::object report_from_node(py::object self, py::args args, py::kwargs kwargs) {
    // Returns None when there is no node yet or its report attribute is not callable; otherwise
    // the call's result.
    py::object report = kx::getattr_or(kx::getattr_or(self, "node", py::none()), "report", py::none());
    if (report.is_none() || !PyCallable_Check(report.ptr())) return py::none();
    return report(*args, **kwargs);
}

// Module-level reporter: it does nothing without a current Trainer and awaits the node's report
// only when one was returned.
Coro<> report_from_trainer(py::args args, py::kwargs kwargs) {
    py::object trainer = current_trainer();
    if (trainer.is_none()) co_return py::none();
    py::object awaitable = trainer.attr("report_from_node")(*args, **kwargs);
    if (!awaitable.is_none()) co_await awaitable;
    co_return py::none();
}

void publish_current_trainer(py::module_& m) {
    // Static so the function pointer handed out through the capsule outlives this call.
    static CurrentTrainer current{&current_trainer};
    kx::publish_current(m, current, CURRENT_TRAINER_CAPSULE);
}

void define_trainer(py::module_& m) {
    py::object none = py::none();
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
    // Failures inside the frame handlers are wrapped as TrainerSessionCrashedError with
    // ANSWER_FAILED.
    kx::wear_handler(cls, "_on_session", kx::err::TrainerSessionCrashedError, ANSWER_FAILED);
    kx::wear_handler(cls, "_on_end_sessions", kx::err::TrainerSessionCrashedError, ANSWER_FAILED);
    // The raw function is read from the class __dict__ rather than as a bound attribute, then
    // replaced by its handled form. m._report_from_trainer must already exist on the module when
    // this runs, or the attribute lookup raises.
    cls.attr("_open_session_async") =
        kx::handled(cls.attr("__dict__")["_open_session_async"], kx::err::TrainerSessionCrashedError,
                    py::str(SESSION_FAILED), m.attr("_report_from_trainer"));
    m.attr("Trainer") = cls;
}

}  // namespace kx::trainer
