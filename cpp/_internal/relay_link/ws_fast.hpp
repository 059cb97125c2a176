// ws_fast.hpp: the relay's fast path on a websockets asyncio client connection: messages written as
// one frame (ws_send.cpp) and the server's plain frames read (ws_tap.cpp) without the library's
// per-message Python.
//
// The fast path reads and writes the library's private state (its parser generator, its send
// bookkeeping, its protocol object). It is taken only on the websockets releases it was written
// against (WS_FAST_PATH_VERSIONS) and only while the setting WS_FAST_PATH_VAR does not turn it off;
// everywhere else the relay speaks through the library's public send and recv alone. The simulator's
// lean runner loop (runner_link/lean.cpp) is served from the fast path's reader, so the same setting
// and release choose between it and the runner's request-loop coroutine.
#pragma once

#include <cstddef>

#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::relay {

// The websockets releases (`websockets.__version__`) whose private state the fast path was
// written against and tested with; any other release gets the library's own path.
inline constexpr const char* WS_FAST_PATH_VERSIONS[] = {"17.4"};
// The environment variable that turns the fast path off: "0", "false", "no" or "off". Read at
// every send and at every receive that could start reading frames here; a connection whose frames
// are read here already keeps that reader until its stream hands back to the library.
inline constexpr const char* WS_FAST_PATH_VAR = "KESTRIX_WS_FAST_PATH";

// True when the setting leaves the fast path on and the websockets release installed is one it
// was written for.
bool ws_fast_path_on();
// WS_FAST_PATH_VERSIONS as a tuple of str.
py::tuple fast_path_versions();

// --- the library's private state, read so that anything missing means "take the library's path"

// `obj.name`, or an empty object (no error set) when it cannot be read.
py::object read_private(py::handle obj, py::handle name);
// True when `obj.name` reads and is false; unreadable counts as not false.
bool reads_false(py::handle obj, py::handle name);
// True when `transport.is_closing()` answers false; a failing call counts as closing.
bool transport_writable(py::handle transport);

// --- one message written without the library's per-message Python (ws_send.cpp) ----------------

// Random bytes drawn from the kernel at a time for the masks of sent frames: one getrandom call
// serves this many / 4 frames.
inline constexpr size_t WS_MASK_POOL_BYTES = 4096;

// `await ws.send(message)`, for a str (a text frame) or bytes (a binary frame). With the fast path
// on, on a websockets asyncio client connection that is plainly open (no extension, no fragmented
// send under way, nothing queued, writes not paused, no debug logging) the message is written as
// one masked frame straight to the connection's transport, with a fresh random mask, and flow
// control is awaited as the library would; on anything else it is `ws.send(message)` itself, so
// closed connections, close handshakes and their ConnectionClosed errors are the library's own.
Coro<> ws_send(py::object ws, py::object message);
// The transport of `ws` when a frame may be written to it now (the fast path on, the connection
// plainly open, nothing of the library's queued or under way), else an empty object.
py::object writable_transport(PyObject* ws);
// The whole masked frame of a str (text) or bytes (binary) message, or an empty object (no error
// set) to leave the message to the library.
py::object frame_of(PyObject* message);

// --- the server's plain frames read without the library's per-frame Python (ws_tap.cpp) ---------

// With the fast path on, makes `ws` read its server's frames here from now on, when `ws` is a
// websockets asyncio client connection that is plainly open (no extension, no debug logging, its
// parser between two frames with nothing buffered); otherwise, and once done, nothing happens.
// Complete unmasked text and binary frames go straight to the connection's message queue, as its
// parser would put them; pings and pongs go to the library whole; anything else (a close frame, a
// fragment, reserved bits, a frame over the size limit, the end of the stream) hands every byte
// from that frame boundary on to the library, which reads the connection from then on.
void ws_tap(py::handle ws);
// The lean loop's consumer on a connection whose frames are read here (lean.hpp, tap_consumer.cpp):
// armed for the connection's next whole message; false when its frames are not read here.
bool arm_consumer(PyObject* ws, bool (*serve)(PyObject*, PyObject*, PyObject*), PyObject* consumer);

}  // namespace kx::relay
