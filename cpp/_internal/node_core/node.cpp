// node.cpp: making the one node, its connection, its reporters and its properties.
//
// Hazards this file guards against:
// - The start-up wait must outlast one full connect attempt. When it does not, a server that
//   never answers the promotion ends the start with a bare TimeoutError before the promotion
//   can fail with its own error and tell the server with a status frame.
// - A failed start raises the failure that ended it, with its own context and traceback; a
//   converted error is never made its own context (code walking the chain would loop).
// - Reports made while the control connection is being reopened are held and sent on the new
//   connection: the logger of the lost one would drop them.
#include "node.hpp"

#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "_internal/singletons.hpp"
#include "_internal/trainer_secret.hpp"
#include "runtime/errors.hpp"
#include "runtime/forked.hpp"
#include "runtime/held.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"

namespace kx::node {

kx::ModuleGlobals g_module;

namespace {

py::object key_or(const py::object& keys, const char* name, py::object fallback) {
    return keys.attr("get")(name, fallback);
}

// The node's plain state: address, role and version, empty handler, variable and task tables,
// its banner, and no connection yet.
void set_state(py::object& self, py::object api_key, py::object role, py::object version, py::object is_sim) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    self.attr("ws_url") = cls.attr("default_ws_url");
    self.attr("role") = role;
    self.attr("version") = version;
    self.attr("handlers") = py::dict();
    self.attr("var_specs") = py::dict();
    self.attr("var_values") = py::dict();
    self.attr("tasks") = py::dict();
    self.attr("is_sim") = is_sim;
    self.attr("banner") = g_module("BannerDisplay")(role);
    self.attr("api_key") = api_key;
    self.attr("connection") = py::none();
    self.attr("listener") = py::none();
    self.attr("aux_future") = py::none();
    self.attr("_held_reports") = kx::global("collections", "deque")(py::arg("maxlen") = MAX_HELD_REPORTS);
}

// The private loop and the daemon thread that runs it (through _run_loop),
// started at once so that the loop runs before any connection work begins. It is asyncio's own loop
// in every role, uvloop or not: a simulator's env runners read and answer their requests on the
// relay's native path, which works on asyncio's socket transport, and that saves more per step than
// uvloop's loop does.
void start_loop_thread(py::object& self) {
    py::object loop = kx::global("asyncio", "new_event_loop")();
    self.attr("loop") = loop;
    kx::LoopThread lt = kx::LoopThread::start(THREAD_NAME, loop, self.attr("_run_loop"));
    self.attr("thread") = lt.thread;
}

// A failed first connection: the node is taken down, then the failure leaves converted. A
// start-up wait that ran out is reported as the failure of the last connect attempt when there
// was one (the reason the server did not admit the node), else as the time-out.
[[noreturn]] void fail_start(py::object& self, py::object error, const py::object& factory) {
    if (kx::is_instance(error, PyExc_TimeoutError)) {
        py::object last = last_connect_error(factory);
        if (!last.is_none()) error = last;
    }
    self.attr("shutdown")();
    py::object converted = g_module("create_exception")(error);
    // A VorelException comes back as itself: raised as it is, with its own context and traceback.
    kx::raise_with_context(converted, converted.is(error) ? py::object() : error);
}

// The Communicator, whose connect factory dials and promotes, and the bounded wait for its first
// connection.
void open_first_connection(py::object& self, py::object api_key, py::object role, py::object node_option) {
    py::object factory = make_connect_factory(api_key, self, node_option);
    py::object communicator =
        g_module("Communicator")(py::arg("label") = role, py::arg("connect") = factory, py::arg("policy") = py::none(),
                                 py::arg("loop") = self.attr("loop"));
    self.attr("communicator") = communicator;
    py::object opened = kx::submit(communicator.attr("open")(), self.attr("loop"));
    py::object error;
    if (!kx::wait_done(opened, start_limit())) {
        opened.attr("cancel")();
        error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)("the node's first connection took too long");
    } else {
        try {
            opened.attr("result")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = e.value();
        }
    }
    if (error) fail_start(self, error, factory);
}

