// simulator.hpp: the simulator session (Simulator): invitations, sessions, their env runners and the count of runners
// served.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::simulator {

// --- control frames (the texts of localserver/constants.py) ---------------------------------------
inline constexpr const char* KIND_INVITE = "invite";
inline constexpr const char* KIND_SESSION = "session";
inline constexpr const char* KIND_INVITE_REPLY = "invite_reply";
inline constexpr const char* KIND_VARIABLES = "variables";
inline constexpr const char* TRAINER_REF_KEY = "trainer_ref";
// What an invite without a trainer reference is answered with.
inline constexpr const char* DEFAULT_TRAINER_REF = "";
inline constexpr const char* INVITED_TRAINER_KEY = "invited_trainer";
inline constexpr const char* SESSION_ID_KEY = "session_id";
inline constexpr const char* NUM_RUNNERS_KEY = "num_runners";

// --- the node: role, the shared variable (its granted keys are roles.hpp's) --------------------------
// Env runners this simulator serves now: declared here, reported in invite replies, published on change.
inline constexpr const char* ACTIVE_RUNNERS = "active_runners";
inline constexpr const char* ACTIVE_RUNNERS_SPEC = "int >= 0: env runners serving sessions on this simulator";
inline constexpr long ACTIVE_RUNNERS_INITIAL = 0;
// Name of a session's tracking task on the node: prefix, session id, then a serial (names are unique).
inline constexpr const char* TASK_PREFIX = "session:";
inline constexpr const char* TASK_SERIAL_SEPARATOR = "#";

// --- reports and console lines ---------------------------------------------------------------------
inline constexpr const char* REPORT_CATEGORY = "simulator";
inline constexpr const char* EVENT_ROLE = "wrong_role";
inline constexpr const char* EVENT_LIMIT = "runner_limit_refused";
inline constexpr const char* EVENT_BAD_SESSION = "session_refused";
inline constexpr const char* EVENT_START_FAILED = "runner_start_failed";
inline constexpr const char* EVENT_PUBLISH_FAILED = "publish_failed";
inline constexpr const char* EVENT_VARIABLE_REFUSED = "variable_refused";
inline constexpr const char* NO_API_KEY_TEXT =
    "Simulator.instance() needs the account key the first time it is called.";
// The node's role (its repr), reported and raised when it is not the simulator's.
inline constexpr const char* ROLE_TEXT = "A Simulator needs a node started in the simulator role, not {}";
// Reports: the variable, the count and the failure; the variable and the refused value (its repr);
// the session and the failure.
inline constexpr const char* PUBLISH_FAILED_TEXT = "could not publish {} = {}: {}";
inline constexpr const char* VARIABLE_REFUSED_TEXT = "{} = {} ignored: it must be a whole number of at least 0";
inline constexpr const char* START_FAILED_TEXT = "could not open the env runners of session {}: {}";
// Console lines: the inviting trainer; a session and the env runners active once it opened or ended;
// a session and what one of its env runners failed with.
inline constexpr const char* INVITE_LINE = "kestrix simulator: invited by trainer {}";
inline constexpr const char* OPENED_LINE = "kestrix simulator: session {} opened; env runners active: {}";
inline constexpr const char* ENDED_LINE = "kestrix simulator: session {} ended; env runners active: {}";
inline constexpr const char* RUNNER_FAILED_LINE = "kestrix simulator: an env runner of session {} stopped: {}";
// Longest piece of network text shown on the console.
inline constexpr size_t SHOWN_LIMIT = 80;

extern kx::ModuleGlobals g_module;

// --- Simulator (simulator.cpp) ----------------------------------------------------------------------
// The singleton: __new__ hands back the instance once there is one; instance() makes it on first use.
py::object simulator_new(py::object cls, py::args, py::kwargs);
py::object instance(py::object cls, py::object api_key, py::kwargs settings);
void init(py::object self, py::object api_key, py::object allowed_entry_points, py::object max_num_envs,
          py::object max_envs_per_runner, py::object max_make_options_bytes);
// The node's handlers of the server's control frames.
Coro<> on_invite(py::object self, py::object msg);
Coro<> on_session(py::object self, py::object msg);
Coro<> on_variables(py::object self, py::object msg);

// Binds Simulator; simulator.cpp.
void define_simulator(py::module_& m);

}  // namespace kx::simulator
