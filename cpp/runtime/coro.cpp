// coro.cpp: the Python side of C++ coroutines: the coroutine type that drives a
// frame like `yield from`, and the native coroutine-function type.
#include "runtime/coro.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace kx {
namespace {

std::atomic<long> g_live_frames{0};

// --- the coroutine object ----------------------------------------------------

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> root;
    detail::PromiseBase* promise;
    detail::Driver driver;
    PyObject* qualname;   // str or NULL
    PyObject* keepalive;  // owner of a coroutine method, or NULL
    PyObject* weakreflist;
    bool started;
    bool running;
    bool finished;
};

// Static types, filled in by ready_types(); statics live for the whole process.
PyTypeObject CoroType{};
PyTypeObject CoroFunctionType{};

inline CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

const char* display_name(CoroObject* self) {
    if (self->qualname) {
        const char* s = PyUnicode_AsUTF8(self->qualname);
        if (s) return s;
        PyErr_Clear();
    }
    return "<native coroutine>";
}

void clear_delegate(CoroObject* self) {
    Py_CLEAR(self->driver.delegate);
    self->driver.fresh = false;
}

// Writes the current Python error into the awaiting frame's slot.
void fail_slot(CoroObject* self) {
    detail::PyAwaiter* slot = std::exchange(self->driver.slot, nullptr);
    if (slot) {
        slot->error = std::make_exception_ptr(py::error_already_set());
    } else {
        PyErr_Clear();
    }
}

// Steals `value` into the awaiting frame's slot.
void succeed_slot(CoroObject* self, PyObject* value) {
    detail::PyAwaiter* slot = std::exchange(self->driver.slot, nullptr);
    if (slot) {
        slot->result = py::reinterpret_steal<py::object>(value);
    } else {
        Py_XDECREF(value);
    }
}

void destroy_frame(CoroObject* self) {
    if (self->root) {
        // Destructors in the frame may run Python code; they must not see a stale error.
        std::exchange(self->root, nullptr).destroy();
        self->promise = nullptr;
    }
}

// Sets the Python error for an exception that left the coroutine body.
void set_error_from(std::exception_ptr err) {
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // A StopIteration escaping a coroutine would end whoever drives it silently.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, Py_NewRef(value));
        PyException_SetContext(v2, value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
    }
}

// The root frame has reached its final suspension: take the outcome, destroy
// the frame, then report the outcome (destructors may run Python code).
PySendResult complete(CoroObject* self, PyObject** out) {
    std::exception_ptr err = self->promise->error;
    PyObject* result = nullptr;
    if (!err) {
        try {
            result = self->promise->take_result();
        } catch (...) {
            err = std::current_exception();
        }
    }
    self->finished = true;
    self->running = false;
    destroy_frame(self);
    Py_CLEAR(self->keepalive);
    if (err) {
        Py_XDECREF(result);
        set_error_from(err);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result;
    return PYGEN_RETURN;
}

// One step of the awaited iterator: a yielded value goes up to the driver
// (true); a return or an error goes into the awaiting frame's slot (false).
bool delegate_stepped(CoroObject* self, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        self->running = false;
        *out = res;
        return true;
    }
    clear_delegate(self);
    if (r == PYGEN_RETURN) {
        succeed_slot(self, res);
    } else {
        fail_slot(self);
    }
    return false;
}

// Resumes the innermost frame and keeps going until the coroutine yields a
// value up to its driver or finishes.
PySendResult run(CoroObject* self, std::coroutine_handle<> h, PyObject** out) {
    for (;;) {
        h.resume();
        if (self->root.done()) return complete(self, out);
        detail::Driver& d = self->driver;
        if (!d.fresh || !d.delegate) {
            PyErr_SetString(PyExc_SystemError, "native coroutine suspended without an awaitable");
            self->running = false;
            return PYGEN_ERROR;
        }
        d.fresh = false;
        PyObject* res = nullptr;
        PySendResult r = PyIter_Send(d.delegate, Py_None, &res);
        if (delegate_stepped(self, r, res, out)) return PYGEN_NEXT;
        h = d.current;
    }
}

bool enter(CoroObject* self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    self->running = true;
    return true;
}

PySendResult coro_am_send(PyObject* o, PyObject* arg, PyObject** out) {
    CoroObject* self = as_coro(o);
    *out = nullptr;
    if (!enter(self)) return PYGEN_ERROR;
    if (!self->started) {
        if (arg && arg != Py_None) {
            self->running = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
        return run(self, self->root, out);
    }
    detail::Driver& d = self->driver;
    if (!d.delegate) {
        PyErr_SetString(PyExc_RuntimeError, "native coroutine lost the object it awaited");
        fail_slot(self);
        return run(self, d.current, out);
    }
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(d.delegate, arg ? arg : Py_None, &res);
    if (delegate_stepped(self, r, res, out)) return PYGEN_NEXT;
    return run(self, d.current, out);
}

// PYGEN_* result to the method-call convention (StopIteration carries returns).
PyObject* send_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            Py_DECREF(value);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        // Built as an instance so a tuple result is not unpacked into args.
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        Py_DECREF(value);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
        return nullptr;
    }
    return nullptr;
}