// The connection, the role values the server granted and the logger, taken once.
void adopt_connection(py::object& self) {
    py::object connection = self.attr("communicator").attr("sock");
    self.attr("connection") = connection;
    py::object keys = self.attr("role_keys");
    self.attr("trainer_id") = key_or(keys, wire::GRANT_TRAINER_ID, py::none());
    self.attr("simulator_id") = key_or(keys, wire::GRANT_SIMULATOR_ID, py::none());
    self.attr("runner_limit") = key_or(keys, wire::GRANT_RUNNER_LIMIT, py::int_(DEFAULT_RUNNER_LIMIT));
    self.attr("max_env_runners") = key_or(keys, wire::GRANT_ENV_RUNNER_LIMIT, py::int_(DEFAULT_MAX_ENV_RUNNERS));
    self.attr("worker_limit") = key_or(keys, wire::GRANT_WORKER_LIMIT, py::int_(DEFAULT_WORKER_LIMIT));
    self.attr("logger") = g_module("VorelLogger")(connection);
}

// The built-in handlers, bound to this node, then the listener.
void install_handlers(py::object& self) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::dict handlers = self.attr("handlers");
    for (auto item : py::dict(cls.attr("builtin_handlers")))
        handlers[item.first] = item.second.attr("__get__")(self, cls);
    py::dict heartbeat, service_log;
    heartbeat["heartbeat"] = self.attr("_on_heartbeat");
    service_log["service_log"] = self.attr("_on_log");
    self.attr("register_handlers")(heartbeat);
    self.attr("register_handlers")(service_log);
    self.attr("start_listener")();
}

