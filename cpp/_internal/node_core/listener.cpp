// listener.cpp: the node's receive loop, its handler table, the built-in handlers, shared variables and named tasks.
#include "node.hpp"

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/ws.hpp"

namespace kx::node {

namespace {

// Report texts of the listener and of the variables store.
constexpr const char* REPORT_CATEGORY = "node";
constexpr const char* EVENT_UNDECODABLE = "undecodable_message";
constexpr const char* EVENT_HANDLER_FAILED = "handler_failed";
constexpr const char* EVENT_VARIABLE_REJECTED = "variable_rejected";
constexpr const char* EVENT_DUPLICATE_TASK = "duplicate_task";
constexpr const char* KIND_SEPARATOR = " -> ";
constexpr const char* ERROR_SEPARATOR = ": ";

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// A handler's name: its qualified name, else its name, else its repr.
std::string handler_name(const py::object& handler) {
    for (const char* attr : {"__qualname__", "__name__"}) {
        py::object name = py::getattr(handler, attr, py::none());
        if (!name.is_none() && py::bool_(name)) return text(name);
    }
    return text(py::repr(handler));
}

std::string error_text(const py::error_already_set& e) {
    try {
        return text(e.value());
    } catch (py::error_already_set&) {
        return text(py::repr(e.value()));
    }
}

Coro<> send_report(py::object self, std::string event, std::string message, py::object details) {
    co_await self.attr("report")(REPORT_CATEGORY, event, py::arg("text") = message, py::arg("details") = details);
    co_return py::none();
}

// One message off the wire: decode, find the handler, run it, report a failure.
// Ordinary failures are reported and swallowed; anything else propagates.
Coro<> dispatch(py::object self, py::object frame) {
    py::object obj;
    std::string undecodable;
    try {
        obj = kx::global("json", "loads")(frame);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // JSONDecodeError and UnicodeDecodeError
        undecodable = error_text(e);
    }
    if (!undecodable.empty()) {
        co_await send_report(self, EVENT_UNDECODABLE, undecodable, py::none());
        co_return py::none();
    }
    if (!PyDict_Check(obj.ptr())) {
        // A valid JSON value that is not an object is one bad message, not a dead connection.
        co_await send_report(self, EVENT_UNDECODABLE,
                             "control message is not a JSON object: " + text(py::repr(obj)).substr(0, 200), py::none());
        co_return py::none();
    }
    py::object kind = obj.attr("get")("type");
    if (kind.is_none()) co_return py::none();
    py::object handler = py::dict(self.attr("handlers")).attr("get")(kind);
    if (handler.is_none()) co_return py::none();
    std::string failure;
    py::object details;
    try {
        co_await handler(obj.attr("get")("data"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = text(kind) + KIND_SEPARATOR + handler_name(handler) + ERROR_SEPARATOR + error_text(e);
        py::dict d;
        d["traceback"] = py::str("").attr("join")(kx::global("traceback", "format_exception")(e.value()));
        details = d;
    }
    if (!failure.empty()) co_await send_report(self, EVENT_HANDLER_FAILED, failure, details);
    co_return py::none();
}

}  // namespace

void start_listener(py::object self) {
    // A listener that ended with an error keeps its finished future (so that
    // wait_until_complete can raise the error); only a running one blocks a start.
    py::object listener = self.attr("listener");
    if (!listener.is_none() && !py::bool_(listener.attr("done")())) return;
    self.attr("listener") =
        kx::global("asyncio", "run_coroutine_threadsafe")(self.attr("_listen")(), self.attr("loop"));
}

void pause_listener(py::object self) {
    py::object listener = self.attr("listener");
    if (!listener.is_none() && !py::bool_(listener.attr("done")())) {
        listener.attr("cancel")();
        try {
            listener.attr("exception")(0);
        } catch (py::error_already_set&) {
            // Cancelled, or any other outcome: collected and dropped.
        }
    }
    self.attr("listener") = py::none();
}

Coro<> listen(py::object self) {
    bool cancelled = false;
    try {
        for (;;) {
            py::object ws = self.attr("ws");
            if (ws.is_none()) throw py::type_error("the node has no open control connection to listen on");
            py::object recv = ws.attr("recv");
            for (;;) {
                py::object frame = co_await kx::next_frame(recv, /*any_close=*/true);
                if (frame.is_none()) break;
                if (!py::bool_(frame)) continue;
                co_await dispatch(self, frame);
            }
            if (py::bool_(py::getattr(self, "closing", py::bool_(false)))) break;
            // The control connection is gone while the node still runs: a node that
            // stops listening is deaf to the server for good. Reconnect through the
            // Communicator (dial, then promotion with the identity held), take the
            // new connection and listen on it. When the Communicator gives up, its
            // error ends the listener and wait_until_complete raises it.
            py::object comm = self.attr("communicator");
            co_await comm.attr("_ensure_socket")();
            py::object connection = comm.attr("sock");
            self.attr("connection") = connection;
            self.attr("logger") = kx::global("kestrix._internal.vorel_logger", "VorelLogger")(connection);
        }
    } catch (py::error_already_set& e) {
        if (!kx::is_cancelled(e)) throw;  // the error stays the outcome of the listener's future
        cancelled = true;
    }
    (void)cancelled;  // a cancellation ends the listener normally
    self.attr("listener") = py::none();
    co_return py::none();
}

Coro<> on_heartbeat(py::object self, py::object data) {
    py::object count = data.attr("get")("count");
    if (count.is_none()) co_return py::none();
    py::object banner = self.attr("banner");
    banner.attr("update")(count, data.attr("get")("total"));
    kx::global("kestrix._internal.console", "info_news")(banner.attr("display")());
    co_return py::none();
}

Coro<> on_log(py::object self, py::object data) {
    py::object service = data.attr("get")("service", "coordination server");
    py::object level = data.attr("get")("level", 20);
    py::object note = data.attr("get")("note", "");
    py::object details = data.attr("get")("details");
    kx::global("kestrix._internal.console", "service_info")(py::arg("service") = service, py::arg("level") = level,
                                                            py::arg("suffix") = note, py::arg("remark") = details);
    (void)self;
    co_return py::none();
}

void register_handlers(py::object self, py::object mapping) {
    py::dict handlers = self.attr("handlers");
    for (auto item : py::dict(mapping)) handlers[item.first] = item.second;
}

void unregister_handlers(py::object self, py::object kinds) {
    py::dict handlers = self.attr("handlers");
    for (auto kind : kinds) {
        if (handlers.contains(kind)) PyDict_DelItem(handlers.ptr(), kind.ptr());
    }
}

void declare_var(py::object self, py::object name, py::object spec, py::object initial) {
    self.attr("var_specs")[name] = spec;
    if (!initial.is_none()) self.attr("var_values")[name] = initial;
}

py::object get_var(py::object self, py::object name, py::object dflt) {
    return self.attr("var_values").attr("get")(name, dflt);
}

void set_var(py::object self, py::object name, py::object value) {
    if (self.attr("var_specs").attr("get")(name).is_none()) {
        PyErr_SetObject(PyExc_KeyError,
                        py::str("Shared variable {} is not declared on this node.").format(py::repr(name)).ptr());
        throw py::error_already_set();
    }
    self.attr("var_values")[name] = value;
}

Coro<> handle_variables(py::object self, py::object data) {
    py::list pairs = py::list(data.attr("items")());
    for (auto item : pairs) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string failure;
        try {
            self.attr("set_var")(pair[0], pair[1]);
        } catch (py::error_already_set& e) {
            // One bad pair (undeclared name, rejected value) is reported; the rest still apply.
            if (!e.matches(PyExc_Exception)) throw;
            failure = text(pair[0]) + " = " + text(py::repr(pair[1])) + ERROR_SEPARATOR + error_text(e);
        }
        if (!failure.empty()) co_await send_report(self, EVENT_VARIABLE_REJECTED, failure, py::none());
    }
    co_return py::none();
}

void add_task(py::object self, py::object name, py::object coro) {
    py::dict tasks = self.attr("tasks");
    if (tasks.contains(name)) {
        std::string message = "A task named " + text(py::repr(name)) + " already exists on this node.";
        self.attr("report_sync")(REPORT_CATEGORY, EVENT_DUPLICATE_TASK, py::arg("text") = message,
                                 py::arg("loop") = self.attr("loop"));
        if (py::hasattr(coro, "close")) coro.attr("close")();  // never started: no "never awaited" warning
        kx::raise(kx::global("kestrix._internal.error_model", "DuplicateOptionError"), message);
    }
    tasks[name] = self.attr("loop").attr("create_task")(coro);
}

void cancel_task(py::object self, py::object name) {
    py::object task = self.attr("tasks").attr("pop")(name, py::none());
    if (!task.is_none() && !py::bool_(task.attr("done")())) task.attr("cancel")();
}

}  // namespace kx::node
