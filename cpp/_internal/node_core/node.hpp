// node.hpp: the process's node (VorelNode): fixed texts and the C++ bodies of its methods.
#pragma once

#include <optional>
#include <string>

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::node {

// The module's own namespace, read at call time (tests rebind its names).
extern kx::ModuleGlobals g_module;

// --- server address ---------------------------------------------------------
// The deployment switch: one of the accepted values lets the deployment name choose the address.
inline constexpr const char* ENV_DEPLOYMENT_SWITCH = "KESTRIX_USE_DEPLOYMENT";
// The deployment name, read only when the switch is on.
inline constexpr const char* ENV_DEPLOYMENT = "KESTRIX_DEPLOYMENT";
// A complete address that replaces the computed one when it passes the validity test.
inline constexpr const char* ENV_OVERRIDE = "KESTRIX_SERVER_URL";
// The deployment whose address carries no deployment part.
inline constexpr const char* DEFAULT_DEPLOYMENT = "production";
// Beginning and end of the coordination server's WebSocket address; an override must end with the tail.
inline constexpr const char* ADDRESS_HEAD = "wss://coordination.kestrix.example";
inline constexpr const char* DEPLOYMENT_SEPARATOR = "/";
inline constexpr const char* ADDRESS_TAIL = "/ws";

// What an address set by ENV_OVERRIDE must look like, and one that is, for the texts that name it.
inline constexpr const char* OVERRIDE_FORM =
    "it must start with wss://, or ws:// for a loopback host, and end with /ws";
inline constexpr const char* OVERRIDE_EXAMPLE = "the local server on port 8765: ws://127.0.0.1:8765/ws";

// An override that is set but unusable stops every node of the process before anything is dialled:
// whoever set it meant that server, and the hosted service must not get the key in its place. The
// setting, its value, the rule, then the address to set.
inline constexpr const char* OVERRIDE_REFUSED_TEXT =
    "{0} is set to {1}, which is not a usable server address ({2}), so nothing was dialled. Set {0} to {3}, or "
    "unset it to use the hosted service.";
// The address to set when the value's slip cannot be told: this, then OVERRIDE_EXAMPLE and ")".
inline constexpr const char* OVERRIDE_FORM_EXAMPLE = "an address of that form (";
// An override's value is shown up to this many characters.
inline constexpr size_t SHOWN_OVERRIDE_CHARS = 200;

// The class attribute that keeps, from the import, the address computed and the override's
// refusal, or None when the override (if any) was usable.
inline constexpr const char* REFUSAL_ATTR = "_address_refusal";

std::string get_ws_url();
// The refusal of an override that is set but unusable (OVERRIDE_REFUSED_TEXT), or empty.
std::string override_refusal();
// For a connection to `url` that failed: the address (masked), where it came from, and the setting
// that changes it when the settings chose it; a sentence or two.
std::string address_advice(const std::string& url);

// --- roles, defaults and fixed texts ------------------------------------------
inline constexpr const char* THREAD_NAME = "kestrix-node";
// The start-up wait covers this many full connect attempts (every dial attempt's opening and
// first reply, then the promotion), so the dial or the promotion fails with its own error (the
// promotion telling the server with a status frame) before the start-up gives up, and a retry
// has the same room again.
inline constexpr double START_ATTEMPTS_COVERED = 2.0;
// Each dial attempt waits up to its time limit twice: for the opening handshake, then for the first reply.
inline constexpr double DIAL_WAITS_PER_ATTEMPT = 2.0;
inline constexpr long DEFAULT_RUNNER_LIMIT = 1;
inline constexpr long DEFAULT_MAX_ENV_RUNNERS = 1;
inline constexpr long DEFAULT_WORKER_LIMIT = 1;
// Reports made while the control connection is being reopened, kept to send on the new one;
// past this many the oldest are dropped (a server that stays away must not cost memory).
inline constexpr long MAX_HELD_REPORTS = 100;
// Shutdown: each bounded wait, and the pause that lets the loop take up cancellations.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
inline constexpr double SHUTDOWN_PAUSE = 0.01;
inline constexpr double WAIT_INTERVAL = 0.2;
// At interpreter exit: the longest wait for a shutdown without a time limit still running on
// another thread, and the pause that lets that thread return out of it.
inline constexpr double EXIT_WAIT_WITHOUT_LIMIT = 30.0;
inline constexpr double EXIT_RETURN_PAUSE = 0.05;

// The one line of a trainer whose rejoin the server refused, and which joined again as a new trainer: the old id,
// then the new one. The server answers every refused id alike (it tells nobody which ids it knows), so the line
// names both ways a server forgets a trainer, never only one: a restart, or a node away longer than the server
// keeps the record of a trainer whose connection has gone (its grace, or its account's bound on such records).
inline constexpr const char* REJOINED_AS_NEW_TEXT =
    "kestrix: the coordination server no longer knows trainer {} (it was restarted, or it forgot the trainer while "
    "this node's connection was down); joined again as trainer {}.";
// The pause before the listener tries to reconnect again once the Communicator gave up (a module setting, in seconds).
inline constexpr const char* RECONNECT_PAUSE_NAME = "RECONNECT_PAUSE";
inline constexpr double RECONNECT_PAUSE = 2.0;
// Set on a connection whose trainer rejoin the server refused.
inline constexpr const char* REJOIN_REFUSED_ATTR = "_rejoin_refused";

// Report texts of the listener and of the variables store.
inline constexpr const char* REPORT_CATEGORY = "node";
inline constexpr const char* EVENT_UNDECODABLE = "undecodable_message";
inline constexpr const char* EVENT_HANDLER_FAILED = "handler_failed";
inline constexpr const char* EVENT_VARIABLE_REJECTED = "variable_rejected";
inline constexpr const char* EVENT_DUPLICATE_TASK = "duplicate_task";
inline constexpr const char* EVENT_VARIABLES_NOT_SENT = "variables_not_sent";
inline constexpr const char* KIND_SEPARATOR = " -> ";
inline constexpr const char* ERROR_SEPARATOR = ": ";

// --- creation and connection (node.cpp) -------------------------------------------
py::object instance(py::object cls, py::object api_key, py::object role, py::object node_option, py::object version,
                    py::object is_sim);
void init(py::object self, py::object api_key, py::object role, py::object node_option, py::object version,
          py::object is_sim);
Coro<> promote_node(py::object api_key, py::object node, py::object node_option);
void report_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
                 py::object loop);
