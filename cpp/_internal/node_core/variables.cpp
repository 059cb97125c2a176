// variables.cpp: the node's shared variables and its named tasks.
#include "_internal/error_names.hpp"
#include "node.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::node {

// Re-declaring a name replaces its spec; a None initial stores no value, so get_var falls back to
// its default until set_var is called.
void declare_var(py::object self, py::object name, py::object spec, py::object initial) {
    self.attr("var_specs")[name] = spec;
    if (!initial.is_none()) self.attr("var_values")[name] = initial;
}

py::object get_var(py::object self, py::object name, py::object dflt) {
    return self.attr("var_values").attr("get")(name, dflt);
}

// A name counts as undeclared when its spec lookup yields None, including one declared with a None
// spec; the KeyError message shows the name's repr.
void set_var(py::object self, py::object name, py::object value) {
    if (self.attr("var_specs").attr("get")(name).is_none()) {
        PyErr_SetObject(PyExc_KeyError,
                        py::str("Shared variable {} is not declared on this node.").format(py::repr(name)).ptr());
        throw py::error_already_set();
    }
    self.attr("var_values")[name] = value;
}

// Goes through self.set_var, so an override on the Python object also decides which pairs are
// accepted.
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
            failure =
                kx::text(pair[0]) + " = " + kx::text(py::repr(pair[1])) + ERROR_SEPARATOR + kx::safe_text(e.value());
        }
        // The report is sent outside the catch block, since a coroutine cannot co_await inside a
        // handler; the failure text only records which pair failed.
        if (!failure.empty()) co_await send_report(self, EVENT_VARIABLE_REJECTED, failure, py::none());
    }
    co_return py::none();
}

// On a duplicate name the existing task is kept: the clash is reported, the new coroutine closed,
// and DuplicateOptionError raised.
void add_task(py::object self, py::object name, py::object coro) {
    py::dict tasks = self.attr("tasks");
    if (tasks.contains(name)) {
        std::string message = "A task named " + kx::text(py::repr(name)) + " already exists on this node.";
        self.attr("report_sync")(REPORT_CATEGORY, EVENT_DUPLICATE_TASK, py::arg("text") = message,
                                 py::arg("loop") = self.attr("loop"));
        if (py::hasattr(coro, "close")) coro.attr("close")();  // never started: no "never awaited" warning
        kx::raise(g_module("error_model").attr(kx::err::DuplicateOptionError), message);
    }
    tasks[name] = self.attr("loop").attr("create_task")(coro);
}

// An unknown name is ignored; the entry is removed even when its task has already finished.
void cancel_task(py::object self, py::object name) {
    py::object task = self.attr("tasks").attr("pop")(name, py::none());
    if (!task.is_none() && !kx::truthy(task.attr("done")())) task.attr("cancel")();
}

}  // namespace kx::node
