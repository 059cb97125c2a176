// What leaves a wrapped call that failed: the one place a failure is converted.
//
// Python raises inside an `except` block with the caught failure as the
// implicit __context__ of anything new; here the caught failure is made the
// handled exception while the conversion runs, so the converted exception, a
// SystemExit, and any failure of the conversion itself (error_class refusing
// its text, a callable without __name__, a reporter's KeyboardInterrupt) all
// carry it as their context, exactly as they would in Python.
#include "_internal/error_names.hpp"
#include "_internal/error_relay/error_relay.hpp"
#include "runtime/pybind.hpp"

namespace {

using kx::is_instance;
using kx::truthy;
using kx::error_relay::g_module;

enum Option { ErrorClass, ErrorMessage, Reporter, Announce, ExitOnError };

// Makes `exc` the exception being handled until the scope ends.
class Handling {
public:
    explicit Handling(py::handle exc) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }
    ~Handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;
};

// Raises `exc` as Python's `raise exc` would inside the handler: chained to the handled exception.
[[noreturn]] void raise_new(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void exit_process() {
    py::object exit = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(1);
    raise_new(exit);
}

}  // namespace

namespace kx::error_relay {

void raise_from_failure(py::handle func, py::handle options, py::error_already_set& caught) {
    py::object e = caught.value();
    // KeyboardInterrupt, SystemExit, GeneratorExit, CancelledError: untouched. So is a warning that a
    // filter of the caller's turned into an error (-W error, pytest's filterwarnings): its category is
    // what the filter and the caller's `except` name, as for the same warning of a local call.
    if (!is_instance(e, PyExc_Exception) || is_instance(e, PyExc_Warning)) throw caught;
    // As Python's `except` gives it: the handled failure holds the frames it was raised through (the
    // converted exception's context shows them, and a simulator's error reply quotes them).
    py::object held = py::reinterpret_steal<py::object>(PyException_GetTraceback(e.ptr()));
    const py::object& trace = caught.trace();
    if (!held && trace && !trace.is_none() && PyException_SetTraceback(e.ptr(), trace.ptr()) < 0)
        throw py::error_already_set();

    Handling handling(e);
    py::tuple opts = py::reinterpret_borrow<py::tuple>(options);

    if (is_instance(e, g_module(kx::err::VorelException))) {
        // Converted further down: offer it to this site's reporter, never convert it again.
        py::object reported = g_module("report_exception")(e, opts[Reporter]);
        if (truthy(opts[ExitOnError])) exit_process();
        if (reported.is(e)) throw caught;  // the same object, with its own traceback and context
        raise_new(reported);
    }

    py::object failure = e;
    py::object error_class = opts[ErrorClass];
    py::object error_message = opts[ErrorMessage];
    if (truthy(error_class) || truthy(error_message)) {
        py::tuple known = py::tuple(g_module("_EXCEPTION_MAP"));
        if (!is_instance(e, known)) {
            if (truthy(error_message)) {
                // The message goes first; the failure's own arguments follow, all of them.
                py::tuple old_args = e.attr("args");
                e.attr("args") = py::make_tuple(error_message) + old_args;
            }
            if (truthy(error_class))
                failure =
                    error_class(truthy(error_message) ? py::object(error_message) : py::object(exception_text(e)));
        }
    }
    py::object where_kind = py::type::handle_of(func).attr("__name__");
    py::object where_name = func.attr("__name__");
    py::object converted = g_module("create_exception")(failure, where_kind, where_name, opts[Announce]);
    if (truthy(opts[ExitOnError])) exit_process();  // converted, maybe announced, never reported
    raise_new(converted);
}

}  // namespace kx::error_relay
