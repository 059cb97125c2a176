// objects.hpp: reading Python objects from C++ the way Python code would (getattr with a default, truth, isinstance).
#pragma once

#include "runtime/pybind.hpp"

namespace kx {

// getattr(obj, name, fallback): only AttributeError means "absent"; any other error propagates.
inline py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// getattr(obj, name, fallback) with a name made by KX_NAME: no str is built per read.
inline py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// bool(value); a raising __bool__ or __len__ propagates.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(obj, cls); a raising __instancecheck__ propagates.
inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A Python object kept for the life of the process. Statics holding Python
// objects are leaked on purpose: destroying them after the interpreter has
// finalised would crash at exit.
inline py::handle keep_forever(py::object obj) { return obj.release(); }

// The member `cls` holds under `name` through its MRO, unbound (a function, a property), kept for the
// life of the process as the class is; null when it has none. What own_member compares against.
inline PyObject* class_member(py::handle cls, py::handle name) {
    PyObject* member = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());  // borrowed
    Py_XINCREF(member);
    return member;
}

// True when `obj.<name>` is still `member` (a class_member, or a library's function kept when it was
// patched): no subclass, no assignment on a class and no instance attribute has put something else in
// its place. A native path that stands in for a method is taken only then; a replacement is what
// callers meant to run. A property cannot be shadowed by the instance; a method is read as Python
// reads it, and must come back bound to `obj`.
inline bool own_member(py::handle obj, py::handle name, PyObject* member) {
    if (!member || _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()) != member) return false;
    if (Py_TYPE(member)->tp_descr_set) return true;
    PyObject* bound = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!bound) throw py::error_already_set();
    bool own = PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == obj.ptr() && PyMethod_GET_FUNCTION(bound) == member;
    Py_DECREF(bound);
    return own;
}

// obj.__dict__[name] (borrowed), or null: the instance's own entry, past its class and its __getattr__.
inline PyObject* own_entry(py::handle obj, py::handle name) {
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*dict, name.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace kx

// An interned str made once per use site, kept for the life of the process: a hot path reads
// attributes and dict keys through it (obj.attr(KX_NAME("x"))) instead of building and hashing a
// new str from a C string on every read.
#define KX_NAME(text)                                                            \
    ([]() -> py::handle {                                                        \
        static PyObject* const interned_name = PyUnicode_InternFromString(text); \
        return interned_name;                                                    \
    }())
