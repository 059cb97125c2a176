// node.cpp: making the one node, its connect factory, its reporters and its properties.
#include "node.hpp"

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/loop_thread.hpp"

namespace kx::node {

namespace {

py::object error_class(const char* name) { return kx::global("kestrix._internal.error_model", name); }

// Holds a Python lock for a scope; the acquire releases the GIL while it waits.
struct LockGuard {
    py::object lock;
    explicit LockGuard(py::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
    ~LockGuard() { lock.attr("release")(); }
};

py::object key_or(const py::object& keys, const char* name, py::object fallback) {
    return keys.attr("get")(name, fallback);
}

}  // namespace

py::object instance(py::object cls, py::object api_key, py::object role, py::object node_option, py::object version,
                    py::object is_sim) {
    LockGuard guard(cls.attr("_lock"));
    py::object node = cls.attr("_instance");
    if (!node.is_none()) return node;
    if (api_key.is_none()) {
        PyErr_SetNone(error_class("NoApiKeyError").ptr());
        throw py::error_already_set();
    }
    node = cls(api_key, py::arg("role") = role, py::arg("node_option") = node_option, py::arg("version") = version,
               py::arg("is_sim") = is_sim);
    cls.attr("_instance") = node;
    return node;
}

void init(py::object self, py::object api_key, py::object role, py::object node_option, py::object version,
          py::object is_sim) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    self.attr("ws_url") = cls.attr("default_ws_url");
    self.attr("role") = role;
    self.attr("version") = version;
    self.attr("handlers") = py::dict();
    self.attr("var_specs") = py::dict();
    self.attr("var_values") = py::dict();
    self.attr("tasks") = py::dict();
    self.attr("is_sim") = is_sim;
    self.attr("banner") = kx::global("kestrix._internal.console", "BannerDisplay")(role);
    self.attr("api_key") = api_key;
    self.attr("connection") = py::none();
    self.attr("listener") = py::none();
    self.attr("aux_future") = py::none();
    py::object loop = kx::global("asyncio", "new_event_loop")();
    self.attr("loop") = loop;
    py::object thread = kx::global("threading", "Thread")(py::arg("target") = self.attr("_run_loop"),
                                                          py::arg("name") = THREAD_NAME, py::arg("daemon") = true);
    self.attr("thread") = thread;
    thread.attr("start")();

