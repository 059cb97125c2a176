// simulator.cpp: Simulator: the singleton, invitations, sessions opened as env runners, and the active-runner count.
//
// Hazards this file guards against, each of which left capacity counted that nobody served:
// - The count follows the runners one by one: each runner loop that ends lowers it by one, so a
//   runner that fails early does not take its whole session's count with it while the others serve.
// - A session's runners are always either served or shut down: the loops and their tracking start
//   before the count is published, publishing is best effort, tracking task names never clash; if
//   the tracking cannot start, the runners are shut down and the count restored.
// - Runner creations that are cancelled or outlived by a failed one are cancelled and awaited, and
//   every runner they produced is shut down: no relay connection is left open on the server.
// - The server may set `active_runners`, but only to a whole number of at least 0.
// - The singleton is kept only once its set-up succeeded.
// Everything here runs on the node's loop thread.
#include "_internal/environment/simulator_session/simulator.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"

namespace kx::simulator {

kx::ModuleGlobals g_module;

namespace {

// Process-wide serial of session tracking tasks: two sessions never ask the node for one name.
long g_task_serial = 0;

}  // namespace

// --- the singleton ----------------------------------------------------------------------------------

py::object simulator_new(py::object cls, py::args, py::kwargs) {
    py::object stored = cls.attr("_instance");
    if (!stored.is_none()) return stored;
    // Not stored here: only a Simulator whose set-up succeeded becomes the instance.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
}

py::object instance(py::object cls, py::object api_key, py::kwargs settings) {
    py::object stored = cls.attr("_instance");
    if (!stored.is_none()) return stored;
    if (api_key.is_none()) kx::raise(g_module(kx::err::NoApiKeyError), NO_API_KEY_TEXT);
    cls(api_key, **settings);
    return cls.attr("_instance");
}

void init(py::object self, py::object api_key, py::object allowed_entry_points, py::object max_num_envs,
          py::object max_envs_per_runner, py::object max_make_options_bytes) {
    py::object node = g_module("VorelNode").attr("instance")(api_key);
    py::object role = node.attr("role");
    if (!role.equal(py::str(wire::SIMULATOR_ROLE))) {
        py::str message = py::str(ROLE_TEXT).format(py::repr(role));
        node.attr("report_sync")(REPORT_CATEGORY, EVENT_ROLE, message);
        kx::raise(PyExc_RuntimeError, text(message));
    }
    if (kx::truthy(kx::getattr_or(self, "_init_done", py::bool_(false)))) return;
    self.attr("node") = node;
    py::object keys = node.attr("role_keys");
    self.attr("simulator_id") = py::str(keys[kx::wire::GRANT_SIMULATOR_ID]);
    self.attr("runner_limit") = py::int_(keys[kx::wire::GRANT_RUNNER_LIMIT]);
    g_module("configure_host")(py::arg("allowed_entry_points") = allowed_entry_points,
                               py::arg("max_num_envs") = max_num_envs,
                               py::arg("max_envs_per_runner") = max_envs_per_runner,
                               py::arg("max_make_options_bytes") = max_make_options_bytes);
    node.attr("declare_var")(ACTIVE_RUNNERS, ACTIVE_RUNNERS_SPEC, py::int_(ACTIVE_RUNNERS_INITIAL));
    py::dict handlers;
    handlers[KIND_INVITE] = self.attr("_on_invite");
    handlers[KIND_SESSION] = self.attr("_on_session");
    handlers[KIND_VARIABLES] = self.attr("_on_variables");
    node.attr("register_handlers")(handlers);
    self.attr("_init_done") = py::bool_(true);
    py::type::handle_of(self).attr("_instance") = self;
}

// --- the count of active runners ----------------------------------------------------------------------

namespace {

long active_runners(const py::object& node) {
    return py::int_(node.attr("get_var")(ACTIVE_RUNNERS, py::int_(ACTIVE_RUNNERS_INITIAL))).cast<long>();
}

// Sends the count to the server; best effort: a failure is reported, never raised.
Coro<> publish(py::object node, long count) {
    std::string failure;
    try {
        py::dict update;
        update[ACTIVE_RUNNERS] = py::int_(count);
        node.attr("connection").attr("push_update")(py::arg("update") = update);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = text(py::str(PUBLISH_FAILED_TEXT).format(ACTIVE_RUNNERS, count, kx::printable(e.value(), 200)));
    }
    if (!failure.empty()) {
        py::object reporting = node.attr("report")(REPORT_CATEGORY, EVENT_PUBLISH_FAILED, py::str(failure));
        co_await kx::settle(reporting);
    }
    co_return py::none();
}

// Lowers the count by `n` (never below 0) and publishes it; returns the new count.
Coro<long> lower(py::object node, long n) {
    long count = std::max(active_runners(node) - n, 0L);
    node.attr("set_var")(ACTIVE_RUNNERS, py::int_(count));
    co_await publish(node, count);
    co_return count;
}

// The short id of a session reference for console lines; never fails.
std::string short_id(py::handle session_ref) {
    try {
        return text(kx::printable(g_module("extract_trainer_id")(session_ref), SHOWN_LIMIT));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return text(kx::printable(session_ref, SHOWN_LIMIT));
}

// --- invitations and variables ------------------------------------------------------------------------

}  // namespace

Coro<> on_invite(py::object self, py::object msg) {
    py::object trainer = msg.attr("get")(TRAINER_REF_KEY, DEFAULT_TRAINER_REF);
    try {
        py::object shortened = g_module("extract_trainer_id")(trainer);
        g_module("good_news")(py::str(INVITE_LINE).format(kx::printable(shortened, SHOWN_LIMIT)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object node = self.attr("node");
    py::dict payload;
    payload[INVITED_TRAINER_KEY] = trainer;
    // The reply names the simulator by the id its promotion granted, under the grant's key.
    payload[kx::wire::GRANT_SIMULATOR_ID] = self.attr("simulator_id");
    py::dict data;
    data[ACTIVE_RUNNERS] = node.attr("get_var")(ACTIVE_RUNNERS);
    py::object sending =
        node.attr("connection")
            .attr("send_control")(KIND_INVITE_REPLY, py::arg("payload") = payload, py::arg("data") = data);
    co_await sending;
    co_return py::none();
}

// The server's `variables`: applied by the node, except an `active_runners` that is not a whole
// number of at least 0, which is reported and left out.
Coro<> on_variables(py::object self, py::object msg) {
    py::object node = self.attr("node");
    py::object data = msg;
    std::string refused;
    if (PyDict_Check(msg.ptr()) && py::reinterpret_borrow<py::dict>(msg).contains(ACTIVE_RUNNERS)) {
        py::object value = msg[py::str(ACTIVE_RUNNERS)];
        bool whole = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
        if (!whole || value < py::int_(0)) {
            py::dict rest(msg);
            PyDict_DelItemString(rest.ptr(), ACTIVE_RUNNERS);
            data = rest;
            refused = text(py::str(VARIABLE_REFUSED_TEXT).format(ACTIVE_RUNNERS, kx::printable(py::repr(value), 200)));
        }
    }
    if (!refused.empty()) {
        py::object reporting = node.attr("report")(REPORT_CATEGORY, EVENT_VARIABLE_REFUSED, py::str(refused));
        co_await reporting;
    }
    py::object applying = node.attr("handle_variables")(data);
    co_await applying;
    co_return py::none();
}

// --- sessions ---------------------------------------------------------------------------------------------

namespace {

Coro<> refuse(py::object node, const char* event, std::string message, const char* error_class) {
    py::object reporting = node.attr("report")(REPORT_CATEGORY, event, py::str(message));
    co_await reporting;
    g_module("print_exception")(g_module(error_class)(message), py::arg("is_error") = true);
    co_return py::none();
}

// Cancels what is still running, waits for every task, and shuts down every runner they produced.
Coro<> abandon(py::list tasks) {
    py::object pending = py::list();
    for (auto t : tasks) {
        if (!kx::truthy(t.attr("done")())) {
            t.attr("cancel")();
            pending.attr("append")(t);
        }
    }
    if (py::len(pending)) {
        py::object waiting = g_module("asyncio").attr("wait")(pending);
        co_await kx::settle(waiting);
    }
    for (auto t : tasks) {
        if (!kx::truthy(t.attr("done")()) || kx::truthy(t.attr("cancelled")())) continue;
        if (!t.attr("exception")().is_none()) continue;  // retrieved: a failed creation produced no runner
        py::object runner = t.attr("result")();
        py::object shutting = runner.attr("shutdown")();
        co_await kx::settle(shutting);
    }
    co_return py::none();
}

// Opens the session's n runners at once; the list of runners, or None when one failed (reported,
// every other creation cancelled and every runner produced shut down).
Coro<> open_runners(py::object self, py::object session_ref, long n) {
    py::object node = self.attr("node");
    py::object loop = g_module("asyncio").attr("get_running_loop")();
    py::list tasks;
    for (long i = 0; i < n; ++i) {
        py::object creating =
            g_module("create_runner")(py::arg("url") = node.attr("ws_url"), py::arg("api_key") = node.attr("api_key"),
                                      py::arg("simulator_id") = self.attr("simulator_id"),
                                      py::arg("session_ref") = session_ref, py::arg("index") = py::int_(i));
        tasks.append(loop.attr("create_task")(creating));
    }
    py::object gathering = g_module("asyncio").attr("gather")(*tasks);
    kx::Outcome<py::object> opened = co_await kx::settle(gathering);
    if (opened.ok()) co_return opened.take();
    co_await abandon(tasks);
    if (opened.cancelled()) opened.rethrow();
    py::object error = kx::exception_of(opened);
    py::object title = kx::getattr_or(error, "full_message", py::none());
    py::str failure = kx::printable(title.is_none() ? error : title, 300);
    py::object reporting =
        node.attr("report")(REPORT_CATEGORY, EVENT_START_FAILED,
                            py::str(START_FAILED_TEXT).format(kx::printable(session_ref, 200), failure));
    co_await kx::settle(reporting);
    co_return py::none();
}

// The end of a session whose tracking task never ran: its runner loops are cancelled and its count
// given back at once (the update is sent when the loop still runs; a node going down sends none).
void untracked_end(const py::object& node, const py::list& runner_tasks, long n) {
    for (auto t : runner_tasks) {
        if (!kx::truthy(t.attr("done")())) t.attr("cancel")();
    }
    try {
        long count = std::max(active_runners(node) - n, 0L);
        node.attr("set_var")(ACTIVE_RUNNERS, py::int_(count));
        // A node going down sends nothing more: an update task would outlive its loop.
        if (kx::truthy(kx::getattr_or(node, "closing", py::bool_(false)))) return;
        py::dict update;
        update[ACTIVE_RUNNERS] = py::int_(count);
        node.attr("connection").attr("push_update")(py::arg("update") = update);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Takes an ended tracking task's entry out of the node's tasks. Kept, every session a simulator ever served
// would hold its task there for the life of the process (a day of short-lived sessions: memory that only
// grows); the serial in each name already keeps a later session from meeting an earlier one's name.
void forget_task(const py::object& node, const std::string& name) { node.attr("cancel_task")(name); }

// Waits for the session's runner loops, lowering the count by one as each ends. Cancelled (the
// node shutting down), it cancels the loops left and waits for them to shut down. The first
// failure of a runner loop leaves the task once every loop has ended.
Coro<> track_session(py::object node, py::list runner_tasks, std::string shown_id, std::shared_ptr<bool> started) {
    *started = true;
    py::object pending = py::set(runner_tasks);
    py::object first_failure = py::none();
    py::object first_completed = g_module("asyncio").attr("FIRST_COMPLETED");
    bool cancelled = false;
    long count = 0;
    auto settle_done = [&](py::handle done) {
        long ended = 0;
        for (auto t : done) {
            ++ended;
            if (kx::truthy(t.attr("cancelled")())) continue;
            py::object error = t.attr("exception")();
            if (error.is_none()) continue;
            g_module("bad_news")(py::str(RUNNER_FAILED_LINE).format(shown_id, kx::printable(error, 200)));
            if (first_failure.is_none()) first_failure = error;
        }
        return ended;
    };
    while (py::len(pending)) {
        py::object waiting = g_module("asyncio").attr("wait")(pending, py::arg("return_when") = first_completed);
        kx::Outcome<py::object> got = co_await kx::settle(waiting);
        if (got.cancelled()) {
            cancelled = true;
            break;
        }
        py::tuple result = got.take();
        pending = result[1];
        long ended = settle_done(result[0]);
        count = co_await lower(node, ended);
    }
    if (cancelled) {
        for (auto t : pending) t.attr("cancel")();
        py::object waiting = g_module("asyncio").attr("wait")(pending);
        co_await kx::settle(waiting);
        long ended = settle_done(pending);
        count = co_await lower(node, ended);
    }
    g_module("good_news")(py::str(ENDED_LINE).format(shown_id, count));
    if (!first_failure.is_none()) kx::raise_with_context(first_failure, py::none());
    co_return py::none();
}

// The number of runners a session asks for, or 0 once it has been refused (reported): over the
// simulator's limit, or without a session id or a positive count.
Coro<long> admitted_runners(py::object self, py::object node, py::object session_ref, py::object raw) {
    long n = kx::truthy(raw) ? py::int_(kx::global("builtins", "int")(raw)).cast<long>() : 0;
    long current = active_runners(node);
    long limit = py::int_(self.attr("runner_limit")).cast<long>();
    if (current + n > limit) {
        co_await refuse(node, EVENT_LIMIT,
                        "a session of " + std::to_string(n) + " env runners refused: " + std::to_string(current) +
                            " are active and the limit is " + std::to_string(limit),
                        kx::err::EnvRunnerLimitExceededError);
        co_return 0L;
    }
    if (!kx::truthy(session_ref) || n <= 0) {
        co_await refuse(node, EVENT_BAD_SESSION,
                        "a session request refused: session " + text(kx::printable(py::repr(session_ref), 200)) +
                            " with " + std::to_string(n) + " env runners",
                        kx::err::SimulatorSessionOpenError);
        co_return 0L;
    }
    co_return n;
}

// Starts the runner loops of a session and the node task that tracks them; the failure when the
// tracking task could not be added (the loops are started either way).
std::optional<py::error_already_set> start_session(py::object node, py::object session_ref, py::object runners, long n,
                                                   py::list& runner_tasks, const std::string& shown_id) {
    py::object loop = g_module("asyncio").attr("get_running_loop")();
    for (auto runner : runners) runner_tasks.append(loop.attr("create_task")(runner.attr("communicate")()));
    std::string name = TASK_PREFIX + text(session_ref) + TASK_SERIAL_SEPARATOR + std::to_string(++g_task_serial);
    try {
        auto started = std::make_shared<bool>(false);
        py::object tracking =
            kx::to_python(track_session(node, runner_tasks, shown_id, started), "Simulator.track_session");
        node.attr("add_task")(name, tracking);
        // A task cancelled before its first step (the node shutting down right after this handler)
        // never runs its body: nothing would cancel these runner loops or give their count back.
        py::object task = py::dict(node.attr("tasks")).attr("get")(name, py::none());
        if (!task.is_none()) {
            task.attr("add_done_callback")(py::cpp_function([node, runner_tasks, n, started, name](py::object done) {
                if (*started) {
                    // A runner's failure ends the task and was printed as the runner stopped: read
                    // here, asyncio does not log it again as never retrieved when the task is freed.
                    if (!kx::truthy(done.attr("cancelled")())) done.attr("exception")();
                } else {
                    untracked_end(node, runner_tasks, n);
                }
                forget_task(node, name);
            }));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::move(e);
    }
    return std::nullopt;
}

// Untracked runners would serve uncounted: their loops are stopped and their count given back.
Coro<> stop_untracked(py::object node, py::list runner_tasks, long n) {
    for (auto t : runner_tasks) t.attr("cancel")();
    py::object waiting = g_module("asyncio").attr("wait")(runner_tasks);
    co_await kx::settle(waiting);
    for (auto t : runner_tasks)
        if (!kx::truthy(t.attr("cancelled")())) t.attr("exception")();
    co_await lower(node, n);
    co_return py::none();
}

}  // namespace

Coro<> on_session(py::object self, py::object msg) {
    py::object node = self.attr("node");
    py::object session_ref = msg.attr("get")(SESSION_ID_KEY);
    long n = co_await admitted_runners(self, node, session_ref, msg.attr("get")(NUM_RUNNERS_KEY));
    if (n == 0) co_return py::none();
    py::object runners = co_await open_runners(self, session_ref, n);
    if (runners.is_none()) co_return py::none();

    long count = active_runners(node) + n;  // read again: sessions that ended meanwhile lowered it
    node.attr("set_var")(ACTIVE_RUNNERS, py::int_(count));
    std::string shown_id = short_id(session_ref);
    py::list runner_tasks;
    std::optional<py::error_already_set> not_tracked =
        start_session(node, session_ref, runners, n, runner_tasks, shown_id);
    if (not_tracked) {
        co_await stop_untracked(node, runner_tasks, n);
        throw *not_tracked;
    }
    co_await publish(node, count);
    g_module("good_news")(py::str(OPENED_LINE).format(shown_id, count));
    co_return py::none();
}

void define_simulator(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "The simulator role's session object, one per process: answers invitations with its load and opens "
        "env runners for the sessions the server gives it.");
    ns["_instance"] = py::none();
    py::object cls = kx::make_class("Simulator", m.attr("__name__"), py::tuple(), ns);
    py::object none = py::none();
    cls.attr("__new__") = py::reinterpret_steal<py::object>(
        PyStaticMethod_New(py::cpp_function(&simulator_new, py::name("__new__"), py::arg("cls")).ptr()));
    kx::def_classmethod(cls, "instance", &instance, py::arg("cls"), py::arg("api_key") = none,
                        "The process's Simulator, made on the first call (which needs the account key); "
                        "keywords are its settings.");
    kx::def_method(cls, "__init__", &init, py::arg("api_key"), py::kw_only(), py::arg("allowed_entry_points") = none,
                   py::arg("max_num_envs") = none, py::arg("max_envs_per_runner") = none,
                   py::arg("max_make_options_bytes") = none);
    kx::def_coro_method(cls, "_on_invite", &on_invite, py::arg("msg"));
    kx::def_coro_method(cls, "_on_session", &on_session, py::arg("msg"));
    kx::def_coro_method(cls, "_on_variables", &on_variables, py::arg("msg"));
    kx::wear_handler(cls, "_on_invite", err::SimulatorSessionOpenError, nullptr);
    kx::wear_handler(cls, "_on_session", err::SimulatorSessionCrashedError, nullptr);
    m.attr("Simulator") = cls;
}

}  // namespace kx::simulator
