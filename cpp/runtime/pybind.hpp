// First include of every kestrix C++ file that touches Python: pybind11 and the `py` alias.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

// Symbols of the shared runtime library that modules call.
#define KX_API __attribute__((visibility("default")))
