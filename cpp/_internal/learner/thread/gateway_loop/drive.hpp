// drive.hpp: the worker connection the gateway loop lends to a training thread, which carries out its
// request on it itself (drive.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doorbell.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// How often the loop looks at a lent connection: one that nobody drives, for bytes that came
// meanwhile (a keepalive pong, a ping, a close); any, for a keepalive that failed. Seconds, far
// below the keepalive's time limit.
inline constexpr double LENT_CHECK_INTERVAL = 0.2;
// Bytes a driver reads from its socket at a time, at least.
inline constexpr size_t READ_CHUNK = 256 * 1024;

// Bytes read from a socket, kept from read to read: its memory is neither cleared nor given back.
class ReadBuffer {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for at least `want` more bytes at the end; *room is how much there is.
    char* room(size_t want, size_t* room) {
        if (cap_ - size_ < want) {
            size_t cap = std::max(cap_ * 2, size_ + want);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size_) std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            cap_ = cap;
        }
        *room = cap_ - size_;
        return data_.get() + size_;
    }
    void grow(size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0, size_ = 0;
};

// The gateway's side of lending its worker connection. Its fields are read and written with the
// GIL held; `fd` and `wake_fd` are used without it by the driving thread.
struct Lend {
    enum State {
        LOOP,       // the loop has the connection
        LENT,       // lent, nobody driving: a training thread may start
        DRIVING,    // a training thread carries out a request on it
        RETURNING,  // the driver is done with it: the loop takes it back when it next answers the doorbell
    };
    State state = LOOP;
    int fd = -1;       // the driver's duplicate of the socket's descriptor, while lent
    int wake_fd = -1;  // the loop writes here to have a driver give the connection back at once
    int wake_write_fd = -1;
    size_t limit = 0;                // the longest frame payload the connection's library takes
    py::object ws, sock, transport;  // the lent WebSocket, the Communicator's Transport over it, its asyncio transport
    bool recall = false;             // the loop wants the connection back
    int hold = 0;                    // loop-side users that need the connection: nothing is lent while any holds it
    std::string rest;                // bytes the driver read past the last frame it took
    ReadBuffer buffer;               // the driver's
    std::optional<Doorbell::Posted> resumed;  // a request handed back before its reply
    py::object returned;                      // the loop's reclaim waits on it while a driver finishes
    py::object timer;                         // the loop's look at an idle lent connection
    // Requests training threads answered themselves, and those they handed back before the reply.
    uint64_t answered = 0, handed_back = 0;

    Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    ~Lend();
    void wake();
};
// On the loop, as it waits for work with nothing out: lends the connection when it may.
void lend_if_idle(py::handle self);
// The loop's timer while lent: takes an idle connection back once anything arrived on it, and any
// connection back once the library has failed it.
void check_lent(py::object self);
// On the loop, when the doorbell rings: a connection handed back is taken, with its resumed request.
void take_returned(py::handle self);
// On the loop: the connection back from wherever it is lent (waits for a driver to give it back).
Coro<> reclaim(py::object self);
// Counts a loop-side user of the connection in or out: nothing is lent while one is in.
void hold_lend(py::object self, bool held);
// On a training thread, with the GIL, before it rings: carries out itself the request of every
// handoff whose gateway has its connection lent and the request as the only one posted, all at
// once (written, then their replies read together). A handoff so answered is settled with its
// reply; one that went back to the loop, or was never taken, is settled the usual way. Ctrl-C and
// the caller's own time limit raise, the requests out then with their loops.
void drive_requests(const std::vector<py::handle>& handoffs,
                    std::optional<std::chrono::steady_clock::time_point> caller_deadline, bool main);

}  // namespace kx::gateway