PyObject* coro_send(PyObject* o, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = coro_am_send(o, arg, &value);
    return send_result(r, value);
}

PyObject* coro_iternext(PyObject* o) {
    PyObject* value = nullptr;
    PySendResult r = coro_am_send(o, Py_None, &value);
    if (r == PYGEN_RETURN) {
        // tp_iternext may signal the return value through StopIteration.
        return send_result(r, value);
    }
    return value;
}

// Builds the exception instance for throw(typ[, val[, tb]]); sets an error and
// returns false when the arguments are unusable.
bool throw_args(PyObject* const* args, Py_ssize_t nargs, PyObject** exc) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return false;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    PyObject* inst = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        inst = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (!val || val == Py_None) {
            inst = PyObject_CallNoArgs(typ);
        } else if (PyObject_IsInstance(val, typ) == 1) {
            inst = Py_NewRef(val);
        } else if (PyTuple_Check(val)) {
            inst = PyObject_Call(typ, val, nullptr);
        } else {
            inst = PyObject_CallOneArg(typ, val);
        }
        if (!inst) return false;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    if (tb) PyException_SetTraceback(inst, tb);
    *exc = inst;
    return true;
}

void raise_instance(PyObject* inst) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst)), inst);
}

PyObject* coro_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    CoroObject* self = as_coro(o);
    PyObject* exc = nullptr;
    if (!throw_args(args, nargs, &exc)) return nullptr;
    if (self->finished) {
        raise_instance(exc);
        Py_DECREF(exc);
        return nullptr;
    }
    if (!enter(self)) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult r;
    if (!self->started) {
        // Raised at the first line, before the body runs, as for Python coroutines.
        self->started = true;
        raise_instance(exc);
        self->promise->start_error = std::make_exception_ptr(py::error_already_set());
        Py_DECREF(exc);
        r = run(self, self->root, &value);
        return send_result(r, value);
    }
    detail::Driver& d = self->driver;
    PyObject* delegate = d.delegate;
    bool into_frame = true;
    if (delegate) {
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // As `yield from`: close the delegate, then raise in the frame.
            PyObject* close = PyObject_GetAttrString(delegate, "close");
            if (close) {
                PyObject* res = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (!res) {
                    clear_delegate(self);
                    fail_slot(self);
                    Py_DECREF(exc);
                    return send_result(run(self, d.current, &value), value);
                }
                Py_DECREF(res);
            } else {
                PyErr_Clear();
            }
        } else {
            PyObject* meth = PyObject_GetAttrString(delegate, "throw");
            if (meth) {
                into_frame = false;
                PyObject* res = PyObject_CallOneArg(meth, exc);
                Py_DECREF(meth);
                if (res) {
                    // The delegate handled it and yielded again.
                    self->running = false;
                    Py_DECREF(exc);
                    return res;
                }
                clear_delegate(self);
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject *t, *v, *tb;
                    PyErr_Fetch(&t, &v, &tb);
                    PyErr_NormalizeException(&t, &v, &tb);
                    PyObject* ret = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
                    Py_XDECREF(t);
                    Py_XDECREF(v);
                    Py_XDECREF(tb);
                    if (ret) {
                        succeed_slot(self, ret);
                    } else {
                        fail_slot(self);
                    }
                } else {
                    fail_slot(self);
                }
            } else {
                PyErr_Clear();
            }
        }
    }
    if (into_frame) {
        clear_delegate(self);
        raise_instance(exc);
        fail_slot(self);
    }
    Py_DECREF(exc);
    r = run(self, d.current, &value);
    return send_result(r, value);
}

