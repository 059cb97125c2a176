// listener.cpp: the node's receive loop, its handler table and the built-in handlers.
//
// Hazards this file guards against:
// - One bad frame must not make the node deaf. A frame that is not JSON (JSON nested too
//   deep for the decoder included), not an object, or whose `type` cannot be a handler's kind
//   (a list or an object) is reported and skipped like any other bad frame.
// - Two readers on one socket: a listener started right after a pause waits for the paused
//   reader to wind down before it reads.
// - A listener that ends clears `listener` only while that still holds its own future, never
//   the handle of a listener started after it.
#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "_internal/transport/reconnect.hpp"
#include "node.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/ws.hpp"

namespace kx::node {

namespace {

// A handler's name: its qualified name, else its name, else its repr.
std::string handler_name(const py::object& handler) {
    for (const char* attr : {"__qualname__", "__name__"}) {
        py::object name = kx::getattr_or(handler, attr, py::none());
        if (!name.is_none() && kx::truthy(name)) return kx::text(name);
    }
    return kx::text(py::repr(handler));
}

// What a decoded value is, by its class: never its repr, which can be huge or nested too deep to print.
std::string kind_of(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// The decoded frame, or None after reporting why it cannot be one.
Coro<> decode(py::object self, py::object frame) {
    py::object obj;
    std::string undecodable;
    try {
        obj = kx::global("json", "loads")(frame);
    } catch (py::error_already_set& e) {
        // JSONDecodeError and UnicodeDecodeError, and RecursionError for nesting too deep to decode.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        undecodable = kx::safe_text(e.value());
    }
    if (undecodable.empty() && !PyDict_Check(obj.ptr()))
        undecodable = "control message is a JSON " + kind_of(obj) + ", not an object";
    if (undecodable.empty()) co_return obj;
    co_await send_report(self, EVENT_UNDECODABLE, undecodable, py::none());
    co_return py::none();
}

Coro<> call_handler(py::object handler, py::object data) { co_return co_await handler(data); }

// One message off the wire: decode, find the handler, run it, report a failure.
// Ordinary failures are reported and swallowed; anything else propagates.
Coro<> dispatch(py::object self, py::object frame) {
    py::object obj = co_await decode(self, frame);
    if (obj.is_none()) co_return py::none();
    py::object kind = obj.attr("get")("type");
    if (kind.is_none()) co_return py::none();
    if (PyObject_Hash(kind.ptr()) == -1) {
        PyErr_Clear();
        co_await send_report(self, EVENT_UNDECODABLE, "control message type is a " + kind_of(kind) + ", not a text",
                             py::none());
        co_return py::none();
    }
    py::object handler = py::dict(self.attr("handlers")).attr("get")(kind);
    if (handler.is_none()) co_return py::none();
    kx::Outcome<py::object> ran = co_await kx::settle(call_handler(handler, obj.attr("get")("data")));
    if (ran.ok()) co_return py::none();
    if (!ran.failed_with(PyExc_Exception)) ran.rethrow();  // cancellation and interruptions pass
    py::object error = kx::exception_of(ran);
    std::string message =
        kx::text(kind) + KIND_SEPARATOR + handler_name(handler) + ERROR_SEPARATOR + kx::safe_text(error);
    py::dict details;
    details["traceback"] = py::str("").attr("join")(kx::global("traceback", "format_exception")(error));
    co_await send_report(self, EVENT_HANDLER_FAILED, message, details);
    co_return py::none();
}

// Makes the running task the node's reader for as long as it lives.
struct Reader {
    py::object node;
    py::object task;
    ~Reader() {
        try {
            if (kx::getattr_or(node, "_reader", py::none()).is(task)) node.attr("_reader") = py::none();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the node's reader");
        }
    }
};

// A simulator's shared variables go again on every new control connection: the server it reached may be a new one
// (restarted) that knows none of them, and a count lowered while the connection was down reached no server. Left
// unsaid, the server would place sessions by what it last heard. Best effort: a failure is reported, the connection
// kept. A trainer's are the server's to set.
Coro<> republish_variables(py::object self) {
    py::object role = self.attr("role");
    if (!role.equal(py::str(wire::SIMULATOR_ROLE))) co_return py::none();
    py::dict values(self.attr("var_values"));  // a copy: the loop may change the node's while this one is sent
    if (values.empty()) co_return py::none();
    py::object pushing = self.attr("connection").attr("push_update_async")(py::arg("update") = values);
    kx::Outcome<py::object> pushed = co_await kx::settle(pushing);
    if (pushed.ok()) co_return py::none();
    if (!pushed.failed_with(PyExc_Exception)) pushed.rethrow();
    co_await send_report(self, EVENT_VARIABLES_NOT_SENT, kx::safe_text(kx::exception_of(pushed)), py::none());
    co_return py::none();
}

// The control connection is gone while the node still runs: reconnect through the
// Communicator (dial, then promotion with the identity held), take the new connection and its
// logger, and send the reports held meanwhile. When the Communicator gives up, its error ends
// the listener and wait_until_complete raises it.
Coro<> take_new_connection(py::object self) {
    py::object comm = self.attr("communicator");
    co_await kx::seam<transport::Reconnect>(transport::RECONNECT_CAPSULE).ensure_socket(comm);
    py::object connection = comm.attr("sock");
    self.attr("connection") = connection;
    self.attr("logger") = g_module("VorelLogger")(connection);
    co_await republish_variables(self);
    co_await send_held_reports(self);
    co_return py::none();
}

// Whether a failed reconnection met a server out of reach: the dial's ServerUnreachableError, itself or under the error
// model's conversion of the Communicator's give-up.
bool out_of_reach(py::object error) {
    py::object unreachable = g_module("error_model").attr(kx::err::ServerUnreachableError);
    return !kx::find_in_chain(error, [&](py::handle link) { return kx::is_instance(link, unreachable); }).is_none();
}

// The control connection back, however long the server stays away: when the Communicator's reconnection budget is
// used up on a server out of reach, the node tries again after a pause for as long as it is not closing. A listener
// that ended there would leave the node without the server for the rest of the run (no session could open again
// once the server is back). A refusal that lasts (the key, the role) still ends the listener with its error.
Coro<> take_new_connection_in_the_end(py::object self) {
    for (;;) {
        kx::Outcome<py::object> taken = co_await kx::settle(take_new_connection(self));
        if (taken.ok() || taken.cancelled() || !taken.failed_with(PyExc_Exception) ||
            !out_of_reach(kx::exception_of(taken)))
            co_return taken.take();
        if (is_closing(self)) co_return py::none();
        co_await kx::global("asyncio", "sleep")(g_module(RECONNECT_PAUSE_NAME));
    }
}

Coro<> read_messages(py::object self) {
    // A reader that a pause cancelled may still be winding down on its socket.
    py::object previous = kx::getattr_or(self, "_reader", py::none());
    if (!previous.is_none() && !kx::truthy(previous.attr("done")()))
        co_await kx::global("asyncio", "wait")(py::make_tuple(previous));
    Reader reader{self, kx::global("asyncio", "current_task")()};
    self.attr("_reader") = reader.task;
    for (;;) {
        py::object ws = self.attr("ws");
        if (ws.is_none()) throw py::type_error("the node has no open control connection to listen on");
        py::object recv = ws.attr("recv");
        for (;;) {
            py::object frame = co_await kx::next_frame(recv, /*any_close=*/true);
            if (frame.is_none()) break;
            if (!kx::truthy(frame)) continue;
            co_await dispatch(self, frame);
        }
        if (is_closing(self)) break;
        co_await take_new_connection_in_the_end(self);
    }
    co_return py::none();
}

}  // namespace

Coro<> send_report(py::object self, std::string event, std::string message, py::object details) {
    co_await self.attr("report")(REPORT_CATEGORY, event, py::arg("text") = message, py::arg("details") = details);
    co_return py::none();
}

void start_listener(py::object self) {
    // A listener that ended with an error keeps its finished future (so that
    // wait_until_complete can raise the error); only a running one blocks a start.
    py::object listener = self.attr("listener");
    if (!listener.is_none() && !kx::truthy(listener.attr("done")())) return;
    py::object future = kx::submit(self.attr("_listen")(), self.attr("loop"));
    self.attr("listener") = future;
    // The listener's last step: forget its own handle, unless it failed (the error stays for
    // wait_until_complete) or another listener's handle is there by now.
    // The callback holds the node weakly: a failed listener's future stays on the node.
    py::object node_ref = kx::global("weakref", "ref")(self);
    future.attr("add_done_callback")(py::cpp_function([node_ref](py::object done) {
        py::object node = node_ref();
        if (node.is_none() || !kx::getattr_or(node, "listener", py::none()).is(done)) return;
        if (!kx::truthy(done.attr("cancelled")()) && !done.attr("exception")().is_none()) return;
        node.attr("listener") = py::none();
    }));
}

void pause_listener(py::object self) {
    py::object listener = self.attr("listener");
    if (!listener.is_none() && !kx::truthy(listener.attr("done")())) {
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
    kx::Outcome<py::object> read = co_await kx::settle(read_messages(self));
    if (read.cancelled()) co_return py::none();  // a cancellation ends the listener normally
    co_return read.take();                       // any other error stays the outcome of the listener's future
}

Coro<> on_heartbeat(py::object self, py::object data) {
    py::object count = data.attr("get")("count");
    if (count.is_none()) co_return py::none();
    py::object banner = self.attr("banner");
    banner.attr("update")(count, data.attr("get")("total"));
    g_module("info_news")(banner.attr("display")());
    co_return py::none();
}

Coro<> on_log(py::object self, py::object data) {
    py::object service = data.attr("get")("service", "coordination server");
    py::object level = data.attr("get")("level", 20);
    py::object note = data.attr("get")("note", "");
    py::object details = data.attr("get")("details");
    g_module("service_info")(py::arg("service") = service, py::arg("level") = level, py::arg("suffix") = note,
                             py::arg("remark") = details);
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

}  // namespace kx::node
