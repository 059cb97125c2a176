// settle.hpp: awaiting something that may fail, so that async clean-up can run outside the catch handler.
//
// `co_await` is not allowed inside a catch handler, so a body that must await
// its clean-up after a failure settles the awaited thing into an Outcome first:
//
//   kx::Outcome<py::object> got = co_await kx::settle(conn.attr("recv")());
//   co_await close(conn);                     // clean-up, awaited whatever happened
//   py::object frame = got.take();            // the result, or the failure rethrown
//
// Forced unwinding (a daemon thread ended at interpreter exit) is never settled:
// it passes straight through.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/coro.hpp"

namespace kx {

// The value of an awaited thing, or the exception it raised.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
    // The value; the failure is rethrown as it was raised.
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    // Rethrows the failure, if any.
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
    // True when the failure is the Python exception `type` (or a subclass).
    bool failed_with(py::handle type) const { return failure_matches(error, type); }
    // True when the failure is asyncio.CancelledError.
    bool cancelled() const { return failure_cancelled(error); }

    static bool failure_matches(const std::exception_ptr& e, py::handle type) {
        if (!e) return false;
        try {
            std::rethrow_exception(e);
        } catch (py::error_already_set& err) {
            return err.matches(type);
        } catch (...) {
            return false;
        }
    }
    static bool failure_cancelled(const std::exception_ptr& e) {
        if (!e) return false;
        try {
            std::rethrow_exception(e);
        } catch (py::error_already_set& err) {
            return is_cancelled(err);
        } catch (...) {
            return false;
        }
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;

    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
    void take() const { rethrow(); }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
    bool failed_with(py::handle type) const { return Outcome<int>::failure_matches(error, type); }
    bool cancelled() const { return Outcome<int>::failure_cancelled(error); }
};

// The Python exception object a failure holds: None for no failure, and for a failure that is no
// Python exception (it stays in the Outcome, to be rethrown). Forced unwinding passes through.
inline py::object exception_of(const std::exception_ptr& error) {
    if (!error) return py::none();
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    return py::none();
}
template <class T>
py::object exception_of(const Outcome<T>& outcome) {
    return exception_of(outcome.error);
}

namespace detail {

// Wraps the awaiter of the settled thing; only await_resume differs.
template <class Inner, class R>
struct SettleAwaiter {
    Inner inner;

    bool await_ready() noexcept(noexcept(inner.await_ready())) { return inner.await_ready(); }
    template <class P>
    auto await_suspend(std::coroutine_handle<P> h) {
        return inner.await_suspend(h);
    }
    Outcome<R> await_resume() {
        Outcome<R> out;
        try {
            if constexpr (std::is_void_v<R>)
                inner.await_resume();
            else
                out.value.emplace(inner.await_resume());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    }
};

}  // namespace detail

// Settles a C++ coroutine: `co_await settle(body())` gives Outcome<T>.
template <class T>
detail::SettleAwaiter<detail::CppAwaiter<T>, T> settle(Coro<T>&& body) {
    return {std::move(body).operator co_await()};
}

// Settles a Python awaitable: `co_await settle(obj.attr("close")())` gives Outcome<py::object>.
inline detail::SettleAwaiter<detail::PyAwaiter, py::object> settle(py::object awaitable) {
    return {detail::PyAwaiter(std::move(awaitable))};
}

}  // namespace kx