PyObject* coro_close(PyObject* o, PyObject*) {
    CoroObject* self = as_coro(o);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
    if (self->driver.delegate) {
        PyObject* close = PyObject_GetAttrString(self->driver.delegate, "close");
        if (close) {
            PyObject* res = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (res) {
                Py_DECREF(res);
            } else {
                PyErr_Fetch(&et, &ev, &etb);
            }
        } else {
            PyErr_Clear();
        }
    }
    clear_delegate(self);
    self->driver.slot = nullptr;
    self->started = true;
    self->finished = true;
    destroy_frame(self);
    Py_CLEAR(self->keepalive);
    if (et) {
        PyErr_Restore(et, ev, etb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* o) { return Py_NewRef(o); }

int coro_traverse(PyObject* o, visitproc visit, void* arg) {
    CoroObject* self = as_coro(o);
    Py_VISIT(self->driver.delegate);
    Py_VISIT(self->keepalive);
    Py_VISIT(self->qualname);
    return 0;
}

int coro_clear(PyObject* o) {
    CoroObject* self = as_coro(o);
    clear_delegate(self);
    Py_CLEAR(self->keepalive);
    return 0;
}

void coro_dealloc(PyObject* o) {
    CoroObject* self = as_coro(o);
    PyObject_GC_UnTrack(o);
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    if (self->root && !self->started) {
        PyObject *et, *ev, *etb;
        PyErr_Fetch(&et, &ev, &etb);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", display_name(self)) <
            0) {
            PyErr_WriteUnraisable(o);
        }
        PyErr_Restore(et, ev, etb);
    }
    clear_delegate(self);
    self->driver.slot = nullptr;
    destroy_frame(self);
    Py_CLEAR(self->keepalive);
    Py_CLEAR(self->qualname);
    PyObject_GC_Del(o);
}

PyObject* coro_repr(PyObject* o) {
    return PyUnicode_FromFormat("<native coroutine %s at %p>", display_name(as_coro(o)), o);
}

PyObject* get_qualname(PyObject* o, void*) {
    CoroObject* self = as_coro(o);
    if (self->qualname) return Py_NewRef(self->qualname);
    return PyUnicode_FromString("<native coroutine>");
}

PyObject* get_name(PyObject* o, void* c) {
    PyObject* q = get_qualname(o, c);
    if (!q) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return q;
    PyObject* tail = PyUnicode_Substring(q, dot + 1, n);
    Py_DECREF(q);
    return tail;
}

PyObject* get_running(PyObject* o, void*) { return PyBool_FromLong(as_coro(o)->running); }
PyObject* get_await(PyObject* o, void*) {
    PyObject* d = as_coro(o)->driver.delegate;
    return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next yielded value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                             {"__name__", get_name, nullptr, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_code", get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

// --- the native coroutine-function type ---------------------------------------

struct CoroFunctionObject {
    PyObject_HEAD
    PyObject* func;
    PyObject* dict;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    bool is_method;
};

inline CoroFunctionObject* as_fn(PyObject* o) { return reinterpret_cast<CoroFunctionObject*>(o); }

PyObject* fn_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    CoroFunctionObject* self = as_fn(o);
    PyObject* res = PyObject_Vectorcall(self->func, args, nargsf, kwnames);
    if (res && Py_IS_TYPE(res, &CoroType)) {
        CoroObject* c = as_coro(res);
        if (!c->qualname && self->dict) {
            PyObject* q = PyDict_GetItemString(self->dict, "__qualname__");
            if (q && PyUnicode_Check(q)) c->qualname = Py_NewRef(q);
        }
        if (self->is_method && PyVectorcall_NARGS(nargsf) > 0 && !c->keepalive) {
            c->keepalive = Py_NewRef(args[0]);
        }
    }
    return res;
}

PyObject* fn_descr_get(PyObject* o, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(o);
    return PyMethod_New(o, obj);
}

int fn_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_fn(o)->func);
    Py_VISIT(as_fn(o)->dict);
    return 0;
}

int fn_clear(PyObject* o) {
    Py_CLEAR(as_fn(o)->func);
    Py_CLEAR(as_fn(o)->dict);
    return 0;
}

void fn_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    if (as_fn(o)->weakreflist) PyObject_ClearWeakRefs(o);
    fn_clear(o);
    PyObject_GC_Del(o);
}

