// handoff.cpp: a training thread's wait for its request, and the loop's settle that ends it.
//
// Layering: the body of handoff.hpp, the bottom of gateway_loop. It includes no other file of the
// module, so that every part above (the doorbell, the lent connection, the driver, the submission)
// can settle or wait on a handoff without a way back up.
//
// Hazards:
// - A settle that comes while the thread is on its way to sleep must not be lost: the thread marks
//   the word SLEEPING with a compare-exchange, and a settle that exchanges SLEEPING for DONE owes
//   it a wake-up (notify), so neither side ever waits for a wake-up that was already spent.
// - A wait with a limit sleeps until an absolute CLOCK_MONOTONIC time: a wake-up of another kind
//   (a signal, a spurious return) neither stretches the limit nor ends the wait before it.
#include "handoff.hpp"

#include <climits>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kx::gateway {

bool Handoff::settle(py::object fut, py::object err) {
    if (done()) return false;  // woken directly already; the done callback comes second
    future = std::move(fut);
    error = std::move(err);
#if defined(__linux__)
    sleeper_ = state.exchange(DONE, std::memory_order_acq_rel) == SLEEPING;
#else
    std::lock_guard<std::mutex> lock(mutex_);
    state.store(DONE, std::memory_order_release);
    sleeper_ = true;
#endif
    return true;
}

void Handoff::notify() {
    if (!sleeper_) return;
    sleeper_ = false;
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    cv_.notify_all();
#endif
}

bool Handoff::wait(std::optional<Clock::time_point> until) {
#if defined(__linux__)
    uint32_t s = state.load(std::memory_order_acquire);
    while (s != DONE) {
        if (s == PENDING && !state.compare_exchange_weak(s, SLEEPING, std::memory_order_acq_rel)) continue;
        // An absolute CLOCK_MONOTONIC time (steady_clock's), so that a wake-up of another kind
        // does not stretch the wait.
        timespec at{};
        if (until) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
            at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAIT_BITSET_PRIVATE, SLEEPING,
                  until ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        s = state.load(std::memory_order_acquire);
        if (s != DONE && until && Clock::now() >= *until) return false;
    }
    return true;
#else
    std::unique_lock<std::mutex> lock(mutex_);
    auto is_done = [&] { return done(); };
    if (!until) {
        cv_.wait(lock, is_done);
        return true;
    }
    return cv_.wait_until(lock, *until, is_done);
#endif
}

void Handoff::finish(py::object fut, py::object err) {
    if (settle(std::move(fut), std::move(err))) notify();
}

void define_handoff(py::module_& m) {
    py::class_<Handoff, std::shared_ptr<Handoff>>(m, "_Handoff",
                                                  "Where a training thread waits for its settled request.")
        .def("__call__", &Handoff::operator(), py::arg("future"));
}

}  // namespace kx::gateway
