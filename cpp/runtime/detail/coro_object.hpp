// detail/coro_object.hpp: the coroutine object's layout and driving, shared by the bridge's files; not for modules.
#pragma once

#include "runtime/coro.hpp"

namespace kx::detail {

// The coroutine object. It owns the root frame and drives the innermost one; every
// object the driving holds (the delegate iterator) is seen by the GC.
struct CoroObject {
    PyObject_HEAD std::coroutine_handle<> root;
    PromiseBase* promise;
    Driver driver;
    PyObject* qualname;   // str or NULL
    PyObject* keepalive;  // owner of a coroutine method, or NULL
    PyObject* weakreflist;
    bool started;
    bool running;
    bool finished;
};

inline CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// The coroutine type; filled in once by ready_coro_type() (coro_object.cpp).
extern PyTypeObject CoroType;
void ready_coro_type();

// --- driving, shared by send (coro_object.cpp) and throw (coro_throw.cpp) ---------------

// Marks the object running; false with ValueError/RuntimeError set when it runs or has finished.
bool enter(CoroObject* self);
// Drops the delegate iterator the frame was awaiting.
void clear_delegate(CoroObject* self);
// Writes the current Python error into the awaiting frame's slot.
void fail_slot(CoroObject* self);
// Steals `value` into the awaiting frame's slot.
void succeed_slot(CoroObject* self, PyObject* value);
// Resumes `h` and keeps going until the coroutine yields to its driver or finishes.
PySendResult run(CoroObject* self, std::coroutine_handle<> h, PyObject** out);
// A PYGEN_* result in the method-call convention (a return becomes StopIteration).
PyObject* send_result(PySendResult r, PyObject* value);
// Raises the exception instance `inst` (a new error set from it).
void raise_instance(PyObject* inst);
// Destroys the frame; destructors in it may run Python code.
void destroy_frame(CoroObject* self);

// coroutine.throw(typ[, val[, tb]]) (coro_throw.cpp).
PyObject* coro_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kx::detail
