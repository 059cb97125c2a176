// example.hpp: the example module's fixed texts and declarations: one line of why per constant.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::example {

// The kind of an echo request; the peer answers with the same payload under KEY_PAYLOAD.
inline constexpr const char* KIND_ECHO = "echo";
inline constexpr const char* KEY_TYPE = "type";
inline constexpr const char* KEY_PAYLOAD = "payload";
// What a failed round trip says: the failure wrapper puts it on the error it raises.
inline constexpr const char* ROUND_TRIP_FAILED = "The echo round trip failed.";
// The peer closed the connection before it answered.
inline constexpr const char* NO_REPLY = "the connection closed without a reply";

// This module's globals: its collaborators and its own names, read at call time.
extern ModuleGlobals g_module;

// Echo(conn): keeps the connection (anything with coroutine methods send(text) and recv()).
void init(py::object self, py::object conn);
// await echo.round_trip(payload): one echo request out, the payload of its reply back.
Coro<> round_trip(py::object self, py::object payload);

}  // namespace kx::example
