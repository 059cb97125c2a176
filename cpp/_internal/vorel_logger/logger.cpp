// logger.cpp: VorelLogger's bodies: the report's data (masked), the connection check, log and log_sync.
#include <string>

#include "runtime/objects.hpp"
#include "runtime/ws.hpp"
#include "vorel_logger.hpp"

namespace kx::vorel_logger {

using namespace pybind11::literals;

ModuleGlobals g_module;

namespace {

// The event loop that runs the connection: the connection's own `loop` when it has one, else
// the loop of its WebSocket handle, else none.
py::object connection_loop(py::handle conn) {
    py::object loop = getattr_or(conn, "loop", py::none());
    if (!loop.is_none()) return loop;
    py::object ws = getattr_or(conn, "ws", py::none());
    return ws.is_none() ? py::object(py::none()) : getattr_or(ws, "loop", py::none());
}

// Masks every occurrence of `key` in the texts of a JSON value (mappings, lists, texts).
py::object mask_key(py::handle value, const py::str& key) {
    if (PyUnicode_Check(value.ptr())) return value.attr("replace")(key, KEY_MASK);
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[mask_key(item.first, key)] = mask_key(item.second, key);
        return out;
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (auto item : py::reinterpret_borrow<py::list>(value)) out.append(mask_key(item, key));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The `data` of a report frame. Values that JSON cannot carry (an exception, a path, a NumPy
// number) travel as their text, so a report never fails on what it describes.
py::object report_data(py::handle conn, py::object category, py::object event, py::object text, py::object details) {
    py::dict data("category"_a = category, "event"_a = event, "text"_a = text, "details"_a = details);
    py::module_ json = py::module_::import("json");
    py::object builtins_str = py::module_::import("builtins").attr("str");
    py::object plain = json.attr("loads")(json.attr("dumps")(data, "default"_a = builtins_str));
    py::object key = getattr_or(conn, "api_key", py::none());
    if (PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) > 0) plain = mask_key(plain, py::str(key));
    return plain;
}

}  // namespace

// --- VorelLogger --------------------------------------------------------------------------------

void init(py::object self, py::object conn) {
    self.attr("conn") = conn;
    // The loop the logger was made on, if any: where log_sync sends reports when neither the
    // caller nor the connection names a loop.
    self.attr("loop") = py::module_::import("asyncio").attr("_get_running_loop")();
    // Tasks started by log_sync, kept referenced until they finish (the loop keeps only weak
    // references to its tasks).
    self.attr("_tasks") = py::set();
}

// True while the connection is open. A connection with a WebSocket handle (`ws`) is open while
// that handle is (one still opening is not connected yet, nor is it closed: VorelControl.closed
// reads the same handle the same way); one without such a member (any other Transport) while its
// `closed` is false.
bool connected(py::object self) {
    py::object conn = self.attr("conn");
    // A marker for "no such member", made once and deliberately leaked.
    static py::handle missing = py::module_::import("builtins").attr("object")().release();
    py::object ws = getattr_or(conn, "ws", missing);
    if (ws.is(missing)) {
        py::object closed = getattr_or(conn, "closed", py::none());
        return !closed.is_none() && !truthy(closed);
    }
    return !ws.is_none() && kx::ws_open(ws);
}

Coro<> log(py::object self, py::object category, py::object event, py::object text, py::object details) {
    if (!connected(self)) co_return py::none();
    py::object conn = self.attr("conn");
    py::object send_control = getattr_or(conn, "send_control", py::none());
    if (send_control.is_none()) co_return py::none();  // no control channel to report on
    py::object data = report_data(conn, category, event, text, details);
    try {
        co_await send_control(KIND_REPORT, "data"_a = data);
    } catch (py::error_already_set& e) {
        // Lost between the check and the write: the report goes with the connection.
        if (!kx::is_connection_lost(e)) throw;
    }
    co_return py::none();
}

// Runs on the loop that is to send the report: starts the task and keeps it referenced.
void _spawn(py::object self, py::object category, py::object event, py::object text, py::object details) {
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object coro = self.attr("log")(category, event, text, "details"_a = details);
    py::object task = loop.attr("create_task")(coro);
    py::object tasks = self.attr("_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

// Sends a report without waiting for it: on the calling thread's own running loop (when that is
// the connection's loop, or no loop is named) it only starts a task; from any other thread it
// hands the report to the connection's loop. Nothing is sent while the connection is closed,
// and a loop that has been closed meanwhile drops the report.
void log_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
              py::object loop) {
    if (!connected(self)) return;
    py::object target = loop;
    if (target.is_none()) target = connection_loop(self.attr("conn"));
    if (target.is_none()) target = self.attr("loop");
    py::object running = py::module_::import("asyncio").attr("_get_running_loop")();
    if (!running.is_none() && (target.is_none() || target.is(running))) {
        _spawn(self, category, event, text, details);
        return;
    }
    if (target.is_none() || truthy(target.attr("is_closed")())) return;
    try {
        target.attr("call_soon_threadsafe")(g_module("_spawn"), self, category, event, text, details);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // closed between the test and the call
    }
}

}  // namespace kx::vorel_logger
