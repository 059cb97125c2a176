// ws.hpp: facts about a websockets connection object that several modules read.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

namespace kx {

// True when a WebSocket connection is closing or closed. Connection objects of
// the current websockets asyncio API carry `state` (CONNECTING=0, OPEN=1,
// CLOSING=2, CLOSED=3) and no `closed` flag; objects that do carry `closed`
// (older APIs, test doubles) are read through it.
inline bool ws_closed(py::handle ws) {
    if (!ws || ws.is_none()) return true;
    if (py::hasattr(ws, "closed")) return py::bool_(ws.attr("closed"));
    py::object state = py::getattr(ws, "state", py::none());
    if (state.is_none()) return false;
    return py::int_(state).cast<long>() >= 2;
}

// The next frame that `recv` (a connection's bound `recv`) returns, or None
// once the connection has closed normally; with `any_close`, also once it has
// closed with an error. Other failures propagate.
inline Coro<> next_frame(py::object recv, bool any_close) {
    static PyObject* closed_ok =
        py::object(py::module_::import("websockets.exceptions").attr("ConnectionClosedOK")).release().ptr();
    static PyObject* closed_any =
        py::object(py::module_::import("websockets.exceptions").attr("ConnectionClosed")).release().ptr();
    bool ended = false;
    py::object frame;
    try {
        frame = co_await recv();
    } catch (py::error_already_set& e) {
        if (!e.matches(any_close ? closed_any : closed_ok)) throw;
        ended = true;
    }
    co_return ended ? py::none() : frame;
}

}  // namespace kx
