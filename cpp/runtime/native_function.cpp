// native_function.cpp: the native function type (plain and coroutine functions) and its lazily built signature.
#include "runtime/native_function.hpp"

#include <string>

#include "runtime/detail/coro_object.hpp"
#include "runtime/objects.hpp"

namespace kx {

namespace {

// Each native function owns target, data and dict: the GC hooks visit and clear all three.
// vectorcall is the slot that tp_vectorcall_offset points at; make_native_function picks it once,
// so a call never re-checks the options.
struct NativeFunctionObject {
    PyObject_HEAD PyObject* target;
    PyObject* data;  // or NULL
    PyObject* dict;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    NativeCall call;  // or NULL
    bool coroutine;
    bool keep_owner;
};

// Zero-filled and set up field by field in ready_native_function_type. Type checks compare against
// its address, so only objects made by make_native_function count.
PyTypeObject NativeFunctionType{};

// The keys of a function's own dict that calls read: interned once, kept for the life of the process.
PyObject* qualname_key() { return KX_NAME("__qualname__").ptr(); }
// The key under which get_signature caches what it builds. set_signature writes and deletes under
// the same key.
PyObject* signature_key() { return KX_NAME("__signature__").ptr(); }

// Unchecked cast: every caller must pass an object of NativeFunctionType.
inline NativeFunctionObject* as_fn(PyObject* o) { return reinterpret_cast<NativeFunctionObject*>(o); }

// A missing dict and a failed lookup both read as absent, so repr, reduce and the signature cache
// never raise from here.
PyObject* dict_item(PyObject* o, PyObject* key) {  // borrowed, or NULL (no error set)
    PyObject* d = as_fn(o)->dict;
    if (!d) return nullptr;
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v) PyErr_Clear();
    return v;
}

// Forwards nargsf unchanged, offset flag included, so the target may still use the slot before
// args.
PyObject* plain_call(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_fn(o)->target, args, nargsf, kwnames);
}

// A coroutine function's call: the coroutine object is named after the function (for reprs
// and the never-awaited warning) and, for a method, keeps its owner alive until it finishes.
PyObject* coroutine_call(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunctionObject* self = as_fn(o);
    PyObject* res =
        self->call ? self->call(o, args, nargsf, kwnames) : PyObject_Vectorcall(self->target, args, nargsf, kwnames);
    // Only the package's own coroutine type is named and given a keepalive; any other result, or
    // an error, passes through untouched.
    if (res && Py_IS_TYPE(res, &detail::CoroType)) {
        detail::CoroObject* c = detail::as_coro(res);
        // A qualname the call already set wins over the function's.
        if (!c->qualname) {
            PyObject* q = dict_item(o, qualname_key());
            if (q && PyUnicode_Check(q)) c->qualname = Py_NewRef(q);
        }
        // Through a bound method, args[0] is the instance. PyVectorcall_NARGS strips the offset
        // flag, so a call with no arguments keeps nothing.
        if (self->keep_owner && PyVectorcall_NARGS(nargsf) > 0 && !c->keepalive) c->keepalive = Py_NewRef(args[0]);
    }
    return res;
}

// Read on the class, obj is null, and the function itself comes back. On an instance it becomes a
// bound method that prepends the instance, as a Python function does.
PyObject* fn_descr_get(PyObject* o, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(o);
    return PyMethod_New(o, obj);
}

int fn_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_fn(o)->target);
    Py_VISIT(as_fn(o)->data);
    Py_VISIT(as_fn(o)->dict);
    return 0;
}

int fn_clear(PyObject* o) {
    Py_CLEAR(as_fn(o)->target);
    Py_CLEAR(as_fn(o)->data);
    Py_CLEAR(as_fn(o)->dict);
    return 0;
}

// Untracked before clearing, so the GC never walks a half-cleared object. Weak references are
// cleared while the fields still hold their values.
void fn_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    if (as_fn(o)->weakreflist) PyObject_ClearWeakRefs(o);
    fn_clear(o);
    PyObject_GC_Del(o);
}

// For example "<native function f at 0x...>"; once __qualname__ is removed from the dict, the name
// is left out.
PyObject* fn_repr(PyObject* o) {
    const char* kind = as_fn(o)->coroutine ? "native coroutine function" : "native function";
    PyObject* q = dict_item(o, qualname_key());
    if (q) return PyUnicode_FromFormat("<%s %S at %p>", kind, q, o);
    return PyUnicode_FromFormat("<%s at %p>", kind, o);
}