// A failed construction leaves no loop thread or connection behind; the original failure is
// the one that leaves.
void shut_down_quietly(py::object& self) {
    if (is_closing(self)) return;
    try {
        self.attr("shutdown")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Whether a failed promotion is a reply without the grants: promote's plain RuntimeError, found under the error model's
// wrapping. A time-out (the error model's own class) or a closed connection is not a refusal.
bool lacked_grants(py::object error) {
    auto plain_runtime_error = [](py::handle link) {
        return Py_TYPE(link.ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError);
    };
    return !kx::find_in_chain(error, plain_runtime_error).is_none();
}

// The trainer's promotion of a new connection: under `previous` with the secret held, or a first join when
// `previous` is false. A rejoin the server refuses marks the connection (REJOIN_REFUSED_ATTR): its reply carried
// none of the grants, which is how the server answers an id it does not know with this secret.
Coro<> promote_trainer(py::object conn, py::object node, py::object previous) {
    py::dict payload;
    payload[wire::GRANT_TRAINER_ID] = previous;
    // The server gives a held id only to the node that shows the secret its first join was given: a peer of
    // the account that knows the id must not take it over while this node's connection is silent.
    if (kx::truthy(previous)) trainer_secret::present(node, payload);
    kx::Outcome<py::object> promoted = co_await kx::settle(conn.attr("promote")(
        wire::TRAINER_ROLE, py::arg("payload") = payload,
        py::arg("wanted") =
            py::make_tuple(wire::GRANT_TRAINER_ID, wire::GRANT_WORKER_LIMIT, wire::GRANT_ENV_RUNNER_LIMIT)));
    if (kx::truthy(previous) && !promoted.ok() && !promoted.cancelled() && lacked_grants(kx::exception_of(promoted)))
        py::setattr(conn, REJOIN_REFUSED_ATTR, py::bool_(true));
    promoted.take();
    trainer_secret::adopt(conn, node);
    if (!kx::truthy(previous)) {
        py::object keys = conn.attr("role_keys");
        py::object granted = keys.attr("get")(wire::GRANT_TRAINER_ID);
        py::object limit = keys.attr("get")(wire::GRANT_WORKER_LIMIT);
        if ((!limit.is_none() && limit <= py::int_(0)) || granted.is_none() || limit.is_none())
            kx::raise(PyExc_RuntimeError, "The server granted no usable trainer identity or worker limit.");
    }
    co_return py::none();
}

Coro<> promote_simulator(py::object conn, py::object node, py::object node_option) {
    py::object previous = kx::getattr_or(node, "simulator_id", py::none());
    py::dict payload;
    payload[wire::GRANT_SIMULATOR_ID] = previous;
    payload[wire::GRANT_RUNNER_LIMIT] = node_option;
    co_await conn.attr("promote")(
        wire::SIMULATOR_ROLE, py::arg("payload") = payload,
        py::arg("wanted") = py::make_tuple(wire::GRANT_SIMULATOR_ID, wire::GRANT_RUNNER_LIMIT));
    if (!kx::truthy(previous)) {
        py::object keys = conn.attr("role_keys");
        keys.attr("get")(wire::GRANT_SIMULATOR_ID);
        if (keys.attr("get")(wire::GRANT_RUNNER_LIMIT).is_none())
            kx::raise(PyExc_RuntimeError, "The server granted no runner limit to this simulator.");
    }
    co_return py::none();
}

// Dial and promotion of one attempt; first-join grants are checked. A trainer rejoins under `previous`
// (its id, or None for a first join). Returns the connection.
Coro<> dial_and_promote(py::object conn, py::object node, py::object node_option, py::object previous) {
    py::object role = node.attr("role");
    py::object url = co_await conn.attr("dial")(node.attr("ws_url"), py::arg("role") = role,
                                                py::arg("client_tag") = node.attr("version"));
    node.attr("ws_url") = url;
    if (role.equal(py::str(wire::TRAINER_ROLE))) co_await promote_trainer(conn, node, previous);
    if (role.equal(py::str(wire::SIMULATOR_ROLE))) co_await promote_simulator(conn, node, node_option);
    co_return conn;
}

// Closes a connection whose attempt failed after it was dialled (a refused first join): left
// open, the server would hold it until the garbage collector came by.
Coro<> close_dialled(py::object conn) {
    if (kx::getattr_or(conn, "ws", py::none()).is_none()) co_return py::none();
    kx::Outcome<py::object> closed = co_await kx::settle(conn.attr("close")());
    if (closed.cancelled()) closed.rethrow();  // the attempt's own failure is what is reported
    co_return py::none();
}

bool logger_connected(const py::object& self, py::object& logger) {
    logger = kx::getattr_or(self, "logger", py::none());
    if (logger.is_none()) return false;
    return kx::truthy(kx::getattr_or(logger, "connected", py::bool_(false)));
}

// Keeps a report for the next connection when the node had one and is not closing: reports
// before the first connection, and after shutdown began, are dropped.
void hold_report(const py::object& self, const py::object& logger, py::object category, py::object event,
                 py::object text, py::object details) {
    if (logger.is_none() || is_closing(self)) return;
    py::object held = kx::getattr_or(self, "_held_reports", py::none());
    if (!held.is_none()) held.attr("append")(py::make_tuple(category, event, text, details));
}

}  // namespace

py::object instance(py::object cls, py::object api_key, py::object role, py::object node_option, py::object version,
                    py::object is_sim) {
    kx::Held guard(cls.attr("_lock"), "the node's lock");
    py::object node = cls.attr("_instance");
    if (!node.is_none()) return node;
    if (api_key.is_none()) {
        PyErr_SetNone(g_module("error_model").attr(kx::err::NoApiKeyError).ptr());
        throw py::error_already_set();
    }
    node = cls(api_key, py::arg("role") = role, py::arg("node_option") = node_option, py::arg("version") = version,
               py::arg("is_sim") = is_sim);
    cls.attr("_instance") = node;
    return node;
}

namespace {

py::object current_node() { return kx::getattr_or(g_module("VorelNode"), "_instance", py::none()); }

}  // namespace

void publish_current_node(py::module_& m) {
    static CurrentNode current{&current_node};
    kx::publish_current(m, current, CURRENT_NODE_CAPSULE);
}

namespace {

// A node that would dial the hosted service in place of the address override the user set (and got
// wrong) stops here, before its loop or any connection exists, with the override's refusal.
void refuse_unusable_override(const py::object& self) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object refusal = kx::getattr_or(cls, REFUSAL_ATTR, py::none());
    if (refusal.is_none()) return;
    py::tuple pair = py::reinterpret_borrow<py::tuple>(refusal);
    py::object computed = pair[0], text = pair[1];
    // The refusal stands for the address computed with it; one set in its place is dialled.
    if (!py::object(cls.attr("default_ws_url")).equal(computed)) return;
    py::object error = g_module("error_model").attr(kx::err::KestrixConfigError)(text);
    py::object converted = g_module("create_exception")(error);
    kx::raise_with_context(converted, converted.is(error) ? py::object() : error);
}

}  // namespace

