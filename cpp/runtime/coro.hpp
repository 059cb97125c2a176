// coro.hpp: C++20 coroutines that are Python coroutines.
//
// A function returning `kx::Coro<T>` is a C++ coroutine whose object, handed to
// Python, is a coroutine asyncio can await, wrap in a task, cancel, bound with
// wait_for and hand to run_coroutine_threadsafe.
//
//   kx::Coro<py::object> fetch(py::object conn) {
//       py::object reply = co_await conn.attr("recv")();
//       co_return reply;
//   }
//   kx::def_coro(m, "fetch", &fetch, "Receive one reply.");
//
// Rules every body follows (each one was a crash or a leak once):
// - Parameters by value (py::object, py::args, values). References into the
//   caller's argument storage dangle after the first suspension. A lambda is
//   never a coroutine, for the same reason (its captures die with the call).
// - `co_await` a Python awaitable gives its result as py::object; a Python
//   exception arrives as py::error_already_set (kx::is_cancelled tells
//   CancelledError apart). `co_await` of another Coro<U> resumes it directly.
// - No co_await inside a catch handler: catch, remember, leave the handler,
//   await the clean-up, rethrow.
// - Every catch (...) rethrows abi::__forced_unwind first (KX_RETHROW_FORCED_UNWIND):
//   daemon threads are ended by forced unwinding at interpreter exit.
// - Nothing that releases the GIL or holds a lock lives across a co_await, and
//   nothing is thread_local: a coroutine may be created on one thread and run on
//   another.
// - Close() destroys the frame: destructors run, catch blocks do not.
// - No brace-initialised temporary as an argument inside a co_await
//   (`co_await f(Op{a, b})`): g++ 12 destroys it twice, a double decref of every
//   Python object it holds. Build a named local and move it in.
#pragma once

#include <cxxabi.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/pybind.hpp"

#define KX_RETHROW_FORCED_UNWIND    \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }

namespace kx {

template <class T = py::object>
class Coro;

namespace detail {

struct PromiseBase;
struct PyAwaiter;

// Per-Python-coroutine driving state; lives in the Python object (coro_object.cpp).
struct Driver {
    std::coroutine_handle<> current;  // innermost frame, to resume next
    PyObject* delegate = nullptr;     // iterator currently awaited (owned, seen by the GC)
    PyAwaiter* slot = nullptr;        // where the delegate's outcome goes
    bool fresh = false;               // delegate set by the last resume, not yet primed
};

KX_API void frame_created() noexcept;
KX_API void frame_destroyed() noexcept;
// New reference to the iterator behind an awaitable, or nullptr with an error set.
KX_API PyObject* awaitable_iter(PyObject* awaitable) noexcept;

struct PromiseBase {
    Driver* driver = nullptr;
    std::coroutine_handle<> parent;  // C++ frame awaiting this one, if any
    std::exception_ptr error;
    std::exception_ptr start_error;  // thrown in before the first resumption

    PromiseBase() noexcept { frame_created(); }
    ~PromiseBase() { frame_destroyed(); }
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;

    // New reference to the result as a Python object; throws on conversion failure.
    virtual PyObject* take_result() = 0;

