// relay_calls.hpp: VorelRelay's send_relay and receive_relay as C++ coroutines, for the transport module to
// await directly (no Python coroutine object per message). Published by relay_link as a capsule.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::relay {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* RELAY_CALLS_CAPSULE = "kestrix._internal.relay_link.relay_calls";
inline constexpr const char* RELAY_CALLS_ATTR = "relay_calls";

struct RelayCalls {
    // VorelRelay itself, and its send_relay / receive_relay as the class holds them: these calls
    // stand for them only while an instance is of exactly that class and they are still its own
    // (kx::own_member: nothing put in their place on the class or the instance).
    PyObject* relay_class;
    PyObject* send_relay_method;
    PyObject* receive_relay_method;
    Coro<> (*send_relay)(py::object self, py::object data);
    Coro<> (*receive_relay)(py::object self);
};

}  // namespace kx::relay
