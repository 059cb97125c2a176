// control.hpp: the WebSocket control connection (VorelControl): fixed texts and the C++ bodies of its methods.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

namespace kx::control {

// --- fixed texts shared with the coordination server (localserver/constants.py) ---
inline constexpr const char* KEY_HEADER = "X-Kestrix-Key";
inline constexpr const char* ROLE_HEADER = "X-Kestrix-Role";
inline constexpr const char* CLIENT_TAG_HEADER = "X-Kestrix-Client";
inline constexpr const char* DEFAULT_CLIENT_TAG = "unspecified";
inline constexpr const char* TRAINER_ROLE = "join_trainer";
inline constexpr const char* SIMULATOR_ROLE = "join_simulator";
inline constexpr const char* GRANT_MAX_WORKERS = "max_workers";
inline constexpr const char* GRANT_MAX_ENV_RUNNERS = "max_env_runners";
inline constexpr const char* KIND_HELLO = "hello";
inline constexpr const char* KIND_ACCEPT = "accept";
inline constexpr const char* KIND_REDIRECT = "redirect";
inline constexpr const char* KIND_REJECT = "reject";
inline constexpr const char* KIND_STATUS = "status";
inline constexpr const char* KIND_VAR_UPDATE = "var_update";
inline constexpr const char* VARIABLES_KEY = "variables";
inline constexpr int REDIRECT_CLOSE_CODE = 1000;
inline constexpr const char* REDIRECT_CLOSE_REASON = "redirected";
inline constexpr const char* DEFAULT_REJECT_DETAIL = "";

// Attempts of one dial; attempts follow each other without delay.
inline constexpr int DIAL_ATTEMPTS = 3;
// Largest frame the client accepts; slices stay far below it.
inline constexpr long MAX_FRAME_SIZE = 64L * 1024 * 1024;

// Module-level objects, set once at import (deliberately leaked).
struct Refs {
    PyObject* json_dumps;
    PyObject* json_loads;
    PyObject* ws_connect;
    PyObject* closed_any;
    PyObject* invalid_status;
    PyObject* pending;  // set of push_update tasks and futures still running
    PyObject* logger;   // websockets' client logger, held above DEBUG
};
Refs& refs();
void load_refs();

// Error classes and printers of other modules, looked up when needed.
py::object error_class(const char* name);

// --- method bodies (self taken by value) ---
void init(py::object self, py::object api_key, py::kwargs options);
Coro<> send_control(py::object self, py::object kind, py::object payload, py::object data, py::object extra,
                    py::object target, py::object message);
Coro<> receive_control(py::object self, py::object kinds, py::object timeout);
Coro<> close(py::object self, py::object code, py::object reason);
bool closed(py::object self);
bool opened(py::object self);
Coro<> aenter(py::object self);
Coro<> aexit(py::object self, py::object exc_type, py::object exc, py::object tb);

Coro<> dial(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout);
Coro<> promote(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout);
Coro<> push_update_async(py::object self, py::object update);
void push_update(py::object self, py::object update);

// Refuses a server address that would carry the account key in the clear:
// wss:// anywhere, ws:// only to a loopback host.
void check_url(py::handle url);
// Text from the network with control characters removed, fit for the console.
std::string printable(py::handle text);

}  // namespace kx::control
