// time_limit.hpp: bounding an await with a time limit; the package's one rule for limits.
//
// Every time limit of the package is a number of seconds, or None for "no
// limit". Zero is a limit that has already passed (the await fails with
// TimeoutError at its first suspension). Negative numbers and NaN are refused.
//
//   py::object reply = co_await kx::within(recv_reply(conn), kx::seconds_or_none(timeout, "timeout"));
//
// `within` works like asyncio.timeout: one timer cancels the running task when
// the limit passes, and that cancellation is turned into TimeoutError (its
// __context__ is the CancelledError). A cancellation from anyone else stays a
// CancelledError. This costs one timer per await, where asyncio.wait_for (3.11)
// costs a task and a future.
#pragma once

#include <optional>
#include <utility>

#include "runtime/coro.hpp"
#include "runtime/settle.hpp"

namespace kx {

// A limit read from Python: None -> no limit; a real number >= 0 -> seconds.
// Anything else raises TypeError/ValueError naming `what`.
KX_API std::optional<double> seconds_or_none(py::handle value, const char* what);

namespace detail {

// The timer behind `within`, armed on the running task.
struct KX_API LimitTimer {
    py::object task;
    py::object handle;
    py::list fired;
    long cancelling = 0;

    // Arms the timer on the current task; false when no task runs the await.
    bool arm(double seconds);
    // Disarms the timer; true when it fired and the cancellation it made is
    // still the task's (so the failure must become TimeoutError).
    bool disarm();
    ~LimitTimer();
};

// asyncio.wait_for(awaitable, seconds), for awaits that run outside any task.
KX_API py::object wait_for_outside_task(py::object awaitable, double seconds);
// Raises TimeoutError("...") with `cancelled` as its context.
[[noreturn]] KX_API void raise_timeout(const std::exception_ptr& cancelled);

inline Coro<> await_object(py::object awaitable) { co_return co_await awaitable; }

}  // namespace detail

// Awaits `body` for at most `limit` seconds (no limit when empty).
template <class T>
Coro<T> within(Coro<T> body, std::optional<double> limit) {
    if (!limit) co_return co_await std::move(body);
    detail::LimitTimer timer;
    if (!timer.arm(*limit)) {
        // Driven outside a task (no one to cancel): asyncio.wait_for runs its own task.
        py::object r = co_await detail::wait_for_outside_task(to_python(std::move(body)), *limit);
        if constexpr (std::is_void_v<T>)
            co_return;
        else if constexpr (std::is_same_v<T, py::object>)
            co_return r;
        else
            co_return r.template cast<T>();
    }
    Outcome<T> out = co_await settle(std::move(body));
    if (timer.disarm() && out.cancelled()) detail::raise_timeout(out.error);
    if constexpr (std::is_void_v<T>)
        out.rethrow();
    else
        co_return out.take();
}

// Awaits a Python awaitable for at most `limit` seconds.
inline Coro<> within(py::object awaitable, std::optional<double> limit) {
    return within(detail::await_object(std::move(awaitable)), limit);
}

}  // namespace kx