// Pickles by reference, like a function: by the name its module (or class) holds it under.
PyObject* fn_reduce(PyObject* o, PyObject*) {
    // Returning a str from __reduce__ makes pickle store a global reference, looked up by this
    // name in __module__.
    PyObject* q = dict_item(o, qualname_key());
    if (!q) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle an unnamed native function");
        return nullptr;
    }
    return Py_NewRef(q);
}

// --- __signature__ -------------------------------------------------------------------------------

// inspect.Signature of a pybind11 function, from its function record; None when it has
// overloads (no single signature) or the record cannot be read.
py::object signature_from_record(py::handle func) {
    // An instancemethod wraps the C function that holds the record.
    if (PyInstanceMethod_Check(func.ptr())) func = PyInstanceMethod_GET_FUNCTION(func.ptr());
    if (!PyCFunction_Check(func.ptr())) return py::none();
    PyObject* self = PyCFunction_GET_SELF(func.ptr());
    // A pybind11 function's self carries its record. For any other C function, rec comes back null
    // and the result is None.
    py::detail::function_record* rec = self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
    // A non-null next means the function has overloads, which have no single signature.
    if (!rec || rec->next) return py::none();
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    const size_t nargs = rec->nargs;
    for (size_t i = 0; i < nargs; ++i) {
        const char* kind;
        // Example: a function with nargs 5, nargs_pos 2, no positional-only arguments, *args and
        // **kwargs gives i=0,1 POSITIONAL_OR_KEYWORD, i=2 VAR_POSITIONAL, i=3 KEYWORD_ONLY, i=4
        // VAR_KEYWORD.
        if (rec->has_args && i == rec->nargs_pos) {
            kind = "VAR_POSITIONAL";
        } else if (rec->has_kwargs && i + 1 == nargs) {
            kind = "VAR_KEYWORD";
        } else if (i < rec->nargs_pos_only) {
            kind = "POSITIONAL_ONLY";
        } else if (i < rec->nargs_pos) {
            kind = "POSITIONAL_OR_KEYWORD";
        } else {
            kind = "KEYWORD_ONLY";
        }
        std::string name;
        py::handle value;
        if (i < rec->args.size() && rec->args[i].name) {
            name = rec->args[i].name;
            value = rec->args[i].value;
        } else if (i == 0 && rec->is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i);
        }
        // value stays null for an argument without a default, and then the parameter gets none.
        if (value)
            params.append(parameter(name, parameter.attr(kind), py::arg("default") = value));
        else
            params.append(parameter(name, parameter.attr(kind)));
    }
    return inspect.attr("Signature")(params);
}