void init(py::object self, py::object api_key, py::object role, py::object node_option, py::object version,
          py::object is_sim) {
    kx::inherited_at_fork(g_module, self);
    refuse_unusable_override(self);
    set_state(self, api_key, role, version, is_sim);
    start_loop_thread(self);
    // From here on the node owns a running thread: any failure shuts it down again.
    try {
        open_first_connection(self, api_key, role, node_option);
        adopt_connection(self);
        install_handlers(self);
        kx::global("atexit", "register")(self.attr("shutdown"));  // a node left running is shut down at exit
    }
    KX_RETHROW_FORCED_UNWIND
    catch (...) {
        shut_down_quietly(self);
        throw;
    }
}

std::optional<double> start_limit() {
    // Where VorelControl takes the defaults of its dial and promotion limits.
    py::object timeouts = g_module("Timeouts");
    std::optional<double> opening = kx::seconds_or_none(timeouts.attr("handshake_timeout"), "handshake_timeout");
    std::optional<double> promotion = kx::seconds_or_none(timeouts.attr("request_timeout"), "request_timeout");
    if (!opening || !promotion) return std::nullopt;  // an attempt without a limit: nor has the start-up
    double dial_attempts = g_module("control_link").attr("DIAL_ATTEMPTS").cast<double>();
    return START_ATTEMPTS_COVERED * (dial_attempts * DIAL_WAITS_PER_ATTEMPT * *opening + *promotion);
}

namespace {

// One dial and promotion on a new connection, closed again when the attempt fails.
Coro<> join_once(py::object api_key, py::object node, py::object node_option, py::object previous) {
    py::object conn = g_module("control_link").attr("VorelControl")(api_key);
    kx::Outcome<py::object> joined = co_await kx::settle(dial_and_promote(conn, node, node_option, previous));
    if (!joined.ok()) {
        co_await close_dialled(conn);
        if (kx::truthy(kx::getattr_or(conn, REJOIN_REFUSED_ATTR, py::bool_(false))))
            co_return py::make_tuple(py::none(), py::bool_(true));
    }
    co_return py::make_tuple(joined.take(), py::bool_(false));
}

// A server that no longer knows the trainer's id (it was restarted, or it forgot the record) refuses the rejoin
// whatever secret is shown: the node joins as a new trainer on a connection of its own (a connection asks
// join_trainer once), takes the new id and secret, and says so. Staying refused, it would never reach the server again
// and every later environment would be made locally.
Coro<> join_as_new_trainer(py::object api_key, py::object node, py::object node_option, py::object previous) {
    py::tuple got = co_await join_once(api_key, node, node_option, py::none());
    py::object conn = got[0];
    py::object granted = conn.attr("role_keys").attr("get")(wire::GRANT_TRAINER_ID);
    node.attr("trainer_id") = granted;
    // The sessions counted so far were the old trainer's, gone with the server that held them.
    for (const char* total : {wire::VAR_WORKER_TOTAL, wire::VAR_ENV_RUNNER_TOTAL}) node.attr("set_var")(total, 0);
    g_module("warn_news")(py::str(REJOINED_AS_NEW_TEXT).format(previous, granted));
    co_return conn;
}

}  // namespace

