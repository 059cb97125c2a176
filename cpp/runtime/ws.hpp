// ws.hpp: a websockets connection as modules use it: its state, what "connection lost" means, and its
// next frame.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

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
// The same reading of an exception value (None, or no object, is no loss).
KX_API bool is_connection_lost(py::handle exc);

// The next frame that `recv` (a connection's bound `recv`) returns, or None
// once the connection has closed normally; with `any_close`, also once it has
// closed with an error. Other failures propagate.
KX_API Coro<> next_frame(py::object recv, bool any_close);

}  // namespace kx
