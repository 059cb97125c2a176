// ws.hpp: facts about a websockets connection object that several modules read.
#pragma once

#include "runtime/pybind.hpp"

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

}  // namespace kx