Coro<> promote_node(py::object api_key, py::object node, py::object node_option) {
    py::object previous = py::none();
    py::object role = node.attr("role");
    if (role.equal(py::str(wire::TRAINER_ROLE))) previous = kx::getattr_or(node, "trainer_id", py::none());
    py::tuple got = co_await join_once(api_key, node, node_option, previous);
    if (!kx::truthy(got[1])) co_return got[0];
    co_return co_await join_as_new_trainer(api_key, node, node_option, previous);
}

void report_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
                 py::object loop) {
    py::object logger;
    if (!logger_connected(self, logger)) return hold_report(self, logger, category, event, text, details);
    logger.attr("log_sync")(category, event, text, py::arg("details") = details, py::arg("loop") = loop);
}

Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details) {
    py::object logger;
    if (!logger_connected(self, logger)) {
        hold_report(self, logger, category, event, text, details);
        co_return py::none();
    }
    co_await logger.attr("log")(category, event, text, py::arg("details") = details);
    co_return py::none();
}

Coro<> send_held_reports(py::object self) {
    py::object held = self.attr("_held_reports");
    // Only those held now: one that cannot go out either is held again, behind them.
    for (Py_ssize_t n = py::len(held); n > 0 && py::len(held) > 0; --n) {
        py::tuple item = held.attr("popleft")();
        co_await report(self, item[0], item[1], item[2], item[3]);
    }
    co_return py::none();
}

bool is_closing(const py::object& self) { return kx::truthy(kx::getattr_or(self, "closing", py::bool_(false))); }

py::object ws(py::object self) {
    py::object connection = kx::getattr_or(self, "connection", py::none());
    if (connection.is_none()) return py::none();
    return kx::getattr_or(connection, "ws", py::none());
}

py::object role_keys(py::object self) {
    py::object connection = kx::getattr_or(self, "connection", py::none());
    if (connection.is_none()) return py::dict();
    return kx::getattr_or(connection, "role_keys", py::dict());
}

namespace {

// The node's loop-thread body and its drain helper are Python functions: the loop
// thread's stack must hold no C++ frame below the running loop, because a daemon thread
// woken during interpreter exit is ended by forced unwinding and a C++ frame would then
// release Python objects without the GIL.
constexpr const char* PYTHON_PARTS = R"(
import asyncio as _asyncio


def _run_loop(self, started=None):
    """Thread body: run the node's loop until it is stopped, then cancel, gather and close."""
    _run_loop_forever(self.loop, started)


async def _drain(tasks):
    """Gather `tasks`, each task's error returned as its result."""
    return await _asyncio.gather(*tasks, return_exceptions=True)
)";

void add_python_parts(py::object cls, py::module_& m) {
    py::dict ns;
    ns["_run_loop_forever"] = kx::run_loop_function();
    kx::run_source(PYTHON_PARTS, m.attr("__name__"), ns);
    py::object run_loop = ns["_run_loop"];
    run_loop.attr("__qualname__") = "VorelNode._run_loop";
    cls.attr("_run_loop") = run_loop;
    cls.attr("_drain") = py::module_::import("builtins").attr("staticmethod")(ns["_drain"]);
}

}  // namespace

