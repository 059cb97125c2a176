// coro_throw.cpp: coroutine.throw(): an exception goes into a C++ coroutine through what it awaits, as in `yield from`.
//
// The stages: build the exception from throw()'s arguments; a coroutine that has finished
// re-raises it and one that has not started raises it at its first line; otherwise the
// awaited object gets it first (GeneratorExit closes that object, anything else goes to its
// throw()), and only what the awaited object does not settle reaches the C++ frame.
#include "runtime/detail/coro_object.hpp"

namespace kx::detail {

namespace {

// Builds the exception instance for throw(typ[, val[, tb]]); sets an error and
// returns an empty object when the arguments are unusable.
py::object exception_from_args(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return {};
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    PyObject* inst = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return {};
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
        if (!inst) return {};
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return {};
    }
    if (tb) PyException_SetTraceback(inst, tb);
    return py::reinterpret_steal<py::object>(inst);
}

// A coroutine that has not started: the exception is raised at its first line, before the
// body runs, as for Python coroutines.
PyObject* throw_at_start(CoroObject* self, const py::object& exc) {
    self->started = true;
    raise_instance(exc.ptr());
    self->promise->start_error = std::make_exception_ptr(py::error_already_set());
    PyObject* value = nullptr;
    PySendResult r = run(self, self->root, &value);
    return send_result(r, value);
}

// What the awaited object made of the exception.
enum class Delegated {
    Yielded,  // it handled the exception and yielded again: the value goes up to the driver
    Settled,  // it finished (a return or an error); the outcome is in the frame's slot
    Passed,   // it did not take the exception: the frame gets it
};

// GeneratorExit, as `yield from` does it: close the awaited object, then the frame gets the
// exception. A failing close() settles the slot with close()'s error instead.
Delegated close_delegate_for_exit(CoroObject* self) {
    PyObject* close = PyObject_GetAttrString(self->driver.delegate, "close");
    if (!close) {
        PyErr_Clear();
        return Delegated::Passed;
    }
    PyObject* res = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!res) {
        clear_delegate(self);
        fail_slot(self);
        return Delegated::Settled;
    }
    Py_DECREF(res);
    return Delegated::Passed;
}

// The StopIteration that ended the awaited object's throw(): its value is the awaited result.
void settle_from_stop_iteration(CoroObject* self) {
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
}

// Any other exception goes to the awaited object's throw(), when it has one.
Delegated throw_into_delegate(CoroObject* self, const py::object& exc, PyObject** yielded) {
    PyObject* meth = PyObject_GetAttrString(self->driver.delegate, "throw");
    if (!meth) {
        PyErr_Clear();
        return Delegated::Passed;
    }
    PyObject* res = PyObject_CallOneArg(meth, exc.ptr());
    Py_DECREF(meth);
    if (res) {
        *yielded = res;
        return Delegated::Yielded;
    }
    clear_delegate(self);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        settle_from_stop_iteration(self);
    } else {
        fail_slot(self);
    }
    return Delegated::Settled;
}

Delegated offer_to_delegate(CoroObject* self, const py::object& exc, PyObject** yielded) {
    if (!self->driver.delegate) return Delegated::Passed;
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) return close_delegate_for_exit(self);
    return throw_into_delegate(self, exc, yielded);
}

// The frame gets the exception at the co_await where it is suspended.
void throw_into_frame(CoroObject* self, const py::object& exc) {
    clear_delegate(self);
    raise_instance(exc.ptr());
    fail_slot(self);
}

}  // namespace

PyObject* coro_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    CoroObject* self = as_coro(o);
    py::object exc = exception_from_args(args, nargs);
    if (!exc) return nullptr;
    if (self->finished) {
        raise_instance(exc.ptr());
        return nullptr;
    }
    if (!enter(self)) return nullptr;
    if (!self->started) return throw_at_start(self, exc);

    PyObject* yielded = nullptr;
    switch (offer_to_delegate(self, exc, &yielded)) {
        case Delegated::Yielded:
            self->running = false;
            return yielded;
        case Delegated::Passed:
            throw_into_frame(self, exc);
            break;
        case Delegated::Settled:
            break;
    }
    exc = py::object();  // released before the frame runs on
    PyObject* value = nullptr;
    PySendResult r = run(self, self->driver.current, &value);
    return send_result(r, value);
}

}  // namespace kx::detail
