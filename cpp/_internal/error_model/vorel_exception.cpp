// VorelException: the converted exception, outside the KestrixError tree.
//
// Every converted instance has the same str(): the failure's facts live in its attributes
// (title, summary, hint, pending_report, full_message, context), never in args. The one exception is
// a converted remote failure that is also the remote class (the error relay's remote kinds): its
// args are the remote exception's own message, as that class reads locally.
//
// It can also be built from one value, as code outside kestrix rebuilds an exception it received:
// gymnasium's AsyncVectorEnv re-raises a subprocess's error as `type(error)(error)`. Without that
// form the user read "TypeError: incompatible function arguments" in place of any of our texts.
// Built from another VorelException it is a copy of it whose str() is the explanation the console
// line gives ("<title>. <hint>"), since the fixed message alone tells the reader nothing; built from
// anything else its str() is that value's text.
//
// Because args no longer follows the constructor's parameters, the base class's pickling would
// rebuild it wrongly (or fail); the __reduce__ below rebuilds it from its attributes and restores
// args, so it crosses process boundaries (Stable-Baselines3 subprocesses, Ray workers, an
// AsyncVectorEnv's error queue) and copy.copy intact.
#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

constexpr const char* FIXED_MESSAGE =
    "A kestrix operation failed; see the exception's title, summary, hint and full_message.";
// Between the title and the hint of a copy's text, as in the console's explanation line.
constexpr const char* COPY_SEPARATOR = ". ";

// The class object, kept for super(); deliberately leaked like every cached Python object.
PyObject* vorel_class = nullptr;

py::object base_of(py::handle self) {
    return py::module_::import("builtins").attr("super")(py::handle(vorel_class), self);
}

void store_fields(py::handle self, py::object title, py::object summary, py::object hint, py::object full_message,
                  py::object context) {
    // Assignment order is the order of the instance's attribute dictionary.
    py::setattr(self, "title", title);
    py::setattr(self, "summary", summary);
    py::setattr(self, "hint", hint);
    py::setattr(self, "pending_report", py::bool_(true));
    py::setattr(self, "full_message", full_message);
    py::setattr(self, "context", context);
}

// A copy of `source`: its fields (and whatever else its dictionary holds), and as text the
// explanation "<title>. <hint>" when both are texts and the source reads as the fixed message, else
// the source's own text (a converted error that is also the remote class reads as that class does).
void copy_from(py::handle self, py::handle source, py::object context) {
    py::none none;
    py::object title = kx::getattr_or(source, "title", none);
    py::object hint = kx::getattr_or(source, "hint", none);
    py::object text;
    py::object args = kx::getattr_or(source, "args", py::tuple());
    bool fixed = false;
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1) {
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(args.ptr(), 0), py::str(FIXED_MESSAGE).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        fixed = same == 1;
    }
    if (fixed && PyUnicode_Check(title.ptr()) && PyUnicode_Check(hint.ptr()))
        text = py::str("{}{}{}").format(title, COPY_SEPARATOR, hint);
    else
        text = py::str(source);
    base_of(self).attr("__init__")(kx::error_model::cut_text(text));
    store_fields(self, title, kx::getattr_or(source, "summary", none), hint,
                 kx::getattr_or(source, "full_message", none), context);
    py::object state = kx::getattr_or(source, "__dict__", none);
    if (PyDict_Check(state.ptr())) py::object(self.attr("__dict__")).attr("update")(state);
}

void vorel_init(py::object self, py::object title, py::object summary, py::object hint, py::object full_message,
                py::object context) {
    if (summary.is_none() && hint.is_none() && full_message.is_none()) {
        // Built from one value (see the top of the file).
        if (PyObject_IsInstance(title.ptr(), vorel_class) == 1) return copy_from(self, title, context);
        py::str text = kx::error_model::cut_text(py::str(title));
        base_of(self).attr("__init__")(text);
        store_fields(self, py::none(), py::none(), py::none(), text, context);
        return;
    }
    base_of(self).attr("__init__")(FIXED_MESSAGE);
    store_fields(self, title, summary, hint, full_message, context);
}

// BaseException's own text, never the next class's: a converted exception that is also a KeyError
// (remote_kinds in the error relay) would otherwise show its text quoted.
py::object vorel_str(py::object self) { return py::handle(PyExc_BaseException).attr("__str__")(self); }

py::tuple vorel_reduce(py::object self) {
    py::none none;
    py::tuple ctor_args = py::make_tuple(kx::getattr_or(self, "title", none), kx::getattr_or(self, "summary", none),
                                         kx::getattr_or(self, "hint", none), kx::getattr_or(self, "full_message", none),
                                         kx::getattr_or(self, "context", none));
    // The state carries pending_report, any field cleared by a report, and args: an exception's
    // __setstate__ sets each entry as an attribute, and `args` is the base class's own.
    py::dict state;
    py::object own = kx::getattr_or(self, "__dict__", none);
    // A copy: py::dict(own) would be the instance's own dictionary, which must not gain `args`.
    if (PyDict_Check(own.ptr())) {
        PyObject* copied = PyDict_Copy(own.ptr());
        if (!copied) throw py::error_already_set();
        state = py::reinterpret_steal<py::dict>(copied);
    }
    state["args"] = self.attr("args");
    return py::make_tuple(py::type::handle_of(self), ctor_args, state);
}

}  // namespace

namespace kx::error_model {

void add_vorel_exception(py::module_& m) {
    py::object cls =
        kx::make_class(kx::err::VorelException, m.attr("__name__"), py::make_tuple(py::handle(PyExc_Exception)));
    vorel_class = cls.inc_ref().ptr();
    py::none none;
    kx::def_method(cls, "__init__", &vorel_init, py::arg("title"), py::arg("summary") = none, py::arg("hint") = none,
                   py::arg("full_message") = none, py::arg("context") = none);
    kx::def_method(cls, "__str__", &vorel_str);
    kx::def_method(cls, "__reduce__", &vorel_reduce);
    m.attr(kx::err::VorelException) = cls;
}

}  // namespace kx::error_model
