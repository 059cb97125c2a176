// transport.hpp: the parts of kestrix._internal.transport, shared by its files.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

#include <utility>

namespace kx::transport {

// --- module namespace (set once by the module init) -----------------------------------------

// Keeps the module's globals so that names the module itself defines or imports
// (`Transport`, `VorelLogger`, `Timeouts`) are read at call time from there: a test
// or another module that rebinds them is honoured at the next call.
void remember_module(py::module_& m);
py::object module_global(const char* name);

// getattr(obj, name, fallback) with Python's rule: only AttributeError means "absent".
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// --- Transport and its adapters (adapters.cpp) ----------------------------------------------

void define_transport(py::module_& m);
void define_adapters(py::module_& m);
py::object adapt_socket(py::object sock);

// --- ConnectionPolicy (policy.cpp) ----------------------------------------------------------

py::object dataclass_py310(py::args args, py::kwargs kwargs);
void define_connection_policy(py::module_& m);

// --- Communicator (communicator.cpp) --------------------------------------------------------

void define_communicator(py::module_& m);

}  // namespace kx::transport
