// native_function.hpp: the package's one native function type: C++ callables dressed as Python functions.
//
// A native function calls its target (any callable, usually a pybind11 function) with the
// arguments it is given, or runs a call of its own (`NativeFunctionOptions::call`) that reads the
// target and an extra object through native_function_target/native_function_data. It binds
// as a method like a Python function, keeps __name__, __qualname__, __module__ and __doc__ in
// its __dict__ (so functools.wraps reads and writes them), pickles by reference, and gives
// inspect.signature a __signature__ built on first use from the target. Only a coroutine
// function (`coroutine`) carries the markers that make asyncio and inspect call it one, and
// names the coroutine objects its calls return after itself.
#pragma once

#include "runtime/pybind.hpp"

namespace kx {

// A native function's own call: `self` is the native function object, the rest is vectorcall's.
using NativeCall = PyObject* (*)(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

struct NativeFunctionOptions {
    const char* name = nullptr;
    const char* qualname = nullptr;  // the name when empty
    py::handle module_name;          // __module__; None when empty
    bool coroutine = false;          // a coroutine function to asyncio and inspect
    bool keep_owner = false;         // a method: the coroutine a call returns keeps its first argument alive
    NativeCall call = nullptr;       // empty: call the target with the arguments as given
    py::handle data;                 // an object `call` reads (kept alive, seen by the GC)
};

// A new native function around `target`. Its __doc__ is the target's.
KX_API py::object make_native_function(py::handle target, const NativeFunctionOptions& how);
KX_API bool is_native_function(py::handle obj);
// True for a native function made with `coroutine`.
KX_API bool is_native_coro_function(py::handle obj);
// The target and the data object of a native function (borrowed).
KX_API PyObject* native_function_target(PyObject* self) noexcept;
KX_API PyObject* native_function_data(PyObject* self) noexcept;
KX_API PyTypeObject* native_function_type();

namespace detail {
void ready_native_function_type();
}

}  // namespace kx
