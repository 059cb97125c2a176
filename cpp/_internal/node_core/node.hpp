// node.hpp: the process's node (VorelNode): fixed texts and the C++ bodies of its methods.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/coro.hpp"

namespace kx::node {

// --- server address ---------------------------------------------------------
inline constexpr const char* ENV_DEPLOYMENT_SWITCH = "KESTRIX_USE_DEPLOYMENT";
inline constexpr const char* ENV_DEPLOYMENT = "KESTRIX_DEPLOYMENT";
inline constexpr const char* ENV_OVERRIDE = "KESTRIX_SERVER_URL";
inline constexpr const char* DEFAULT_DEPLOYMENT = "production";
inline constexpr const char* ADDRESS_HEAD = "wss://coordination.kestrix.example";
inline constexpr const char* DEPLOYMENT_SEPARATOR = "/";
inline constexpr const char* ADDRESS_TAIL = "/ws";

std::string get_ws_url();

// --- roles, defaults and fixed texts ------------------------------------------
inline constexpr const char* TRAINER_ROLE = "join_trainer";
inline constexpr const char* SIMULATOR_ROLE = "join_simulator";
inline constexpr const char* THREAD_NAME = "kestrix-node";
// How long the constructor waits for the first connection (the Communicator's
// own attempts and back-off included).
inline constexpr double START_TIMEOUT = 60.0;
inline constexpr long DEFAULT_RUNNER_LIMIT = 1;
inline constexpr long DEFAULT_MAX_ENV_RUNNERS = 1;
inline constexpr long DEFAULT_WORKER_LIMIT = 1;
// Shutdown: each bounded wait, and the pause that lets the loop take up cancellations.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
inline constexpr double SHUTDOWN_PAUSE = 0.01;
inline constexpr double WAIT_INTERVAL = 0.2;

// --- method bodies (self taken by value) ----------------------------------------
py::object instance(py::object cls, py::object api_key, py::object role, py::object node_option, py::object version,
                    py::object is_sim);
void init(py::object self, py::object api_key, py::object role, py::object node_option, py::object version,
          py::object is_sim);
Coro<> promote_node(py::object api_key, py::object node, py::object node_option);
void report_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
                 py::object loop);
Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details);
py::object ws(py::object self);
py::object role_keys(py::object self);

void start_listener(py::object self);
void pause_listener(py::object self);
Coro<> listen(py::object self);
Coro<> on_heartbeat(py::object self, py::object data);
Coro<> on_log(py::object self, py::object data);
void register_handlers(py::object self, py::object mapping);
void unregister_handlers(py::object self, py::object kinds);

void declare_var(py::object self, py::object name, py::object spec, py::object initial);
py::object get_var(py::object self, py::object name, py::object dflt);
void set_var(py::object self, py::object name, py::object value);
Coro<> handle_variables(py::object self, py::object data);
void add_task(py::object self, py::object name, py::object coro);
void cancel_task(py::object self, py::object name);

void shutdown(py::object self, bool join, double timeout, py::object force, bool escalate);
void wait_until_complete(py::object self, double interval);
py::object enter(py::object self);
py::object exit(py::object self, py::args);

// Python-level pieces of the class (see module.cpp for why they are Python).
void add_python_parts(py::object cls, py::module_ m);

}  // namespace kx::node
