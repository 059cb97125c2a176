// relay.hpp: the relay connection (VorelRelay): fixed texts and its two coroutine bodies.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

#include <string>

namespace kx::relay {

// Fixed texts shared with the coordination server (localserver/constants.py).
inline constexpr const char* REF_KEY = "ref";
inline constexpr const char* TAG_KEY = "tag";
inline constexpr const char* DEFAULT_REF = "0";
inline constexpr const char* DEFAULT_TAG = "msg";
inline constexpr const char* NOTICE_CODE_KEY = "notice_code";
inline constexpr long NOTICE_CODE = 4400;
inline constexpr const char* KIND_NOTICE_ANSWER = "notice_ack";
// Relay texts are base64 and decimal digits: ASCII.
inline constexpr const char* RELAY_ENCODING = "ascii";

struct Refs {
    PyObject* pack_request;
    PyObject* unpack_response;
    PyObject* slice_data;
    PyObject* json_loads;
    std::string sep_text;
};
Refs& refs();
void load_refs();

Coro<> send_relay(py::object self, py::object data);
Coro<> receive_relay(py::object self);

}  // namespace kx::relay
