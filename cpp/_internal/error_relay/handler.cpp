// VorelHandler and its two wrappers: a plain one and a coroutine one.
//
// The plain wrapper is a small native callable, not a pybind11 function: on
// success it is one vectorcall of the wrapped function and nothing else (no
// global is read, no option tested). It binds as a method like a Python
// function (it is a method descriptor), has a __dict__ for functools.wraps,
// and pickles by reference like the function it stands for. The coroutine
// wrapper is the bridge's native coroutine-function type around a native
// starter that makes one C++ coroutine per call; that coroutine awaits the
// wrapped call, so nothing runs until the caller awaits.
#include "runtime/pybind.hpp"

#include <cxxabi.h>

#include <optional>

#include "_internal/error_relay/error_relay.hpp"
#include "runtime/coro.hpp"

namespace {

// Shared layout of both native types: the wrapped callable and the option tuple.
struct WrapObject {
    PyObject_HEAD
    PyObject* func;
    PyObject* options;
    PyObject* dict;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    PyObject* qualname;  // the coroutine's name in reprs and warnings (the starter only)
};

WrapObject* as_wrap(PyObject* o) { return reinterpret_cast<WrapObject*>(o); }

int wrap_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_wrap(self)->func);
    Py_VISIT(as_wrap(self)->options);
    Py_VISIT(as_wrap(self)->dict);
    Py_VISIT(as_wrap(self)->qualname);
    return 0;
}

int wrap_clear(PyObject* self) {
    Py_CLEAR(as_wrap(self)->func);
    Py_CLEAR(as_wrap(self)->options);
    Py_CLEAR(as_wrap(self)->dict);
    Py_CLEAR(as_wrap(self)->qualname);
    return 0;
}

void wrap_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_wrap(self)->weakreflist) PyObject_ClearWeakRefs(self);
    wrap_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// Inside a catch block: makes the exception being handled the Python error.
void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& b) {
        b.set_error();  // a pybind11 cast or conversion error keeps its Python class
    } catch (std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Converts the failure that is set now; always returns nullptr with what leaves set.
PyObject* convert_failure(WrapObject* w) {
    try {
        py::error_already_set caught;
        kx::error_relay::raise_from_failure(w->func, w->options, caught);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

PyObject* sync_wrap_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    WrapObject* w = as_wrap(self);
    PyObject* result = PyObject_Vectorcall(w->func, args, nargsf, kwnames);
    if (result) return result;
    return convert_failure(w);
}

PyObject* sync_wrap_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by reference, as a function is: the name under which its module holds it.
PyObject* sync_wrap_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef sync_wrap_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(sync_wrap_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrap_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static types, made ready once when the module is imported.
PyTypeObject SyncWrapType{};
PyTypeObject AsyncStartType{};

void init_wrap_type(PyTypeObject& t, const char* name, const char* doc) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = name;
    t.tp_doc = doc;
    t.tp_basicsize = sizeof(WrapObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = wrap_traverse;
    t.tp_clear = wrap_clear;
    t.tp_dealloc = wrap_dealloc;
    t.tp_call = PyVectorcall_Call;
    t.tp_vectorcall_offset = offsetof(WrapObject, vectorcall);
    t.tp_dictoffset = offsetof(WrapObject, dict);
    t.tp_weaklistoffset = offsetof(WrapObject, weakreflist);
    t.tp_getset = wrap_getset;
}

py::object new_wrap(PyTypeObject& type, vectorcallfunc call, py::handle func, py::handle options) {
    WrapObject* w = PyObject_GC_New(WrapObject, &type);
    if (!w) throw py::error_already_set();
    w->func = Py_NewRef(func.ptr());
    w->options = Py_NewRef(options.ptr());
    w->dict = nullptr;
    w->weakreflist = nullptr;
    w->vectorcall = call;
    w->qualname = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(w));
}

// The coroutine behind one call of the coroutine wrapper. Parameters by value:
// the frame outlives the call that made it.
kx::Coro<py::object> async_wrap(py::object starter, py::tuple args, py::object kwargs) {
    WrapObject* w = as_wrap(starter.ptr());
    std::optional<py::error_already_set> failure;
    try {
        PyObject* awaitable = PyObject_Call(w->func, args.ptr(), kwargs ? kwargs.ptr() : nullptr);
        if (!awaitable) throw py::error_already_set();
        co_return co_await py::reinterpret_steal<py::object>(awaitable);
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    kx::error_relay::raise_from_failure(w->func, w->options, *failure);
}

PyObject* async_start_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        py::tuple positional(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::object keywords;
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            py::dict d;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                d[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[nargs + i]);
            keywords = std::move(d);
        }
        const char* name = PyUnicode_AsUTF8(as_wrap(self)->qualname);
        if (!name) throw py::error_already_set();
        return kx::to_python(async_wrap(py::reinterpret_borrow<py::object>(self), positional, keywords), name)
            .release()
            .ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

}  // namespace

namespace kx::error_relay {

void add_wrapper_types(py::module_& m) {
    init_wrap_type(SyncWrapType, "kestrix._internal.error_relay._sync_wrap",
                   "A function wrapped by VorelHandler: its failures leave as VorelException.");
    SyncWrapType.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    SyncWrapType.tp_descr_get = sync_wrap_get;
    SyncWrapType.tp_methods = sync_wrap_methods;
    if (PyType_Ready(&SyncWrapType) < 0) throw py::error_already_set();
    init_wrap_type(AsyncStartType, "kestrix._internal.error_relay._async_start",
                   "Starts one call of a coroutine function wrapped by VorelHandler.");
    if (PyType_Ready(&AsyncStartType) < 0) throw py::error_already_set();
    (void)m;
}

py::object make_wrapper(py::object func, py::tuple options) {
    py::object is_coro_fn = global("asyncio").attr("iscoroutinefunction")(func);
    if (py::bool_(is_coro_fn)) {
        py::object starter = new_wrap(AsyncStartType, async_start_call, func, options);
        py::object qualname = py::getattr(func, "__qualname__", py::str("_async_wrap"));
        as_wrap(starter.ptr())->qualname = py::str(qualname).release().ptr();
        py::object module = py::getattr(func, "__module__", py::none());
        return kx::make_coro_function(starter, "_async_wrap", "VorelHandler.<locals>._async_wrap", module);
    }
    py::object wrapper = new_wrap(SyncWrapType, sync_wrap_call, func, options);
    wrapper.attr("__name__") = "_sync_wrap";
    wrapper.attr("__qualname__") = "VorelHandler.<locals>._sync_wrap";
    return wrapper;
}

}  // namespace kx::error_relay

namespace {

py::object decorate(py::tuple options, py::object func) {
    py::object wrapper = kx::error_relay::make_wrapper(func, options);
    return kx::error_relay::global("functools").attr("wraps")(func)(wrapper);
}

}  // namespace

py::object VorelHandler(py::object func, py::object error_class, py::object error_message, py::object reporter,
                        py::object announce, py::object exit_on_error) {
    if (!error_message.is_none() && !PyUnicode_Check(error_message.ptr())) error_message = py::none();
    py::tuple options = py::make_tuple(error_class, error_message, reporter, announce, exit_on_error);
    py::object decorator = py::cpp_function([options](py::object f) { return decorate(options, f); },
                                            py::name("_decorate"), py::arg("func"),
                                            py::doc("Wrap func for the options of its VorelHandler call."));
    if (!func.is_none() && PyCallable_Check(func.ptr())) return decorator(func);
    return decorator;
}
