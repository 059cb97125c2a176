// doorbell.hpp: how a training thread wakes the gateway loop (doorbell.cpp); the loop's answer to it is
// the selector's (selector.hpp).
//
// Layering: above handoff.hpp (a settled handoff waits at the bell for its thread's wake-up), below
// the lent connection (lend.hpp), the selector and the submission. It includes nothing of the
// module but handoff.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "handoff.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// Bytes of one wake-up written to the doorbell: an eventfd takes exactly a 64-bit count.
inline constexpr size_t WAKE_BYTES = 8;
// Wake-up counts read per read() while the doorbell is drained.
inline constexpr size_t DRAIN_CHUNK = 16;

// A training thread's way to wake the gateway loop without holding the GIL (doorbell.cpp). The
// inbox is only touched with the GIL held; `ring` and the descriptor need no GIL.
class Doorbell {
public:
    struct Posted {
        py::object record, key, handoff;
    };
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    ~Doorbell();
    int fileno() const { return read_fd_; }
    void post(py::object record, py::object key, py::object handoff);
    void post_front(Posted p) { inbox_.push_front(std::move(p)); }
    // The one posted request, taken back, when it is the only one and `handoff`'s.
    std::optional<Posted> take_only(py::handle handoff) {
        if (inbox_.size() != 1 || !inbox_.front().handoff.is(handoff)) return std::nullopt;
        Posted p = std::move(inbox_.front());
        inbox_.pop_front();
        return p;
    }
    // Wakes the loop unless a wake-up is pending already. Called without the GIL.
    void ring();
    // Wakes the loop whether or not a wake-up is marked pending: a request given up on wakes it once
    // more, so a wake-up lost on the way cannot leave the bell marked rung for good.
    void nudge();
    // On the loop: resets the bell, drains the descriptor and hands over what was posted.
    std::deque<Posted> take();
    // On the loop: a settled handoff whose thread the gateway's selector wakes as the loop next waits.
    void defer_wake(std::shared_ptr<Handoff> h) { to_wake_.push_back(std::move(h)); }
    // The deferred handoffs, taken out by the selector, which wakes their threads once it has let go
    // of the GIL: a woken thread then finds the GIL free, instead of waking once for its reply and
    // once more when the loop lets go of the GIL.
    std::vector<std::shared_ptr<Handoff>> take_wakes() { return std::exchange(to_wake_, {}); }

private:
    [[noreturn]] static void throw_os_error();
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::atomic<bool> rung_{false};
    std::deque<Posted> inbox_;

public:
    // Times the loop answered the doorbell (with the GIL).
    uint64_t answered = 0;
    std::vector<std::shared_ptr<Handoff>> to_wake_;
};

// On the gateway thread before its loop runs: the gateway's doorbell, watched by the loop; None
// (and call_soon_threadsafe for every request) when the loop cannot watch a descriptor.
void open_doorbell(py::object self);

// Binds _Doorbell and _open_doorbell.
void define_doorbell(py::module_& m);

}  // namespace kx::gateway