// Tries the pybind11 record first. A nested native function supplies its own cached signature. A C
// function without a readable record yields None rather than an error from inspect. Anything else
// goes to inspect.signature.
py::object compute_signature(py::handle target) {
    try {
        py::object sig = signature_from_record(target);
        if (!sig.is_none()) return sig;
        if (Py_IS_TYPE(target.ptr(), &NativeFunctionType)) return target.attr("__signature__");
        if (PyCFunction_Check(target.ptr()) || PyInstanceMethod_Check(target.ptr())) return py::none();
        return py::module_::import("inspect").attr("signature")(target);
    } catch (py::error_already_set& e) {
        // No signature to be had: inspect then says so in its own words.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Reached only after an Exception; BaseException subclasses such as KeyboardInterrupt were
    // rethrown.
    return py::none();
}

PyObject* get_signature(PyObject* o, void*) {
    // Only a found signature is cached; None is recomputed on every read.
    PyObject* cached = dict_item(o, signature_key());
    if (cached) return Py_NewRef(cached);
    try {
        py::object sig = compute_signature(as_fn(o)->target);
        if (!sig.is_none()) {
            if (!as_fn(o)->dict) as_fn(o)->dict = PyDict_New();
            // A failed dict creation or store leaves its Python error set, as a getter must when
            // it returns null.
            if (!as_fn(o)->dict || PyDict_SetItem(as_fn(o)->dict, signature_key(), sig.ptr()) < 0) return nullptr;
        }
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        // Hands the C++ exception back to the interpreter as the pending error.
        e.restore();
        return nullptr;
    }
}

// An assigned value replaces the cache. Deleting drops it so the next read rebuilds it, and
// deleting an absent entry is not an error.
int set_signature(PyObject* o, PyObject* value, void*) {
    if (!as_fn(o)->dict && !(as_fn(o)->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItem(as_fn(o)->dict, signature_key(), value);
    if (PyDict_DelItem(as_fn(o)->dict, signature_key()) < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return 0;
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef fn_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {"__signature__", get_signature, set_signature,
                            "The signature inspect.signature reads, built on first use.", nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// asyncio (3.11) and inspect (3.12+) read these markers for coroutine functions.
void mark_coroutine_function(py::object& fn) {
    // Fetched once and kept for the life of the process.
    static PyObject* asyncio_marker =
        py::object(py::module_::import("asyncio.coroutines").attr("_is_coroutine")).release().ptr();
    fn.attr("_is_coroutine") = py::handle(asyncio_marker);
    py::module_ inspect = py::module_::import("inspect");
    // Older Pythons lack markcoroutinefunction; they read only the asyncio marker.
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
}

}  // namespace

namespace detail {

void ready_native_function_type() {
    // Static type: a reference count of 1 keeps it from ever being freed.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&NativeFunctionType), 1);
    NativeFunctionType.tp_name = "kestrix.native_function";
    NativeFunctionType.tp_basicsize = sizeof(NativeFunctionObject);
    // METHOD_DESCRIPTOR lets method calls pass the instance as the first argument without building
    // a bound method, matching fn_descr_get.
    NativeFunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    NativeFunctionType.tp_doc = "A function whose body is C++.";
    NativeFunctionType.tp_dealloc = fn_dealloc;
    NativeFunctionType.tp_traverse = fn_traverse;
    NativeFunctionType.tp_clear = fn_clear;
    NativeFunctionType.tp_repr = fn_repr;
    // Calls through tp_call also reach the chosen vectorcall slot.
    NativeFunctionType.tp_call = PyVectorcall_Call;
    NativeFunctionType.tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall);
    NativeFunctionType.tp_descr_get = fn_descr_get;
    // The generic __dict__ accessors find the dict here.
    NativeFunctionType.tp_dictoffset = offsetof(NativeFunctionObject, dict);
    NativeFunctionType.tp_weaklistoffset = offsetof(NativeFunctionObject, weakreflist);
    NativeFunctionType.tp_getset = fn_getset;
    NativeFunctionType.tp_methods = fn_methods;
    if (PyType_Ready(&NativeFunctionType) < 0) throw py::error_already_set();
}

}  // namespace detail

py::object make_native_function(py::handle target, const NativeFunctionOptions& how) {
    init_runtime();
    // The object is not tracked yet: the GC must not traverse it until every field holds a valid
    // value.
    NativeFunctionObject* self = PyObject_GC_New(NativeFunctionObject, &NativeFunctionType);
    if (!self) throw py::error_already_set();
    self->target = Py_NewRef(target.ptr());
    self->data = how.data ? Py_NewRef(how.data.ptr()) : nullptr;
    self->dict = nullptr;
    self->weakreflist = nullptr;
    self->call = how.call;
    self->coroutine = how.coroutine;
    self->keep_owner = how.keep_owner;
    // A plain function runs its call directly: one vectorcall between the caller and the body.
    self->vectorcall = how.coroutine ? coroutine_call : how.call ? how.call : plain_call;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    // From here fn owns the object: should the dict code below throw, dealloc clears what was set,
    // and dict is still null.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    py::dict d;
    d["__name__"] = py::str(how.name);
    d["__qualname__"] = py::str(how.qualname ? how.qualname : how.name);
    d["__module__"] = how.module_name ? py::reinterpret_borrow<py::object>(how.module_name) : py::none();
    // A target without __doc__ gives None; other errors propagate.
    d["__doc__"] = getattr_or(target, "__doc__", py::none());
    self->dict = d.release().ptr();
    // The markers are set as attributes, so they land in the function's dict.
    if (how.coroutine) mark_coroutine_function(fn);
    return fn;
}

// Exact type check.
bool is_native_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), &NativeFunctionType); }

bool is_native_coro_function(py::handle obj) { return is_native_function(obj) && as_fn(obj.ptr())->coroutine; }

// No type check: the argument must be a native function, and the result is borrowed.
PyObject* native_function_target(PyObject* self) noexcept { return as_fn(self)->target; }

PyObject* native_function_data(PyObject* self) noexcept { return as_fn(self)->data; }

PyTypeObject* native_function_type() { return &NativeFunctionType; }

py::object make_coro_function(py::handle func, const char* name, const char* qualname, py::handle module_name,
                              bool is_method) {
    NativeFunctionOptions how;
    how.name = name;
    how.qualname = qualname;
    how.module_name = module_name;
    how.coroutine = true;
    // A method's coroutines keep their first argument, the owner, alive until they finish.
    how.keep_owner = is_method;
    return make_native_function(func, how);
}

}  // namespace kx
