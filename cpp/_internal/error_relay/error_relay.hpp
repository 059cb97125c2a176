// The error relay's pieces: conversion and reporting, and the failure wrapper.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::error_relay {

using kx::is_instance;
using kx::truthy;

// The module's own namespace: report_exception, create_exception, VorelException,
// _EXCEPTION_MAP and the rest are read from it at call time, so rebinding them
// (monkeypatching the module) takes effect at once.
extern kx::ModuleGlobals g_module;

// The exception's text (format(e, "")), else its repr(), else a fixed text:
// an exception whose __str__ raises must not stop its own conversion. Unlike
// kx::safe_text, its repr() is tried before the type alone is named.
py::str exception_text(py::handle e);

// Wraps `func` for the option tuple (error_class, error_message, reporter,
// announce, exit_on_error); chooses the coroutine wrapper when asyncio says
// func is a coroutine function. The identity of func is not copied here.
py::object make_wrapper(py::object func, py::tuple options);

// The class a failure is converted into: VorelException, or, for a remote failure whose class
// (`remote_name`, the raise site's REMOTE_TYPE_ATTR) the trainer holds too, VorelException and that
// class as one (remote_kinds.cpp).
py::object converted_class(py::handle remote_name);

// Called with a failure of a wrapped call: never returns, throws what leaves the wrapper.
[[noreturn]] void raise_from_failure(py::handle func, py::handle options, py::error_already_set& caught);

}  // namespace kx::error_relay

// Bound names (the Python name is the C++ name).
py::object _fire_and_forget(py::object coro);
py::object report_exception(py::object exc, py::object reporter);
py::object print_exception(py::object e, py::object is_error);
py::object create_exception(py::object e, py::object where_kind, py::object where_name, py::object announce);
// The module's __getattr__: "VorelException[<remote class>]" made again by its name (unpickling).
py::object __getattr__(py::str name);
py::object VorelHandler(py::object func, py::object error_class, py::object error_message, py::object reporter,
                        py::object announce, py::object exit_on_error);
