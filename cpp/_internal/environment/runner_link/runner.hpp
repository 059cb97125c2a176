// runner.hpp: the env runner (EnvRunner): its fixed texts, the request planner and the coroutine bodies.
#pragma once

#include <string>

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::runner {

// --- the relay connection ------------------------------------------------------------------------
// Dial role of env runner relays and the promotion that binds one to its session slot; the same
// texts as localserver/constants.py.
inline constexpr const char* RUNNER_RELAY_ROLE = "runner_relay";
inline constexpr const char* KIND_OPEN_RUNNER = "open_runner";
inline constexpr const char* SIMULATOR_ID_KEY = "simulator_id";
inline constexpr const char* SESSION_REF_KEY = "session_ref";
inline constexpr const char* INDEX_KEY = "index";
inline constexpr const char* LINK_ID_KEY = "link_id";
inline constexpr const char* RUNNER_ID_KEY = "runner_id";

// --- runner requests and replies -----------------------------------------------------------------
inline constexpr const char* TYPE_KEY = "type";
// Added by the server to every runner request; removed unread.
inline constexpr const char* RELAY_REF_KEY = "relay_ref";
// Set by the relay connection on every message it reassembles; removed unread (never a make option).
inline constexpr const char* REF_KEY = "ref";
// Request id: a repeated request carries the same one, and the reply carries it back.
inline constexpr const char* RID_KEY = "rid";
inline constexpr const char* ENV_IDS_KEY = "env_ids";
inline constexpr const char* NUM_ENVS_KEY = "num_envs";
inline constexpr const char* SEEDS_KEY = "seeds";
inline constexpr const char* OPTIONS_KEY = "options";
inline constexpr const char* ACTIONS_KEY = "actions";
inline constexpr const char* KEYS_KEY = "keys";
inline constexpr const char* OUTCOME_KEY = "outcome";
inline constexpr const char* NOTE_KEY = "note";
// An error reply: {"type": kind, "runner_id", "rid", "error": {kind, exception, message, traceback}}.
inline constexpr const char* ERROR_KEY = "error";
inline constexpr const char* ERROR_KIND_KEY = "kind";
inline constexpr const char* ERROR_EXCEPTION_KEY = "exception";
inline constexpr const char* ERROR_MESSAGE_KEY = "message";
inline constexpr const char* ERROR_TRACEBACK_KEY = "traceback";
// Frames of the simulator's traceback an error reply carries: where it failed, not the simulator's code.
inline constexpr int ERROR_TRACEBACK_FRAMES = 3;
// Longest message and traceback text an error reply carries.
inline constexpr size_t ERROR_TEXT_LIMIT = 2000;

// Answers of close without keys and of clear, and the close-with-keys answer's pieces.
inline constexpr const char* CLOSED_OUTCOME = "closed";
inline constexpr const char* CLEARED_OUTCOME = "cleared";
inline constexpr const char* CLOSED_ALL_NOTE = "all environments closed";
inline constexpr const char* CLOSE_NOTE_PREFIX = "closed env keys ";
inline constexpr const char* CLOSE_NOTE_SUFFIX = "";
// A close naming only keys that are not open says so: a caller must not read it as its environments closed.
inline constexpr const char* NOT_OPEN_OUTCOME = "not_open";
inline constexpr const char* NOT_OPEN_NOTE_PREFIX = "env keys not open: ";
// Appended to the closed note when some of the named keys were not open.
inline constexpr const char* ALSO_NOT_OPEN_NOTE = "; not open: ";

// The nine kinds, in the order they are compared; a kind is the name of the method serving it.
enum class Kind { Make, MakeVec, Reset, Step, ObservationSpace, ActionSpace, Close, Clear, End, Notice, Unknown };
inline constexpr const char* KIND_NAMES[] = {"make",         "make_vec", "reset", "step", "observation_space",
                                             "action_space", "close",    "clear", "end"};

// --- reports and console lines -------------------------------------------------------------------
inline constexpr const char* REPORT_CATEGORY = "env_runner";
inline constexpr const char* EVENT_UNKNOWN_KIND = "unknown_kind";
inline constexpr const char* EVENT_REQUEST_FAILED = "request_failed";
inline constexpr const char* UNKNOWN_KIND_PREFIX = "env runner received a request of unknown kind ";
inline constexpr const char* UNKNOWN_KIND_MIDDLE = ": ";
// Longest piece of a request or of network text shown on the console or in a report.
inline constexpr size_t SHOWN_LIMIT = 200;
// Progress lines: at request counts 1, LOG_FACTOR, LOG_FACTOR², ... while below LOG_CAP.
inline constexpr long LOG_FACTOR = 10;
inline constexpr long LOG_CAP = 1000000;
inline constexpr const char* PROGRESS_PREFIX = "kestrix env runner: request #";
inline constexpr const char* PROGRESS_KIND = " is ";
inline constexpr const char* PROGRESS_ENTRY = " for env ids ";
inline constexpr const char* PROGRESS_RUNNER = " on runner ";
inline constexpr const char* PROGRESS_CLOSING = " (no further progress lines)";
inline constexpr const char* PROGRESS_DEFAULT_KIND = "unknown";
// Kinds whose progress line also shows their env ids.
inline constexpr const char* PROGRESS_DETAILED_KINDS[] = {"make", "make_vec"};

// --- time and retry ------------------------------------------------------------------------------
// Seconds shutdown grants closing the relay connection.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
// DEFAULT_RETRY: attempts per connection and the back-off between them (0.5 s doubling to 8 s).
inline constexpr long RETRY_ATTEMPTS = 8;
inline constexpr double RETRY_BASE_DELAY = 0.5;
inline constexpr double RETRY_MAX_DELAY = 8.0;

// The module's own namespace (GymGroupEnvs, DEFAULT_RETRY, space_to_dict, no_news, ... at call time).
extern kx::ModuleGlobals g_module;

// --- the request planner (requests.cpp): no I/O, no environment call ------------------------------
struct Plan {
    Kind kind = Kind::Unknown;
    py::object kind_text;  // the request's `type`, None when absent
    py::object rid;        // the request id, None when absent
    py::tuple args;
    py::dict kwargs;
    std::string refusal;  // why the request cannot be served as sent; empty when it can
};
// True when the message is a relay notice the connection returned, not a request.
bool is_relay_notice(py::handle message);
// Takes one request apart (removing the entries it consumes) into the call that serves it.
Plan plan_request(py::handle request);
const char* method_name(Kind kind);
// Adds `type`, `runner_id` and (when the request had one) `rid` to a result map; false when the
// result cannot carry them (not a map).
bool finish_reply(py::handle result, const Plan& plan, py::handle runner_id);
// {"kind", "exception", "message", "traceback"} of a failure: the failure the wrapper converted when
// it is a converted one, with only the last frames of its traceback.
py::dict describe_failure(py::handle kind_text, py::handle exc);
py::dict error_reply(const Plan& plan, py::handle runner_id, py::dict error);
py::dict plan_as_dict(py::object request);

// --- EnvRunner (runner.cpp) ------------------------------------------------------------------------
void define_env_runner(py::module_& m);
Coro<> create_runner(py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
                     py::object index, py::object retry);
void _quiet(py::args, py::kwargs);

}  // namespace kx::runner
