// globals.hpp: module globals looked up at call time, so tests and other modules can rebind them.
#pragma once

#include "runtime/pybind.hpp"

namespace kx {

// `module.name` as it is now (never cached: a rebinding takes effect at the next call).
inline py::object global(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

// `module.name`, or `fallback` when the module cannot be imported or lacks the name.
inline py::object global_or(const char* module, const char* name, py::object fallback) {
    try {
        return py::getattr(py::module_::import(module), name, fallback);
    } catch (py::error_already_set&) {
        return fallback;
    }
}

}  // namespace kx