PyObject* fn_repr(PyObject* o) {
    PyObject* q = as_fn(o)->dict ? PyDict_GetItemString(as_fn(o)->dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<native coroutine function %S at %p>", q, o);
    return PyUnicode_FromFormat("<native coroutine function at %p>", o);
}

// Pickles by reference, like a module-level function.
PyObject* fn_reduce(PyObject* o, PyObject*) {
    PyObject* q = as_fn(o)->dict ? PyDict_GetItemString(as_fn(o)->dict, "__qualname__") : nullptr;
    if (!q) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle an unnamed native coroutine function");
        return nullptr;
    }
    return Py_NewRef(q);
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef fn_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// --- the helper values looked up once --------------------------------------------

// Cached at first use and deliberately leaked: destroying them at exit would
// touch a finalising interpreter.
PyObject* g_cancelled_error = nullptr;
PyObject* g_asyncio_sleep = nullptr;

void load_asyncio() {
    if (g_asyncio_sleep) return;
    py::module_ asyncio = py::module_::import("asyncio");
    g_cancelled_error = py::object(asyncio.attr("CancelledError")).release().ptr();
    g_asyncio_sleep = py::object(asyncio.attr("sleep")).release().ptr();
}

void ready_types() {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&CoroType), 1);
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&CoroFunctionType), 1);
    CoroType.tp_name = "kestrix.native_coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_doc = "A coroutine whose body is C++.";
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_iter = PyObject_SelfIter;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();

    CoroFunctionType.tp_name = "kestrix.native_coroutine_function";
    CoroFunctionType.tp_basicsize = sizeof(CoroFunctionObject);
    CoroFunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR;
    CoroFunctionType.tp_doc = "A coroutine function whose body is C++.";
    CoroFunctionType.tp_dealloc = fn_dealloc;
    CoroFunctionType.tp_traverse = fn_traverse;
    CoroFunctionType.tp_clear = fn_clear;
    CoroFunctionType.tp_repr = fn_repr;
    CoroFunctionType.tp_call = PyVectorcall_Call;
    CoroFunctionType.tp_vectorcall_offset = offsetof(CoroFunctionObject, vectorcall);
    CoroFunctionType.tp_descr_get = fn_descr_get;
    CoroFunctionType.tp_dictoffset = offsetof(CoroFunctionObject, dict);
    CoroFunctionType.tp_weaklistoffset = offsetof(CoroFunctionObject, weakreflist);
    CoroFunctionType.tp_getset = fn_getset;
    CoroFunctionType.tp_methods = fn_methods;
    if (PyType_Ready(&CoroFunctionType) < 0) throw py::error_already_set();

    // asyncio.iscoroutine() and isinstance(x, Coroutine) accept the coroutine type.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(
        reinterpret_cast<PyObject*>(&CoroType)));
}

}  // namespace

namespace detail {

void frame_created() noexcept { g_live_frames.fetch_add(1, std::memory_order_relaxed); }
void frame_destroyed() noexcept { g_live_frames.fetch_sub(1, std::memory_order_relaxed); }

PyObject* awaitable_iter(PyObject* o) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == &CoroType) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        // A generator decorated with types.coroutine is awaitable as it is.
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        bool iterable_coroutine = code && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
        Py_XDECREF(code);
        PyErr_Clear();
        if (iterable_coroutine) return Py_NewRef(o);
    }
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

PyObject* wrap_frame(std::coroutine_handle<> h, PromiseBase* p, PyObject* qualname) noexcept {
    try {
        init_runtime();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    CoroObject* self = PyObject_GC_New(CoroObject, &CoroType);
    if (!self) return nullptr;
    new (&self->root) std::coroutine_handle<>(h);
    self->promise = p;
    new (&self->driver) Driver();
    self->qualname = Py_XNewRef(qualname);
    self->keepalive = nullptr;
    self->weakreflist = nullptr;
    self->started = self->running = self->finished = false;
    p->driver = &self->driver;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace detail

void init_runtime() {
    // Called under the GIL from module inits; the flag makes repeats cheap.
    static bool ready = false;
    if (ready) return;
    ready_types();
    ready = true;
}

long live_frames() noexcept { return g_live_frames.load(std::memory_order_relaxed); }
PyTypeObject* coro_type() { return &CoroType; }
PyTypeObject* coro_function_type() { return &CoroFunctionType; }

bool is_native_coro_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), &CoroFunctionType); }

py::object make_coro_function(py::handle func, const char* name, const char* qualname, py::handle module_name,
                              bool is_method) {
    init_runtime();
    CoroFunctionObject* self = PyObject_GC_New(CoroFunctionObject, &CoroFunctionType);
    if (!self) throw py::error_already_set();
    self->func = Py_NewRef(func.ptr());
    self->dict = nullptr;
    self->weakreflist = nullptr;
    self->vectorcall = fn_vectorcall;
    self->is_method = is_method;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    py::dict d;
    d["__name__"] = py::str(name);
    d["__qualname__"] = py::str(qualname);
    d["__module__"] = module_name ? py::reinterpret_borrow<py::object>(module_name) : py::none();
    d["__doc__"] = py::getattr(func, "__doc__", py::none());
    self->dict = d.release().ptr();
    // asyncio (3.11) and inspect (3.12+) read these markers for coroutine functions.
    py::module_ coroutines = py::module_::import("asyncio.coroutines");
    fn.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    py::module_ inspect = py::module_::import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
    return fn;
}

bool is_cancelled(const py::error_already_set& e) {
    load_asyncio();
    return e.matches(g_cancelled_error);
}

bool is_timeout(const py::error_already_set& e) { return e.matches(PyExc_TimeoutError); }

py::object sleep(double seconds) {
    load_asyncio();
    return py::reinterpret_borrow<py::object>(g_asyncio_sleep)(seconds);
}


}  // namespace kx
