// globals.hpp: module globals looked up at call time, so tests and other modules can rebind them.
#pragma once

#include "runtime/pybind.hpp"

#include <string>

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

// A module's own namespace, read at call time. One per extension module, bound
// in its PYBIND11_MODULE body:
//
//   kx::ModuleGlobals g_module;                 // at namespace scope
//   g_module.bind(m);                           // in PYBIND11_MODULE
//   g_module("VorelLogger")(conn);              // wherever the module needs its own global
//
// Reading the dict directly costs one hash lookup and sees rebinding by tests
// (monkeypatch.setattr(module, name, ...)) at once.
class ModuleGlobals {
public:
    void bind(py::module_& m) {
        dict_ = py::object(m.attr("__dict__")).release().ptr();  // leaked on purpose
        name_ = py::str(m.attr("__name__")).cast<std::string>();
    }
    // The global `name`; AttributeError naming the module when it is absent.
    py::object operator()(const char* name) const {
        PyObject* v = dict_ ? PyDict_GetItemString(dict_, name) : nullptr;  // borrowed
        if (!v) {
            std::string msg = "module '" + name_ + "' has no attribute '" + name + "'";
            PyErr_SetString(PyExc_AttributeError, msg.c_str());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    // The global `name`, or `fallback` when absent.
    py::object get(const char* name, py::handle fallback) const {
        PyObject* v = dict_ ? PyDict_GetItemString(dict_, name) : nullptr;
        return py::reinterpret_borrow<py::object>(v ? py::handle(v) : fallback);
    }
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }

private:
    PyObject* dict_ = nullptr;
    std::string name_;
};

}  // namespace kx
