// VorelHandler and its two wrappers: a plain one and a coroutine one, both native functions of the runtime.
//
// The plain wrapper's call is one vectorcall of the wrapped function and nothing else on
// success (no global is read, no option tested). The coroutine wrapper is a native coroutine
// function whose call makes one C++ coroutine; that coroutine awaits the wrapped call, so
// nothing runs until the caller awaits. Both bind as methods like Python functions, have a
// __dict__ for functools.wraps, give inspect the wrapped function's signature, and pickle by
// reference like the function they stand for. The option tuple travels as the wrapper's data.
#include <cxxabi.h>

#include <optional>

#include "_internal/error_relay/error_relay.hpp"
#include "runtime/coro.hpp"
#include "runtime/native_function.hpp"
#include "runtime/pybind.hpp"

namespace {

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
PyObject* convert_failure(PyObject* wrapper) {
    try {
        py::error_already_set caught;
        kx::error_relay::raise_from_failure(kx::native_function_target(wrapper), kx::native_function_data(wrapper),
                                            caught);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

PyObject* sync_wrap_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* result = PyObject_Vectorcall(kx::native_function_target(self), args, nargsf, kwnames);
    if (result) return result;
    return convert_failure(self);
}

// The coroutine behind one call of the coroutine wrapper. Parameters by value:
// the frame outlives the call that made it.
kx::Coro<py::object> async_wrap(py::object wrapper, py::tuple args, py::object kwargs) {
    PyObject* func = kx::native_function_target(wrapper.ptr());
    std::optional<py::error_already_set> failure;
    try {
        PyObject* awaitable = PyObject_Call(func, args.ptr(), kwargs ? kwargs.ptr() : nullptr);
        if (!awaitable) throw py::error_already_set();
        co_return co_await py::reinterpret_steal<py::object>(awaitable);
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    kx::error_relay::raise_from_failure(func, kx::native_function_data(wrapper.ptr()), *failure);
}

PyObject* async_wrap_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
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
        // Named after the wrapper's __qualname__ by the runtime (functools.wraps sets it).
        return kx::to_python(async_wrap(py::reinterpret_borrow<py::object>(self), positional, keywords))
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

py::object make_wrapper(py::object func, py::tuple options) {
    kx::NativeFunctionOptions how;
    how.data = options;
    if (truthy(g_module("asyncio").attr("iscoroutinefunction")(func))) {
        py::object module_name = kx::getattr_or(func, "__module__", py::none());
        how.name = "_async_wrap";
        how.qualname = "VorelHandler.<locals>._async_wrap";
        how.module_name = module_name;
        how.coroutine = true;
        how.call = async_wrap_call;
        return kx::make_native_function(func, how);
    }
    how.name = "_sync_wrap";
    how.qualname = "VorelHandler.<locals>._sync_wrap";
    how.call = sync_wrap_call;
    return kx::make_native_function(func, how);
}

}  // namespace kx::error_relay

namespace {

py::object decorate(py::tuple options, py::object func) {
    py::object wrapper = kx::error_relay::make_wrapper(func, options);
    return kx::error_relay::g_module("functools").attr("wraps")(func)(wrapper);
}

}  // namespace

py::object VorelHandler(py::object func, py::object error_class, py::object error_message, py::object reporter,
                        py::object announce, py::object exit_on_error) {
    if (!error_message.is_none() && !PyUnicode_Check(error_message.ptr())) error_message = py::none();
    py::tuple options = py::make_tuple(error_class, error_message, reporter, announce, exit_on_error);
    py::object decorator =
        py::cpp_function([options](py::object f) { return decorate(options, f); }, py::name("_decorate"),
                         py::arg("func"), py::doc("Wrap func for the options of its VorelHandler call."));
    if (!func.is_none() && PyCallable_Check(func.ptr())) return decorator(func);
    return decorator;
}
