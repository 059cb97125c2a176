// kit.cpp: the module kit's out-of-line parts (class dressing, the failure wrapper, embedded source, time limits,
// connection state).
#include <cmath>
#include <string>

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/native_function.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx {

// --- classes -------------------------------------------------------------------------------------

py::object dress_function(py::object fn, py::handle cls, const char* name) {
    // pybind11 hands a method back as an instancemethod around its function; the native
    // function binds by itself, so it holds the function alone.
    py::handle target = fn;
    if (PyInstanceMethod_Check(target.ptr())) target = PyInstanceMethod_GET_FUNCTION(target.ptr());
    std::string qualname = qualname_of(cls, name);
    py::object module_name = cls.attr("__module__");
    NativeFunctionOptions how;
    how.name = name;
    how.qualname = qualname.c_str();
    how.module_name = module_name;
    return make_native_function(target, how);
}

py::object method_sibling(py::handle cls, const char* name) {
    py::object existing = getattr_or(cls, name, py::none());
    if (is_native_function(existing))
        existing = py::reinterpret_borrow<py::object>(native_function_target(existing.ptr()));
    py::handle bare =
        PyInstanceMethod_Check(existing.ptr()) ? PyInstanceMethod_GET_FUNCTION(existing.ptr()) : existing.ptr();
    return PyCFunction_Check(bare.ptr()) ? existing : py::object(py::none());
}

py::object handled(py::handle func, const char* error_class, py::handle error_message, py::handle reporter,
                   bool announce) {
    // The kit sits below every module and has no binding table: the wrapper and the error class are
    // read by name here, when a module is built (the one exception to the collaborators rule).
    py::object handler = global("kestrix._internal.error_relay", "VorelHandler");
    py::object error = error_class ? global("kestrix._internal.error_model", error_class) : py::object(py::none());
    return handler(py::arg("error_class") = error, py::arg("error_message") = error_message,
                   py::arg("reporter") = reporter, py::arg("announce") = announce)(func);
}

void wear_handler(py::handle owner, const char* name, const char* error_class, const char* error_message, bool announce,
                  py::handle reporter) {
    py::object message = error_message ? py::object(py::str(error_message)) : py::object(py::none());
    py::setattr(owner, name, handled(owner.attr("__dict__")[name], error_class, message, reporter, announce));
}

py::dict run_source(const char* source, py::handle module_name, py::dict ns) {
    if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins");
    if (!ns.contains("__name__")) ns["__name__"] = module_name;
    py::exec(source, ns);
    return ns;
}

// --- time limits ---------------------------------------------------------------------------------

std::optional<double> seconds_or_none(py::handle value, const char* what) {
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())))
        raise(PyExc_TypeError, std::string(what) + " must be a number of seconds or None");
    double s = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (std::isnan(s) || s < 0)
        raise(PyExc_ValueError, std::string(what) + " must be a non-negative number of seconds or None");
    return s;
}

namespace detail {

namespace {

struct Asyncio {
    PyObject* get_running_loop = nullptr;
    PyObject* current_task = nullptr;
    PyObject* wait_for = nullptr;
    PyObject* expire = nullptr;  // the timer callback
};

// Timer callback: marks the limit as expired and cancels the task that runs the bounded wait.
void expire(py::object task, py::list fired) {
    fired.append(py::bool_(true));
    task.attr("cancel")();
}

const Asyncio& asyncio_parts() {
    static Asyncio a = [] {
        Asyncio s;
        py::module_ asyncio = py::module_::import("asyncio");
        s.get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
        s.current_task = py::object(asyncio.attr("current_task")).release().ptr();
        s.wait_for = py::object(asyncio.attr("wait_for")).release().ptr();
        s.expire = py::cpp_function(&expire, py::name("_expire_time_limit")).release().ptr();
        return s;
    }();
    return a;
}

py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

}  // namespace

bool LimitTimer::arm(double seconds) {
    const Asyncio& a = asyncio_parts();
    py::object loop = borrowed(a.get_running_loop)();
    task = borrowed(a.current_task)(loop);
    if (task.is_none()) return false;
    cancelling = task.attr("cancelling")().cast<long>();
    handle = loop.attr("call_later")(seconds, borrowed(a.expire), task, fired);
    return true;
}

bool LimitTimer::disarm() {
    if (handle) std::exchange(handle, py::object()).attr("cancel")();
    if (py::len(fired) == 0) return false;
    fired = py::list();
    return task.attr("uncancel")().cast<long>() <= cancelling;
}

LimitTimer::~LimitTimer() {
    // Closed while suspended: the timer must not cancel the task later.
    if (!handle) return;
    try {
        std::exchange(handle, py::object()).attr("cancel")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("cancelling a time-limit timer");
    }
}

py::object wait_for_outside_task(py::object awaitable, double seconds) {
    return borrowed(asyncio_parts().wait_for)(std::move(awaitable), seconds);
}

void raise_timeout(const std::exception_ptr& cancelled) {
    py::object context = exception_of(cancelled);
    // No text, as asyncio.timeout and wait_for raise it.
    py::object exc = borrowed(PyExc_TimeoutError)();
    raise_with_context(exc, context);
}

}  // namespace detail

// --- connections ---------------------------------------------------------------------------------

WsState ws_state(py::handle ws) {
    if (!ws || ws.is_none()) return WsState::Closed;
    py::object state = getattr_or(ws, "state", py::none());
    if (PyLong_Check(state.ptr())) {  // websockets' State is an IntEnum
        long n = py::int_(state).cast<long>();
        return n >= 0 && n <= 3 ? static_cast<WsState>(n) : WsState::Closed;
    }
    if (!state.is_none()) {  // a state named like the library's
        std::string name = py::str(getattr_or(state, "name", state)).cast<std::string>();
        if (name == "CONNECTING") return WsState::Connecting;
        if (name == "OPEN") return WsState::Open;
        if (name == "CLOSING") return WsState::Closing;
        return WsState::Closed;
    }
    // Only a `closed` flag, or nothing to read: we cannot tell it is gone, so it is used.
    py::object closed = getattr_or(ws, "closed", py::none());
    return !closed.is_none() && truthy(closed) ? WsState::Closed : WsState::Open;
}

bool is_connection_lost(py::handle exc) {
    if (!exc || exc.is_none()) return false;
    // TimeoutError is an OSError, but an expired limit says nothing about the connection.
    if (is_instance(exc, PyExc_TimeoutError)) return false;
    if (is_instance(exc, PyExc_OSError)) return true;
    static py::handle closed = [] {
        py::object c = global_or("websockets.exceptions", "ConnectionClosed", py::none());
        return c.release();
    }();
    return !closed.is_none() && is_instance(exc, closed);
}

bool is_connection_lost(const py::error_already_set& e) { return is_connection_lost(e.value()); }

Coro<> next_frame(py::object recv, bool any_close) {
    static PyObject* closed_ok =
        py::object(py::module_::import("websockets.exceptions").attr("ConnectionClosedOK")).release().ptr();
    static PyObject* closed_any =
        py::object(py::module_::import("websockets.exceptions").attr("ConnectionClosed")).release().ptr();
    Outcome<py::object> got = co_await settle(recv());
    if (!got.ok() && got.failed_with(any_close ? closed_any : closed_ok)) co_return py::none();
    co_return got.take();
}

}  // namespace kx