void define_node(py::module_& m) {
    py::object none = py::none();
    py::object version = g_module("kestrix").attr("__version__");
    py::dict ns;
    ns["default_ws_url"] = get_ws_url();
    std::string refusal = override_refusal();
    ns[REFUSAL_ATTR] = refusal.empty() ? py::object(none) : py::make_tuple(ns["default_ws_url"], refusal);
    ns["_instance"] = none;
    ns["_lock"] = py::module_::import("threading").attr("Lock")();
    py::object cls = kx::make_class("VorelNode", m.attr("__name__"), py::tuple(), ns);
    cls.attr("__doc__") = "The process's node: one event-loop thread, one control connection, handlers and state.";

    kx::def_classmethod(cls, "instance", &instance, py::arg("cls"), py::arg("api_key") = none, py::kw_only(),
                        py::arg("role") = kx::wire::TRAINER_ROLE, py::arg("node_option") = 1,
                        py::arg("version") = version, py::arg("is_sim") = false);
    kx::def_method(cls, "__init__", &init, py::arg("api_key"), py::arg("role"), py::arg("node_option"),
                   py::arg("version"), py::kw_only(), py::arg("is_sim") = false);
    kx::def_method(cls, "report_sync", &report_sync, py::arg("category"), py::arg("event"), py::arg("text") = "",
                   py::kw_only(), py::arg("details") = none, py::arg("loop") = none);
    kx::def_coro_method(cls, "report", &report, py::arg("category"), py::arg("event"), py::arg("text") = "",
                        py::kw_only(), py::arg("details") = none);
    kx::def_property(cls, "ws", &ws, "The WebSocket of the control connection, or None.");
    kx::def_property(cls, "role_keys", &role_keys, "The grants of the control connection (a new empty map when none).");
    add_python_parts(cls, m);
    kx::def_method(cls, "__enter__", &enter);
    kx::def_method(cls, "__exit__", &kx::node::exit);
    kx::def_method(cls, "start_listener", &start_listener);
    kx::def_method(cls, "_pause_listener", &pause_listener);
    kx::def_coro_method(cls, "_on_heartbeat", &on_heartbeat, py::arg("data"));
    kx::def_coro_method(cls, "_on_log", &on_log, py::arg("data"));
    kx::def_coro_method(cls, "_listen", &listen);
    kx::def_method(cls, "register_handlers", &register_handlers, py::arg("mapping"));
    kx::def_method(cls, "unregister_handlers", &unregister_handlers, py::arg("kinds"));
    kx::def_method(cls, "declare_var", &declare_var, py::arg("name"), py::arg("spec"), py::arg("initial") = none);
    kx::def_method(cls, "get_var", &get_var, py::arg("name"), py::arg("default") = none);
    kx::def_method(cls, "set_var", &set_var, py::arg("name"), py::arg("value"));
    kx::def_coro_method(cls, "handle_variables", &handle_variables, py::arg("data"));
    kx::def_method(cls, "add_task", &add_task, py::arg("name"), py::arg("coro"));
    kx::def_method(cls, "cancel_task", &cancel_task, py::arg("name"));
    kx::def_method(cls, "shutdown", &shutdown, py::kw_only(), py::arg("join") = true,
                   py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("force") = false, py::arg("escalate") = false);
    kx::def_method(cls, "wait_until_complete", &wait_until_complete, py::arg("interval") = WAIT_INTERVAL);

    using namespace kx::err;
    kx::wear_handler(cls, "_on_heartbeat", ServerListenFailedError, "A heartbeat from the server could not be shown.");
    kx::wear_handler(cls, "_on_log", ServerListenFailedError, "A service log line from the server could not be shown.");
    kx::wear_handler(cls, "_listen", ServerListenFailedError, "The node stopped listening to the coordination server.");
    kx::wear_handler(cls, "get_var", SimulatorCrashedError, "Could not read a shared variable.");
    kx::wear_handler(cls, "set_var", SimulatorCrashedError, "Could not set a shared variable.");
    kx::wear_handler(cls, "add_task", SimulatorCrashedError, "Could not start a named task on the node.");
    kx::wear_handler(cls, "shutdown", ShutdownCrashedError, "The node did not shut down cleanly.");

    py::dict builtin;
    builtin["variables"] = cls.attr("__dict__")["handle_variables"];
    cls.attr("builtin_handlers") = builtin;
    m.attr("VorelNode") = cls;
}

}  // namespace kx::node
