// capsules.hpp: typed seams between modules' C++: a struct that one module publishes as a capsule,
// imported once by the modules that call it.
//
// A capsule's name is where it lives: "package.module.attribute". The providing module's header
// declares the struct and the name; a caller writes `kx::seam<relay::Borrow>(relay::BORROW_CAPSULE)`
// and holds C++ functions, never the provider's Python attributes.
//
// Hazards:
// - The pointer is kept per struct type, so a struct is published under one name only (each
//   provider header declares its own struct).
// - The first call imports the provider: it needs the GIL, and must not run while the provider is
//   itself being imported (its capsule is not set yet: that is the clear error below, not a crash).
// - Two threads may both find the pointer missing and import it; both store the same pointer.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/pybind.hpp"

namespace kx {

namespace detail {

// A capsule name's two halves: the provider module's dotted name (before the last dot) and the
// attribute that holds the capsule (after it).
inline std::pair<std::string, std::string> capsule_parts(std::string_view full) {
    std::size_t dot = full.rfind('.');
    return {std::string(full.substr(0, dot == std::string_view::npos ? 0 : dot)),
            std::string(full.substr(dot == std::string_view::npos ? 0 : dot + 1))};
}

// Raises the ImportError that names the seam `full`, caused by the error being handled; interruptions
// pass as they are.
[[noreturn]] inline void raise_unpublished(py::error_already_set& e, std::string_view full) {
    if (!e.matches(PyExc_Exception)) throw;
    py::raise_from(e, PyExc_ImportError, ("the C++ seam " + std::string(full) + " is not published").c_str());
    throw py::error_already_set();
}

// The provider module of the capsule `name`, imported; its import's failure is the ImportError
// naming the seam, caused by what failed.
inline py::object import_provider(const char* name) {
    try {
        return py::module_::import(capsule_parts(name).first.c_str());
    } catch (py::error_already_set& e) {
        raise_unpublished(e, name);
    }
}

// The pointer the provider holds under the capsule's attribute, or null when it holds none there (no
// such attribute, or not a capsule of exactly that name). Only an attribute that is missing reads as
// absent; any other failure of reading it is raised.
inline void* capsule_in(py::handle provider, const char* name) {
    PyObject* found = PyObject_GetAttrString(provider.ptr(), capsule_parts(name).second.c_str());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    py::object holder = py::reinterpret_steal<py::object>(found);
    if (!PyCapsule_IsValid(holder.ptr(), name)) return nullptr;
    return PyCapsule_GetPointer(holder.ptr(), name);
}

// The pointer the capsule named `name` holds, or null while its provider holds none: the provider
// imported, the attribute read and checked as a capsule of exactly that name. A failure of either is
// an ImportError naming the capsule, caused by what failed; interruptions pass as they are.
inline void* find_capsule(const char* name) {
    py::object provider = import_provider(name);
    try {
        return capsule_in(provider, name);
    } catch (py::error_already_set& e) {
        raise_unpublished(e, name);
    }
}

// As find_capsule, with a provider that holds none raised as the same ImportError.
inline void* import_capsule(const char* name) {
    void* pointer = find_capsule(name);
    if (!pointer) throw py::import_error("the C++ seam " + std::string(name) + " is not published");
    return pointer;
}

template <class T>
std::atomic<const T*>& seam_cell() {
    static std::atomic<const T*> cell{nullptr};
    return cell;
}

}  // namespace detail

// The struct that the capsule `name` holds, imported at the first call and kept for the life of the
// process (the provider publishes a static). The first call needs the GIL; later ones only read the
// kept pointer and may run without it. Raises ImportError when the provider cannot be imported or
// publishes no such capsule.
template <class T>
const T& seam(const char* name) {
    std::atomic<const T*>& cell = detail::seam_cell<T>();
    const T* found = cell.load(std::memory_order_acquire);
    if (!found) {
        found = static_cast<const T*>(detail::import_capsule(name));
        cell.store(found, std::memory_order_release);
    }
    return *found;
}

// As seam, but null (no error) while the provider holds no such capsule (a stand-in module in its
// place): a caller with another way to do the work takes it, and the seam is looked for again at the
// next call. Only the missing capsule reads as absent: a provider that fails to import is the
// ImportError of seam, caused by its own failure.
template <class T>
const T* seam_if_present(const char* name) {
    if (const T* found = detail::seam_cell<T>().load(std::memory_order_acquire)) return found;
    if (!detail::find_capsule(name)) return nullptr;
    return &seam<T>(name);
}

// As seam, but null while the provider module has not been loaded: a question about a component that
// was never used ("is there a pool to shut down?") loads nothing to find out. Once the provider is
// loaded, its missing capsule is the same ImportError as seam's.
template <class T>
const T* seam_if_loaded(const char* name) {
    if (const T* found = detail::seam_cell<T>().load(std::memory_order_acquire)) return found;
    std::string_view full(name);
    std::string module(full.substr(0, full.rfind('.')));
    PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), module.c_str());  // borrowed
    if (!loaded || loaded == Py_None) return nullptr;
    return &seam<T>(name);
}

}  // namespace kx
