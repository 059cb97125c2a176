// The error model's pieces: the converted exception, the exception tree, the exception map.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::error_model {

// VorelException: the one exception that leaves a wrapped operation.
void add_vorel_exception(py::module_& m);

// The KestrixError tree, created in its fixed order.
void add_exception_tree(py::module_& m);

// _DASHBOARD_URL, _REPOSITORY_URL, _EXCEPTION_MAP, and the guarded gym and Ray entries.
void add_exception_map(py::module_& m);

}  // namespace kx::error_model

// (title, summary, hint) of the first map entry that matches `e`, with e's text appended.
py::tuple determine_exception(py::object e);
