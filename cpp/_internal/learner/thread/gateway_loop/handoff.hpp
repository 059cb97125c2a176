// handoff.hpp: where a training thread waits for the request it posted to the gateway loop (handoff.cpp).
//
// Layering: the bottom of gateway_loop: it includes nothing of the module and only names the Doorbell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/pybind.hpp"

namespace kx::gateway {

class Doorbell;

// A training thread's meeting point with the gateway loop: the loop hands over the settled
// future, the thread wakes. `future` and `error` are written and read with the GIL held; `state`
// is what the thread waits on without the GIL: on Linux a futex word, so that a settle costs one
// atomic exchange and a wake-up only when the thread is asleep (no mutex for the two threads to
// hand back and forth). `gateway`, `loop` and `bell` are the request's, set when it is posted;
// `rung` is the posting thread's own.
struct Handoff {
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t PENDING = 0;
    static constexpr uint32_t DONE = 1;
    static constexpr uint32_t SLEEPING = 2;  // pending, with its thread asleep on it

    std::atomic<uint32_t> state{PENDING};
    py::object future;
    py::object error;
    py::object gateway;
    py::object loop;
    std::shared_ptr<Doorbell> bell;  // held until the reply is taken: its descriptor outlives every ring
    bool rung = false;
    // Its thread stopped waiting (interrupted, or past its time limit): a new request under the same
    // key replaces this one instead of being refused as a duplicate.
    bool abandoned = false;

    // The reply, when the thread carried out the exchange itself (no future then).
    py::object reply;

    bool done() const { return state.load(std::memory_order_acquire) == DONE; }
    // settle and notify: the thread wakes at once.
    void finish(py::object fut, py::object err);
    // Records the outcome and marks it done, without waking the thread (notify does that).
    // False when it was settled already. With the GIL.
    bool settle(py::object fut, py::object err);
    // Wakes the thread if it went to sleep before the settle. With the GIL.
    void notify();
    // Without the GIL: waits until settled, or until `until` passes; true when settled.
    bool wait(std::optional<Clock::time_point> until);
    void operator()(py::object fut) { finish(std::move(fut), py::none()); }

private:
    bool sleeper_ = false;  // the settle found the thread asleep: notify must wake it
#if !defined(__linux__)
    std::mutex mutex_;
    std::condition_variable cv_;
#endif
};

// Binds _Handoff, the wait the loop hands a training thread's future to.
void define_handoff(py::module_& m);

}  // namespace kx::gateway