    // From here on the node owns a running thread: any failure shuts it down
    // again, so a failed construction leaves no loop thread or connection behind.
    try {
        py::object connect = kx::global("functools", "partial")(
            py::module_::import("kestrix._internal.node_core").attr("_promote_node"), api_key, self, node_option);
        py::object communicator = kx::global("kestrix._internal.transport", "Communicator")(
            py::arg("label") = role, py::arg("connect") = connect, py::arg("policy") = py::none(),
            py::arg("loop") = loop);
        self.attr("communicator") = communicator;
        try {
            kx::run_sync(communicator.attr("open")(), loop, START_TIMEOUT);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            self.attr("shutdown")();
            py::object converted = kx::global("kestrix._internal.error_relay", "create_exception")(error);
            kx::raise_with_context(converted, error);
        }
        py::object connection = communicator.attr("sock");
        self.attr("connection") = connection;
        py::object keys = self.attr("role_keys");
        self.attr("trainer_id") = key_or(keys, "trainer_id", py::none());
        self.attr("simulator_id") = key_or(keys, "simulator_id", py::none());
        self.attr("runner_limit") = key_or(keys, "runner_limit", py::int_(DEFAULT_RUNNER_LIMIT));
        self.attr("max_env_runners") = key_or(keys, "env_runner_limit", py::int_(DEFAULT_MAX_ENV_RUNNERS));
        self.attr("worker_limit") = key_or(keys, "worker_limit", py::int_(DEFAULT_WORKER_LIMIT));
        self.attr("logger") = kx::global("kestrix._internal.vorel_logger", "VorelLogger")(connection);

        py::dict handlers = self.attr("handlers");
        for (auto item : py::dict(cls.attr("builtin_handlers"))) {
            handlers[item.first] = item.second.attr("__get__")(self, cls);
        }
        py::dict heartbeat, service_log;
        heartbeat["heartbeat"] = self.attr("_on_heartbeat");
        service_log["service_log"] = self.attr("_on_log");
        self.attr("register_handlers")(heartbeat);
        self.attr("register_handlers")(service_log);
        self.attr("start_listener")();
        kx::global("atexit", "register")(self.attr("shutdown"));
    } catch (py::error_already_set& e) {
        if (!py::bool_(py::getattr(self, "closing", py::bool_(false)))) {
            try {
                self.attr("shutdown")();
            } catch (py::error_already_set&) {
                // The original failure is the one to report.
            }
        }
        throw;
    }
}

Coro<> promote_node(py::object api_key, py::object node, py::object node_option) {
    py::object conn = kx::global("kestrix._internal.control_link", "VorelControl")(api_key);
    py::object role = node.attr("role");
    py::object url = co_await conn.attr("dial")(node.attr("ws_url"), py::arg("role") = role,
                                                py::arg("client_tag") = node.attr("version"));
    node.attr("ws_url") = url;
    if (role.equal(py::str(TRAINER_ROLE))) {
        py::object previous = py::getattr(node, "trainer_id", py::none());
        py::dict payload;
        payload["trainer_id"] = previous;
        co_await conn.attr("promote")(TRAINER_ROLE, py::arg("payload") = payload,
                                      py::arg("wanted") = py::make_tuple("trainer_id", "worker_limit",
                                                                         "env_runner_limit"));
        if (!py::bool_(previous)) {
            py::object keys = conn.attr("role_keys");
            py::object granted = keys.attr("get")("trainer_id");
            py::object limit = keys.attr("get")("worker_limit");
            if ((!limit.is_none() && limit <= py::int_(0)) || granted.is_none() || limit.is_none()) {
                throw std::runtime_error("The server granted no usable trainer identity or worker limit.");
            }
        }
    }
    if (role.equal(py::str(SIMULATOR_ROLE))) {
        py::object previous = py::getattr(node, "simulator_id", py::none());
        py::dict payload;
        payload["simulator_id"] = previous;
        payload["runner_limit"] = node_option;
        co_await conn.attr("promote")(SIMULATOR_ROLE, py::arg("payload") = payload,
                                      py::arg("wanted") = py::make_tuple("simulator_id", "runner_limit"));
        if (!py::bool_(previous)) {
            py::object keys = conn.attr("role_keys");
            keys.attr("get")("simulator_id");
            if (keys.attr("get")("runner_limit").is_none()) {
                throw std::runtime_error("The server granted no runner limit to this simulator.");
            }
        }
    }
    co_return conn;
}

namespace {

bool logger_connected(const py::object& self, py::object& logger) {
    logger = py::getattr(self, "logger", py::none());
    if (logger.is_none()) return false;
    return py::bool_(py::getattr(logger, "connected", py::bool_(false)));
}

}  // namespace

void report_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
                 py::object loop) {
    py::object logger;
    if (!logger_connected(self, logger)) return;
    logger.attr("log_sync")(category, event, text, py::arg("details") = details, py::arg("loop") = loop);
}

Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details) {
    py::object logger;
    if (!logger_connected(self, logger)) co_return py::none();
    co_await logger.attr("log")(category, event, text, py::arg("details") = details);
    co_return py::none();
}

py::object ws(py::object self) {
    py::object connection = py::getattr(self, "connection", py::none());
    if (connection.is_none()) return py::none();
    return py::getattr(connection, "ws", py::none());
}

py::object role_keys(py::object self) {
    py::object connection = py::getattr(self, "connection", py::none());
    if (connection.is_none()) return py::dict();
    return py::getattr(connection, "role_keys", py::dict());
}

}  // namespace kx::node
