// releases.cpp: the releases of the distributions an environment's code comes from, told to the trainer with its make.
//
// A simulator may hold another release of a package than the trainer that makes its environment there (its own
// install, older or newer): the id and its registration the same, its code not, the environment steps otherwise
// than the user's local one without a word. So a make reply tells the releases of what the environment's code comes
// from, and the trainer names each one that differs from its own (learner/releases.hpp). What counts:
// - the distribution of its entry point (its module's top-level package), and of every class the environment is
//   made of (its type's bases: a factory's class, a base class of another package);
// - the distributions those modules import (a module or a name taken from one, in their globals: mujoco for
//   gymnasium's MuJoCo environments);
// - the distributions of every module the make imported first (an import inside a constructor).
// The interpreter's own modules have no distribution, and the package's own is no environment's code.
//
// Hazards:
// - importlib.metadata's map of top-level modules to distributions reads every installed distribution's files
//   (tens to hundreds of milliseconds): once per process (runtime/distributions.hpp), and each module's imports once
//   per module, so that a make after the first costs a few dictionary lookups.
// - What a make imported is what sys.modules holds after the count it held before: modules are added at its end,
//   and a make that imports nothing costs nothing there. (A module removed during the make shifts the count: a few
//   modules imported just before it then count as its own, which only adds names to compare.)
// - Only attributes of modules, classes and functions are read (__name__, __module__): an instance's attribute
//   may be any code of the environment's package.
#include <string>

#include "_internal/environment/env_host/creation.hpp"
#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/distributions.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

namespace {

// The top-level name of a dotted module name, or None for anything that is not one.
py::object top_of(py::handle module_name) {
    if (!PyUnicode_Check(module_name.ptr()) || PyUnicode_GET_LENGTH(module_name.ptr()) == 0) return py::none();
    return py::tuple(py::str(module_name).attr("partition")("."))[0];
}

// The module a module object, class or function was defined in (its name), else None.
py::object defined_in(py::handle value) {
    if (PyModule_Check(value.ptr())) return kx::getattr_or(value, "__name__", py::none());
    if (PyType_Check(value.ptr()) || PyFunction_Check(value.ptr()) || PyCFunction_Check(value.ptr()))
        return kx::getattr_or(value, "__module__", py::none());
    return py::none();
}

// The top-level names module `module_name` imports (its globals' modules, classes and functions), once per module.
py::set imports_of(py::handle module_name) {
    py::dict cache = g_module.dict().attr("setdefault")("_imports_by_module", py::dict());
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), module_name.ptr());  // borrowed
    if (hit) return py::reinterpret_borrow<py::set>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::set tops;
    py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
    PyObject** dict = module.is_none() || !PyModule_Check(module.ptr()) ? nullptr : _PyObject_GetDictPtr(module.ptr());
    if (dict && *dict) {
        py::list values = py::reinterpret_borrow<py::dict>(*dict).attr("values")();  // a copy: imports may follow
        for (py::handle value : values) {
            py::object top = top_of(defined_in(value));
            if (!top.is_none()) tops.add(top);
        }
    }
    cache[module_name] = tops;
    return tops;
}

// The module of an entry point: the text before ':' of "module:attribute", else the callable's own module.
py::object entry_module(py::handle entry_point) {
    if (PyUnicode_Check(entry_point.ptr())) {
        py::tuple parts = py::str(entry_point).attr("partition")(":");
        return kx::truthy(parts[1]) ? py::object(parts[0]) : py::object(py::none());
    }
    return entry_point.is_none() ? py::object(py::none()) : defined_in(entry_point);
}

// The entry point of the id as this simulator's registry holds it, or of the trainer's EnvSpec made.
py::object registered_entry(const KeyRequest& r) {
    if (!r.made_as.is_none()) return kx::getattr_or(r.made_as, wire::SPEC_ENTRY_POINT, py::none());
    if (!PyUnicode_Check(r.env_id.ptr())) return py::none();
    py::object found = g_module("gym").attr("registry").attr("get")(r.env_id);
    return found.is_none() ? py::object(py::none()) : kx::getattr_or(found, wire::SPEC_ENTRY_POINT, py::none());
}

}  // namespace

Py_ssize_t modules_now() { return py::len(py::module_::import("sys").attr("modules")); }

py::dict code_releases(const KeyRequest& r, py::handle env, Py_ssize_t modules_before) {
    py::set code;  // the module names the environment's code is in
    auto add_module = [&](py::handle name) {
        if (PyUnicode_Check(name.ptr())) code.add(name);
    };
    add_module(entry_module(r.entry_point));
    add_module(entry_module(registered_entry(r)));
    add_module(entry_module(r.env_id));  // the module of a "module:Id" id
    if (!env.is_none()) {
        py::object itself = kx::getattr_or(env, "unwrapped", py::reinterpret_borrow<py::object>(env));
        for (py::handle cls : py::reinterpret_borrow<py::tuple>(py::type::handle_of(itself).attr("__mro__")))
            add_module(kx::getattr_or(cls, "__module__", py::none()));
    }
    py::set tops;
    for (py::handle name : code) {
        tops.add(top_of(name));
        for (py::handle imported : imports_of(name)) tops.add(imported);
    }
    // sys.modules keeps the order its modules were imported in: the make's own come after the count before it.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (py::len(modules) > static_cast<size_t>(modules_before)) {
        py::list names(modules);
        for (Py_ssize_t i = modules_before; i < static_cast<Py_ssize_t>(py::len(names)); ++i)
            tops.add(top_of(names[i]));
    }
    py::object own = py::module_::import("sys").attr("stdlib_module_names");
    py::dict releases;
    for (py::handle top : tops) {
        if (top.is_none() || py::str(top).equal(py::str(PACKAGE_NAME))) continue;
        int interpreters = PySequence_Contains(own.ptr(), top.ptr());
        if (interpreters < 0) throw py::error_already_set();
        if (interpreters == 1) continue;
        for (py::handle dist : kx::distributions_providing(top)) {
            py::object release = kx::distribution_release(dist);
            if (!release.is_none()) releases[dist] = release;
        }
    }
    return releases;
}

}  // namespace kx::env_host