Coro<> report(py::object self, py::object category, py::object event, py::object text, py::object details);
// Sends the reports held while the connection was away through the node's current logger.
Coro<> send_held_reports(py::object self);
py::object ws(py::object self);
py::object role_keys(py::object self);
// True once shutdown has begun (`closing`, read with a default of false).
bool is_closing(const py::object& self);
// How long the constructor waits for the first connection; empty for no limit.
std::optional<double> start_limit();

// The connect factory of the node's Communicator (connect.cpp): a callable that runs
// promote_node for its node, keeps the last attempt's failure, and never shows the key.
void define_connect_factory(py::module_& m);
py::object make_connect_factory(py::object api_key, py::object node, py::object node_option);
// The failure of the factory's last attempt, or None.
py::object last_connect_error(py::object factory);

// --- listener and handlers (listener.cpp) --------------------------------------------
void start_listener(py::object self);
void pause_listener(py::object self);
Coro<> listen(py::object self);
Coro<> on_heartbeat(py::object self, py::object data);
Coro<> on_log(py::object self, py::object data);
void register_handlers(py::object self, py::object mapping);
void unregister_handlers(py::object self, py::object kinds);
// Report helper shared with the variables store.
Coro<> send_report(py::object self, std::string event, std::string message, py::object details);

// --- shared variables and named tasks (variables.cpp) ----------------------------------
void declare_var(py::object self, py::object name, py::object spec, py::object initial);
py::object get_var(py::object self, py::object name, py::object dflt);
void set_var(py::object self, py::object name, py::object value);
Coro<> handle_variables(py::object self, py::object data);
void add_task(py::object self, py::object name, py::object coro);
void cancel_task(py::object self, py::object name);

// --- loop, shutdown and waiting (shutdown.cpp) ------------------------------------------
void shutdown(py::object self, bool join, py::object timeout, py::object force, bool escalate);
void wait_until_complete(py::object self, double interval);
// Exit hook: waits (bounded) for shutdowns that other threads are still running.
void wait_for_running_shutdowns();
py::object enter(py::object self);
py::object exit(py::object self, py::args);
// In a child made with os.fork(): the inherited node counts as shut down, and is no longer current.
void give_up_after_fork(py::handle node);

// Binds VorelNode; node.cpp.
void define_node(py::module_& m);

}  // namespace kx::node