    void unhandled_exception() {
        try {
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
    }

    struct InitialAwaiter {
        PromiseBase* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const {
            if (promise->start_error) std::rethrow_exception(std::exchange(promise->start_error, nullptr));
        }
    };
    InitialAwaiter initial_suspend() noexcept { return {this}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
            auto parent = h.promise().parent;
            return parent ? parent : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

// Awaiting a Python awaitable: the driver delegates to its iterator like `yield from`.
struct PyAwaiter {
    py::object awaitable;
    py::object result;
    std::exception_ptr error;

    explicit PyAwaiter(py::object a) : awaitable(std::move(a)) {}

    bool await_ready() const noexcept { return false; }

    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        Driver* d = h.promise().driver;
        PyObject* it = awaitable_iter(awaitable.ptr());
        awaitable = py::object();  // the iterator keeps what it needs
        if (!it) {
            error = std::make_exception_ptr(py::error_already_set());
            return false;
        }
        d->delegate = it;
        d->current = h;
        d->slot = this;
        d->fresh = true;
        return true;
    }

    py::object await_resume() {
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
        return std::move(result);
    }
};

// Awaiting another C++ coroutine: run it directly on the same driver.
template <class U>
struct CppAwaiter {
    std::coroutine_handle<typename Coro<U>::promise_type> child;

    bool await_ready() const noexcept { return !child || child.done(); }

    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
        child.promise().driver = parent.promise().driver;
        child.promise().parent = parent;
        return child;
    }

    U await_resume() {
        auto& p = child.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<U>) return std::move(*p.value);
    }
};

template <class T>
inline constexpr bool is_coro_v = false;
template <class U>
inline constexpr bool is_coro_v<Coro<U>> = true;

template <class A>
constexpr bool rejects_reference() {
    using R = A&&;
    return std::is_lvalue_reference_v<R> && std::is_const_v<std::remove_reference_t<R>>;
}

template <class T>
struct PromiseValue : PromiseBase {
    std::optional<T> value;
    void return_value(T v) { value.emplace(std::move(v)); }
    PyObject* take_result() override {
        if constexpr (std::is_same_v<T, py::object>) {
            py::object v = std::move(*value);
            value.reset();
            return v ? v.release().ptr() : Py_NewRef(Py_None);
        } else {
            return py::cast(std::move(*value)).release().ptr();
        }
    }
};

template <>
struct PromiseValue<void> : PromiseBase {
    void return_void() noexcept {}
    PyObject* take_result() override { return Py_NewRef(Py_None); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Coro {
public:
    struct promise_type : detail::PromiseValue<T> {
        promise_type() = default;
        // Catches `const X&` parameters, the commonest dangling reference.
        template <class... Args>
        explicit promise_type(Args&&...) {
            static_assert((!detail::rejects_reference<Args>() && ...), "kx::Coro parameters must be taken by value");
        }

        Coro get_return_object() noexcept { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }

        template <class A>
        decltype(auto) await_transform(A&& a) {
            using D = std::remove_cvref_t<A>;
            if constexpr (detail::is_coro_v<D>) {
                return std::forward<A>(a).operator co_await();
            } else if constexpr (std::is_base_of_v<py::handle, D>) {
                return detail::PyAwaiter(py::reinterpret_borrow<py::object>(a));
            } else {
                return std::forward<A>(a);
            }
        }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Coro() noexcept = default;
    explicit Coro(handle_type h) noexcept : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Coro& operator=(Coro&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    detail::CppAwaiter<T> operator co_await() && noexcept { return {h_}; }

    // Hands the frame over (to the Python object that will drive it).
    handle_type release() noexcept { return std::exchange(h_, nullptr); }
    explicit operator bool() const noexcept { return bool(h_); }

private:
    void reset() noexcept {
        if (h_) std::exchange(h_, nullptr).destroy();
    }
    handle_type h_{};
};

namespace detail {
// New reference to a Python coroutine object that owns and drives the frame.
KX_API PyObject* wrap_frame(std::coroutine_handle<> h, PromiseBase* p, PyObject* qualname) noexcept;
}  // namespace detail

// The Python coroutine object for a C++ coroutine. `qualname` names it in reprs
// and in the never-awaited warning.
template <class T>
py::object to_python(Coro<T>&& c, const char* qualname = nullptr) {
    auto h = c.release();
    if (!h) throw std::invalid_argument("empty coroutine");
    py::object name = qualname ? py::str(qualname) : py::object();
    PyObject* o = detail::wrap_frame(h, &h.promise(), name.ptr());
    if (!o) {
        h.destroy();
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

// --- native coroutine functions ----------------------------------------------

// Wraps a callable that returns a coroutine as a native function that is a
// coroutine function (native_function.hpp): binds as a method, carries
// __name__/__qualname__/__doc__/__module__ in its __dict__, a signature, and is a
// coroutine function to asyncio and inspect. With `is_method`, the coroutine keeps
// its first argument (the owner) alive until it finishes.
KX_API py::object make_coro_function(py::handle func, const char* name, const char* qualname, py::handle module_name,
                                     bool is_method = false);
KX_API PyTypeObject* coro_type();
// Frames alive now (a test checks it returns to zero).
KX_API long live_frames() noexcept;
// Registers the Python types once per process; every module's init calls it.
KX_API void init_runtime();

// Binds `f` (returning Coro<T>) on module `m` as a native coroutine function.
template <class F, class... Extra>
py::object def_coro(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    init_runtime();
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(m), extra...);
    py::object fn = make_coro_function(cf, name, name, m.attr("__name__"));
    m.add_object(name, fn, /*overwrite=*/true);
    return fn;
}

// Binds `f` as a coroutine method of `cls` (a pybind11 class or any Python class);
// `f` takes the owner as its first parameter, by value.
template <class F, class... Extra>
py::object def_coro_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    init_runtime();
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    py::handle raw = cf;
    if (PyInstanceMethod_Check(raw.ptr())) raw = PyInstanceMethod_GET_FUNCTION(raw.ptr());
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::object fn = make_coro_function(raw, name, qualname.c_str(), cls.attr("__module__"), true);
    py::setattr(cls, name, fn);
    return fn;
}

// --- small awaitables and checks ---------------------------------------------

KX_API bool is_cancelled(const py::error_already_set& e);
KX_API bool is_timeout(const py::error_already_set& e);
// asyncio.sleep(seconds)
KX_API py::object sleep(double seconds);

}  // namespace kx

// Coro<T> returned from a bound function becomes the Python coroutine object.
namespace pybind11::detail {
template <class T>
struct type_caster<kx::Coro<T>> {
    static constexpr auto name = const_name("collections.abc.Coroutine");
    static handle cast(kx::Coro<T>&& c, return_value_policy, handle) { return kx::to_python(std::move(c)).release(); }
};
}  // namespace pybind11::detail
