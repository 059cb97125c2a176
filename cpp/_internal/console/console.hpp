// The console module's pieces: news printers, the service status line, the progress banner.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::console {

// The module's own namespace: names the module documents as "looked up at every
// call" (RESET, _is_tty, safe_print, _print, GREEN, RED, time) are read from it at
// call time and can be rebound by tests.
extern kx::ModuleGlobals g_module;

// Joins positional arguments into one message: str() of each, one space between.
py::str join_message(const py::args& args);

// A copy of the caller's keywords with flush defaulting to true.
py::dict with_flush(const py::kwargs& kwargs);

// The plain text form of a value: format(value, "").
py::str text_form(py::handle value);

void add_news(py::module_& m);
void add_service(py::module_& m);
void add_banner(py::module_& m);

}  // namespace kx::console

// Bound names (the Python name is the C++ name).
void safe_print(py::args args, py::kwargs kwargs);
py::object _is_tty();
py::object _colour_printer(py::str colour);
py::object extract_trainer_id(py::object text, py::object tail);
py::object _status_colour(py::object level);
void service_info(py::object service, py::object level, py::object suffix, py::object remark);
