// ws.hpp: a websockets connection as modules use it: its state, what "connection lost" means, and its
// messages written and frames read without the library's per-message Python.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

namespace kx {

// The state of a WebSocket connection, as the websockets library numbers it.
enum class WsState { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

// The state of `ws`. Connection objects of the current websockets asyncio API
// carry `state`; objects that carry only a `closed` flag (older APIs, stand-ins
// in tests) read as Open or Closed, and an object with neither as Open (nothing
// says it is gone). None reads as Closed.
KX_API WsState ws_state(py::handle ws);

// True when messages can be sent on `ws` now (state Open). A connection that is
// still opening is neither open nor closed.
inline bool ws_open(py::handle ws) { return ws_state(ws) == WsState::Open; }
// True when `ws` is closing or closed (or absent): it will never carry a message again.
inline bool ws_closed(py::handle ws) { return ws_state(ws) >= WsState::Closing; }

// True when the failure `e` means the connection is gone: the websockets
// library's ConnectionClosed (and its subclasses) and every OSError
// (ConnectionError among them). Decoding errors, time limits and failures of
// the caller's own code are not losses.
KX_API bool is_connection_lost(const py::error_already_set& e);

// The next frame that `recv` (a connection's bound `recv`) returns, or None
// once the connection has closed normally; with `any_close`, also once it has
// closed with an error. Other failures propagate.
KX_API Coro<> next_frame(py::object recv, bool any_close);

// --- one message written without the library's per-message Python (ws_send.cpp) ----------------

// Random bytes drawn from the kernel at a time for the masks of sent frames: one getrandom call
// serves this many / 4 frames.
inline constexpr size_t WS_MASK_POOL_BYTES = 4096;

// `await ws.send(message)`, for a str (a text frame) or bytes (a binary frame). On a websockets
// asyncio client connection that is plainly open (no extension, no fragmented send under way,
// nothing queued, writes not paused, no debug logging) the message is written as one masked frame
// straight to the connection's transport, with a fresh random mask, and flow control is awaited
// as the library would; on anything else it is `ws.send(message)` itself, so closed connections,
// close handshakes and their ConnectionClosed errors are the library's own.
KX_API Coro<> ws_send(py::object ws, py::object message);

// --- the server's plain frames read without the library's per-frame Python (ws_tap.cpp) ---------

// Makes `ws` read its server's frames here from now on, when `ws` is a websockets asyncio client
// connection that is plainly open (no extension, no debug logging, its parser between two frames
// with nothing buffered); otherwise, and once done, nothing happens. Complete unmasked text and
// binary frames go straight to the connection's message queue, as its parser would put them;
// pings and pongs go to the library whole; anything else (a close frame, a fragment, reserved bits,
// a frame over the size limit, the end of the stream) hands every byte from that frame boundary
// on to the library, which reads the connection from then on.
KX_API void ws_tap(py::handle ws);

}  // namespace kx
