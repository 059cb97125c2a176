// Converting an exception into a VorelException, printing its line, and reporting it once.
//
// The report triple is (title, summary, full_message): the three texts a
// reporter (category, event, text) receives. A reporter that raises still
// counts as having reported: the exception stops being pending, so the
// enclosing wrappers do not call their reporters again for the same failure.
#include <array>
#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "_internal/error_relay/error_relay.hpp"
#include "runtime/pybind.hpp"

namespace {

using kx::is_instance;
using kx::truthy;
using kx::error_relay::g_module;

// The explanation line: the title, the hint.
constexpr const char* EXPLANATION_LINE = "kestrix: {}. {}";
// The full message: the hint, where the error happened (its kind and name) and the exception's text;
// without the place when the caller names none.
constexpr const char* FULL_MESSAGE_AT = "{} | {} {}: {}";
constexpr const char* FULL_MESSAGE = "{} | {}";
// Stands in for the lookup's triple when the lookup itself fails.
constexpr const char* FALLBACK_TRIPLE[3] = {"kestrix error", "An error occurred that kestrix could not explain.",
                                            "If this keeps happening, report it with the details below."};

py::str text_form(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// (title, summary, hint) from determine_exception, or the fallback triple when
// the lookup or its unpacking fails with an ordinary exception.
std::array<py::object, 3> text_triple(py::handle e) {
    try {
        py::object result = g_module("determine_exception")(e);
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
        if (!it) throw py::error_already_set();
        std::array<py::object, 3> triple;
        for (auto& slot : triple) {
            PyObject* item = PyIter_Next(it.ptr());
            if (!item) {
                if (!PyErr_Occurred()) throw py::value_error("the lookup gave fewer than three texts");
                throw py::error_already_set();
            }
            slot = py::reinterpret_steal<py::object>(item);
        }
        PyObject* extra = PyIter_Next(it.ptr());
        if (extra) {
            Py_DECREF(extra);
            throw py::value_error("the lookup gave more than three texts");
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return triple;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    } catch (py::value_error&) {
    }
    return {py::str(FALLBACK_TRIPLE[0]), py::str(FALLBACK_TRIPLE[1]), py::str(FALLBACK_TRIPLE[2])};
}

// str() of a converted exception is one fixed sentence, and a traceback, logging.exception and
// pytest show nothing more of it; inside an AsyncVectorEnv child no console line is printed either.
// Its notes (PEP 678), which every traceback prints under that sentence, say what failed and what to
// do: "<title>. <summary>", then the hint. They are kept in the instance's dictionary, so pickling and
// the copy gymnasium's AsyncVectorEnv re-raises carry them; a report, which clears the summary, does not.
constexpr const char* SUMMARY_NOTE = "{}. {}";

void add_notes(py::handle converted, const std::array<py::object, 3>& triple) {
    py::object add_note = converted.attr("add_note");
    add_note(py::str(SUMMARY_NOTE).format(triple[0], triple[1]));
    add_note(py::str(triple[2]));
}

py::str explanation_line(const std::array<py::object, 3>& triple) {
    return py::str(EXPLANATION_LINE).format(triple[0], triple[2]);
}

}  // namespace

namespace kx::error_relay {

kx::ModuleGlobals g_module;

py::str exception_text(py::handle e) {
    try {
        return text_form(e);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    try {
        return py::repr(e);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    return py::str(std::string("<") + Py_TYPE(e.ptr())->tp_name + " whose text cannot be shown>");
}

}  // namespace kx::error_relay

py::object _fire_and_forget(py::object coro) {
    py::object asyncio = g_module("asyncio");
    py::object loop;
    try {
        loop = asyncio.attr("get_running_loop")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (!loop) {
        // No loop runs on this thread: run the report on a private loop, leaving
        // the thread's event-loop setting alone (asyncio.run would reset it).
        py::object runner = asyncio.attr("Runner")(py::arg("loop_factory") = asyncio.attr("new_event_loop"));
        try {
            runner.attr("run")(coro);
        } catch (py::error_already_set&) {
            runner.attr("close")();
            throw;
        }
        runner.attr("close")();
        return py::none();
    }
    // The loop holds only a weak reference to its tasks: keep the report alive until done.
    py::object task = loop.attr("create_task")(coro);
    py::object tasks = g_module("_report_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
    return py::none();
}

py::object report_exception(py::object exc, py::object reporter) {
    if (!truthy(reporter) || !truthy(exc.attr("pending_report")) || !truthy(exc.attr("title")) ||
        !truthy(exc.attr("summary")) || !truthy(exc.attr("full_message")))
        return exc;
    try {
        py::object first = exc.attr("title");
        py::object second = exc.attr("summary");
        py::object third = exc.attr("full_message");
        py::object is_coro_fn = g_module("asyncio").attr("iscoroutinefunction")(reporter);
        if (truthy(is_coro_fn)) {
            g_module("_fire_and_forget")(reporter(first, second, third));
        } else {
            reporter(first, second, third);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and its kin: still pending
        // Swallowed: the reporter had its one call for this exception.
    }
    exc.attr("pending_report") = false;
    exc.attr("summary") = py::none();
    exc.attr("full_message") = py::none();
    return exc;
}

py::object print_exception(py::object e, py::object is_error) {
    if (is_instance(e, g_module(kx::err::VorelException))) return e;
    auto triple = text_triple(e);
    py::object printer = g_module(truthy(is_error) ? "bad_news" : "warn_news");
    printer(explanation_line(triple));
    return py::none();
}

py::object create_exception(py::object e, py::object where_kind, py::object where_name, py::object announce) {
    py::object vorel = g_module(kx::err::VorelException);
    if (is_instance(e, vorel)) return e;
    auto triple = text_triple(e);
    if (truthy(announce) && !truthy(kx::getattr_or(e, kx::error_model::MADE_HERE_INSTEAD_ATTR, py::bool_(false))) &&
        !truthy(kx::getattr_or(e, kx::error_model::CALLERS_TO_CATCH_ATTR, py::bool_(false))))
        g_module("bad_news")(explanation_line(triple));
    py::str full;
    py::str text = kx::error_model::cut_text(kx::error_relay::exception_text(e));
    if (truthy(where_kind) && truthy(where_name)) {
        full = py::str(FULL_MESSAGE_AT).format(triple[2], where_kind, where_name, text);
    } else {
        full = py::str(FULL_MESSAGE).format(triple[2], text);
    }
    py::object cls = kx::error_relay::converted_class(kx::getattr_or(e, kx::error_model::REMOTE_TYPE_ATTR, py::none()));
    py::object converted = cls(py::arg("title") = triple[0], py::arg("hint") = triple[2],
                               py::arg("summary") = triple[1], py::arg("full_message") = full);
    // Also the remote failure's own class: it reads as that class reads locally, the environment's
    // own message (gymnasium's tests log f"{e}" of a DependencyNotInstalled); the fixed text stays
    // for VorelException alone, and the title, summary and hint stay in the notes and attributes.
    py::object own = kx::getattr_or(e, kx::error_model::REMOTE_MESSAGE_ATTR, py::none());
    if (!cls.is(vorel) && PyUnicode_Check(own.ptr()))
        converted.attr("args") = py::make_tuple(kx::error_model::cut_text(py::reinterpret_borrow<py::str>(own)));
    add_notes(converted, triple);
    return converted;
}
