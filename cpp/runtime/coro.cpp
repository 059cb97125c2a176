// coro.cpp: the bridge's one-time set-up (its Python types, cached values) and coro.hpp's small awaitables and checks.
//
// The bridge lives in four files: coro_object.cpp (the coroutine object that drives a frame),
// coro_throw.cpp (throw() through the awaited object), native_function.cpp (the function type
// that makes coroutine objects), and this one.
#include "runtime/coro.hpp"

#include <atomic>

#include "runtime/detail/coro_object.hpp"
#include "runtime/native_function.hpp"

namespace kx {

namespace {

std::atomic<long> g_live_frames{0};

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

}  // namespace

namespace detail {

void frame_created() noexcept { g_live_frames.fetch_add(1, std::memory_order_relaxed); }
void frame_destroyed() noexcept { g_live_frames.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace detail

void init_runtime() {
    // Called under the GIL from module inits; the flag makes repeats cheap.
    static bool ready = false;
    if (ready) return;
    detail::ready_coro_type();
    detail::ready_native_function_type();
    ready = true;
}

long live_frames() noexcept { return g_live_frames.load(std::memory_order_relaxed); }
PyTypeObject* coro_type() { return &detail::CoroType; }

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
