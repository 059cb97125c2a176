// globals.hpp: module globals looked up at call time, so tests and other modules can rebind them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/pybind.hpp"

namespace kx {

// `module.name` as it is now (never cached: a rebinding takes effect at the next call).
inline py::object global(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// `module.name`, or `fallback` when the module cannot be imported or lacks the name.
inline py::object global_or(const char* module, const char* name, py::object fallback) {
    try {
        return py::getattr(py::module_::import(module), name, fallback);
    } catch (py::error_already_set&) {
        return fallback;
    }
}

// Another module a module works with, bound as one of its globals under `name`: `module.attr`, or
// the module itself when `attr` is null. `when` says when it is imported: at load (the module
// cannot work without it), or at its first use (it imports this module itself, or it is a framework
// that may not be installed).
enum class Bind { AtLoad, AtFirstUse };
struct Collaborator {
    const char* name;
    const char* module;
    const char* attr = nullptr;
    Bind when = Bind::AtLoad;
};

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
    // Names the module's collaborators, once, in its binding table: those bound at load are
    // imported now; the others on their first read. Either way a body reads them as globals
    // (g_module("EnvWorker")), so a test's rebinding takes effect at once.
    void collaborators(py::module_& m, std::initializer_list<Collaborator> rows) {
        for (const Collaborator& c : rows) {
            if (c.when == Bind::AtLoad)
                m.attr(c.name) = import_collaborator(c);
            else
                deferred_.push_back(c);
        }
    }
    // The global `name`; AttributeError naming the module when it is absent.
    py::object operator()(const char* name) const {
        PyObject* v = lookup(name);  // borrowed
        if (!v) v = first_use(name);
        if (!v) {
            std::string msg = "module '" + name_ + "' has no attribute '" + name + "'";
            PyErr_SetString(PyExc_AttributeError, msg.c_str());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    // The global `name`, or `fallback` when absent.
    py::object get(const char* name, py::handle fallback) const {
        PyObject* v = lookup(name);
        return py::reinterpret_borrow<py::object>(v ? py::handle(v) : fallback);
    }
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }

private:
    static py::object import_collaborator(const Collaborator& c) {
        py::object mod = py::module_::import(c.module);
        return c.attr ? py::object(mod.attr(c.attr)) : mod;
    }
    // Imports a collaborator bound at first use into the namespace; null when `name` is none.
    PyObject* first_use(const char* name) const {
        for (const Collaborator& c : deferred_) {
            if (std::string(c.name) != name) continue;
            py::object value = import_collaborator(c);
            if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
            return PyDict_GetItemString(dict_, name);
        }
        return nullptr;
    }

    // The global `name` (borrowed), null when absent. Read through an interned str kept per call
    // site's text, so that a read builds and hashes no new str; a kept text is checked against `name`
    // (a pointer may be reused for another text). Past KEY_CACHE_LIMIT texts a read builds its str.
    PyObject* lookup(const char* name) const {
        if (!dict_) return nullptr;
        auto it = keys_.find(name);
        if (it == keys_.end() || std::strcmp(PyUnicode_AsUTF8(it->second), name) != 0) {
            if (it == keys_.end() && keys_.size() >= KEY_CACHE_LIMIT) return PyDict_GetItemString(dict_, name);
            PyObject* key = PyUnicode_InternFromString(name);
            if (!key) throw py::error_already_set();
            if (it == keys_.end()) {
                it = keys_.emplace(name, key).first;
            } else {
                Py_DECREF(it->second);
                it->second = key;
            }
        }
        return PyDict_GetItem(dict_, it->second);
    }

    static constexpr size_t KEY_CACHE_LIMIT = 512;
    PyObject* dict_ = nullptr;
    std::string name_;
    std::vector<Collaborator> deferred_;
    // Raw references, held for good (a replaced text's is released): like dict_, they must outlive
    // the interpreter's finalization.
    mutable std::unordered_map<const char*, PyObject*> keys_;
};

}  // namespace kx
