// coro_object.cpp: the coroutine object of a C++ coroutine: driving its frame like `yield from`, close, the type.
#include "runtime/detail/coro_object.hpp"

namespace kx::detail {

namespace {

const char* display_name(CoroObject* self) {
    if (self->qualname) {
        const char* s = PyUnicode_AsUTF8(self->qualname);
        if (s) return s;
        PyErr_Clear();
    }
    return "<native coroutine>";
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
    Driver& d = self->driver;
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

// Warns of a coroutine dropped unstarted, as Python's own do: once (Python finalizes an object at
// most once), and from here, where the object is alive. A report made from the deallocator instead,
// of an object already at refcount 0, crashed the process where warnings are errors: the unraisable
// hook takes a reference to the object and drops it, which freed it again, and again, until the C
// stack ran out.
void coro_finalize(PyObject* o) {
    CoroObject* self = as_coro(o);
    if (!self->root || self->started) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", display_name(self)) < 0) {
        PyErr_WriteUnraisable(o);
    }
    PyErr_Restore(et, ev, etb);
}

void coro_dealloc(PyObject* o) {
    CoroObject* self = as_coro(o);
    PyObject_GC_UnTrack(o);
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    // The finalizer, unless the collector ran it already; tracked meanwhile, as CPython's generators
    // do, since it may hand the object to Python code that keeps it.
    PyObject_GC_Track(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // kept alive by whoever saw it
    PyObject_GC_UnTrack(o);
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
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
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

}  // namespace

// Static type, filled in by ready_coro_type(); statics live for the whole process.
PyTypeObject CoroType{};

void ready_coro_type() {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&CoroType), 1);
    CoroType.tp_name = "kestrix.native_coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_doc = "A coroutine whose body is C++.";
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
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
    // asyncio.iscoroutine() and isinstance(x, Coroutine) accept the coroutine type.
    py::module_::import("collections.abc")
        .attr("Coroutine")
        .attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroType)));
}

// --- driving ---------------------------------------------------------------------------------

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

void clear_delegate(CoroObject* self) {
    Py_CLEAR(self->driver.delegate);
    self->driver.fresh = false;
}

void fail_slot(CoroObject* self) {
    PyAwaiter* slot = std::exchange(self->driver.slot, nullptr);
    if (slot) {
        slot->error = std::make_exception_ptr(py::error_already_set());
    } else {
        PyErr_Clear();
    }
}

void succeed_slot(CoroObject* self, PyObject* value) {
    PyAwaiter* slot = std::exchange(self->driver.slot, nullptr);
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

PySendResult run(CoroObject* self, std::coroutine_handle<> h, PyObject** out) {
    for (;;) {
        h.resume();
        if (self->root.done()) return complete(self, out);
        Driver& d = self->driver;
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

void raise_instance(PyObject* inst) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst)), inst); }

// --- making coroutine objects ----------------------------------------------------------------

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

}  // namespace kx::detail
