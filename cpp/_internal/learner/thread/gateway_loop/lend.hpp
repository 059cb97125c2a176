// lend.hpp: the lent connection's state: the worker connection as the gateway loop lends it to a
// training thread, which sends a request and reads its reply on it itself (lend.cpp).
//
// Layering: above the doorbell (a request handed back before its reply is kept as the doorbell's
// Posted), below everything that works on the lend: the loop's lending and the driving thread
// (drive.cpp), the gateway's set-up (gateway.cpp) and the binding table (module.cpp). It includes
// nothing of the module above doorbell.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "_internal/relay_link/borrowed_io.hpp"
#include "doorbell.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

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
    relay::ReadBuffer buffer;        // the driver's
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

}  // namespace kx::gateway
