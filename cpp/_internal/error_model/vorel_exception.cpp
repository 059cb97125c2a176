// VorelException: the converted exception, outside the KestrixError tree.
//
// Every instance has the same str(): the failure's facts live in its attributes
// (title, summary, hint, pending_report, full_message, context), never in args.
// Because args is that fixed message while __init__ takes four values, the base
// class's pickling would rebuild it as VorelException(<message>) and fail; the
// __reduce__ below rebuilds it from its attributes, so it crosses process
// boundaries (Stable-Baselines3 subprocesses, Ray workers) and copy.copy intact.
#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

constexpr const char* FIXED_MESSAGE =
    "A kestrix operation failed; see the exception's title, summary, hint and full_message.";

// The class object, kept for super(); deliberately leaked like every cached Python object.
PyObject* vorel_class = nullptr;

void vorel_init(py::object self, py::object title, py::object summary, py::object hint, py::object full_message,
                py::object context) {
    py::module_::import("builtins").attr("super")(py::handle(vorel_class), self).attr("__init__")(FIXED_MESSAGE);
    // Assignment order is the order of the instance's attribute dictionary.
    py::setattr(self, "title", title);
    py::setattr(self, "summary", summary);
    py::setattr(self, "hint", hint);
    py::setattr(self, "pending_report", py::bool_(true));
    py::setattr(self, "full_message", full_message);
    py::setattr(self, "context", context);
}

py::object vorel_str(py::object self) {
    return py::module_::import("builtins").attr("super")(py::handle(vorel_class), self).attr("__str__")();
}

py::tuple vorel_reduce(py::object self) {
    py::none none;
    py::tuple ctor_args = py::make_tuple(kx::getattr_or(self, "title", none), kx::getattr_or(self, "summary", none),
                                         kx::getattr_or(self, "hint", none), kx::getattr_or(self, "full_message", none),
                                         kx::getattr_or(self, "context", none));
    // The state dictionary carries pending_report and any field cleared by a report.
    return py::make_tuple(py::type::handle_of(self), ctor_args, kx::getattr_or(self, "__dict__", none));
}

}  // namespace

namespace kx::error_model {

void add_vorel_exception(py::module_& m) {
    py::object cls =
        kx::make_class(kx::err::VorelException, m.attr("__name__"), py::make_tuple(py::handle(PyExc_Exception)));
    vorel_class = cls.inc_ref().ptr();
    kx::def_method(cls, "__init__", &vorel_init, py::arg("title"), py::arg("summary"), py::arg("hint"),
                   py::arg("full_message"), py::arg("context") = py::none());
    kx::def_method(cls, "__str__", &vorel_str);
    kx::def_method(cls, "__reduce__", &vorel_reduce);
    m.attr(kx::err::VorelException) = cls;
}

}  // namespace kx::error_model
