// tap.hpp: the tap of one connection (ws_tap.cpp), and what its reader, its lender (tap_lend.cpp) and
// its consumer (tap_consumer.cpp) share. For relay_link's own files only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/pybind.hpp"

namespace kx::relay {

// The tap of one connection. The connection holds it (through its handlers in the instance
// dict), never the other way round: `ws` is borrowed, and alive whenever a handler runs.
struct Tap {
    PyObject* ws = nullptr;
    size_t limit = 0;  // the longest payload the library would take; longer frames are its to refuse
    int fd = -1;       // the socket's descriptor, read at the first lend (a connection keeps its socket)
    std::string buf;   // bytes of frames not complete yet
    bool active = true;
    // The lean loop's consumer (lean.hpp), offered whole messages while armed; held weakly.
    bool (*serve)(PyObject*, PyObject*, PyObject*) = nullptr;
    py::object consumer;
    bool armed = false;
};

// True when the connection's protocol is plainly open.
bool protocol_open(PyObject* ws);
// True when nothing waits in the connection's message queue: a message served here now comes
// after everything the connection's reader has been given.
bool queue_empty(PyObject* ws);
// The tap of `ws`, or null (no error set) when its frames are not read here.
std::shared_ptr<Tap> tap_of(PyObject* ws);
// Offers one complete message frame to the armed consumer; true when it served it. Declined (or
// not a whole message, or not one to read here), the frame goes to the queue and the consumer is
// disarmed until its loop arms it again.
bool serve_here(Tap& t, std::string_view payload, bool text);

}  // namespace kx::relay
