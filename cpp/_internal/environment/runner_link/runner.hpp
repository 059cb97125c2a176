// runner.hpp: the env runner (EnvRunner): its fixed texts, the request planner and the coroutine bodies.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::runner {

// --- the relay connection ------------------------------------------------------------------------
// The promotion that binds an env runner relay (wire::RUNNER_RELAY_ROLE, _internal/roles.hpp) to its
// session slot; the same texts as localserver/constants.py.
inline constexpr const char* KIND_OPEN_RUNNER = "open_runner";
inline constexpr const char* SIMULATOR_ID_KEY = "simulator_id";
inline constexpr const char* SESSION_REF_KEY = "session_ref";
inline constexpr const char* INDEX_KEY = "index";
inline constexpr const char* LINK_ID_KEY = wire::GRANT_LINK_ID;

// --- runner requests and replies: their kinds and keys are the wire vocabulary's (wire.hpp) -------
// Frames of the simulator's traceback an error reply carries: where it failed, not the simulator's code.
inline constexpr int ERROR_TRACEBACK_FRAMES = 3;
// Longest message and traceback text an error reply carries.
inline constexpr size_t ERROR_TEXT_LIMIT = 2000;
// Longest piece (one frame, or the closing message) of that traceback.
inline constexpr size_t TRACEBACK_PIECE_LIMIT = 400;
// What an error reply's message adds of the exception the environment's own was raised from: its
// class and text.
inline constexpr const char* FROM_CAUSE = " (from {}: {})";

// A reply the codec cannot carry (an info value such as a set, a map key that is a tuple) is answered
// with an error naming the value: the longest rendering of a value or key in it, and how deep the
// search for that value goes (a cycle is named where the search stops).
inline constexpr size_t UNSENDABLE_SHOWN_LIMIT = 60;
inline constexpr int UNSENDABLE_SEARCH_DEPTH = 12;
// The exception an error reply for such a value names: what the codec raised.
inline constexpr const char* UNSENDABLE_EXCEPTION = wire::UNSENDABLE_EXCEPTION;

// Only the server sends `clear`, when no worker connection has held the runner for its release grace
// (a worker that reconnects later finds its environments gone). A step or reset sent after that,
// the re-send of the request the drop interrupted included, that names an environment the clear
// removed is answered with this reason in place of results: the trainer reads a reply's reason as
// its environment lost. Answered as the environment's own missing-key error, it read as the
// caller's fault ("Check the actions passed to step") on that step and every later one.
inline constexpr const char* CLEARED_REASON = "the runner's environments were cleared while the connection was down";
// Env keys a clear removed that the runner remembers; the oldest are forgotten first.
inline constexpr std::size_t CLEARED_KEYS_KEPT = 4096;

// Answers of close without keys and of clear, and the notes of a close naming keys (str.format: the
// keys closed, then those not open).
inline constexpr const char* CLOSED_OUTCOME = "closed";
inline constexpr const char* CLEARED_OUTCOME = "cleared";
inline constexpr const char* CLOSED_ALL_NOTE = "all environments closed";
inline constexpr const char* CLOSED_NOTE = "closed env keys {}";
// Some of the named keys were not open: the note names them too.
inline constexpr const char* CLOSED_SOME_NOTE = "closed env keys {}; not open: {}";
// A close naming only keys that are not open says so: a caller must not read it as its environments closed.
inline constexpr const char* NOT_OPEN_OUTCOME = "not_open";
inline constexpr const char* NOT_OPEN_NOTE = "env keys not open: {}";

// --- the kinds a runner serves ---------------------------------------------------------------------
// How the entries of a request become the arguments of the method serving its kind.
inline constexpr std::size_t MAX_ARGS = 3;
struct ArgPlan {
    // The request entries passed in this order as the positional arguments (nullptr: none).
    const char* keys[MAX_ARGS] = {nullptr, nullptr, nullptr};
    // With `required`, a request lacking one of them is refused; otherwise an absent one is None.
    bool required = false;
    // Every entry left after `keys` is a keyword argument (and must have a text key).
    bool rest_as_keywords = false;
};
// One kind as the runner serves it: the method is the one named like the kind (wire::text_of).
struct KindRow {
    wire::Kind kind;
    ArgPlan args;
    // What a failure of the method is raised as: the class of the failure wrapper it wears.
    const char* error_class;
    // Served by ending the runner (its environments cleared, its relay closed), with no reply.
    bool ends_runner = false;
    // Served where the relay reads it while the request loop waits (lean.cpp): a kind whose
    // requests are planned without refusal and answered by the method's result alone.
    bool lean = false;
    // Its first argument maps env keys to per-env values: a request naming an environment that a
    // clear removed is answered as a lost one (CLEARED_REASON).
    bool names_envs = false;
};
// Every kind of wire::KINDS, in its order.
inline constexpr KindRow RUNNER_KINDS[] = {
    {wire::Kind::Make, {{wire::KEY_ENV_IDS}, true, true}, kx::err::EnvMakeError},
    {wire::Kind::MakeVec, {{wire::KEY_ENV_IDS, wire::KEY_NUM_ENVS}, true, true}, kx::err::EnvMakeError},
    {wire::Kind::Reset,
     {{wire::KEY_SEEDS, wire::KEY_OPTIONS, wire::KEY_NP_RANDOM}},
     kx::err::EnvResetError,
     false,
     true,
     true},
    {wire::Kind::Step, {{wire::KEY_ACTIONS, wire::KEY_NP_RANDOM}}, kx::err::EnvStepError, false, true, true},
    {wire::Kind::ObservationSpace, {}, kx::err::EnvObservationSpaceError},
    {wire::Kind::ActionSpace, {}, kx::err::EnvActionSpaceError},
    {wire::Kind::Close, {{wire::KEY_KEYS}}, kx::err::EnvCloseError},
    {wire::Kind::Clear, {}, kx::err::EnvCloseError},
    {wire::Kind::End, {}, kx::err::EnvCloseError, true},
};
constexpr bool runner_kinds_complete() {
    if (std::size(RUNNER_KINDS) != wire::KIND_COUNT) return false;
    for (std::size_t i = 0; i < wire::KIND_COUNT; ++i) {
        const KindRow& row = RUNNER_KINDS[i];
        if (wire::index_of(row.kind) != i) return false;
        // The lean path cannot hand a request back once it has counted it: its plan never refuses.
        if (row.lean && (row.ends_runner || row.args.required || row.args.rest_as_keywords)) return false;
    }
    return true;
}
static_assert(runner_kinds_complete(), "RUNNER_KINDS must have one row per wire kind, in wire::KINDS order");
constexpr const KindRow& row_of(wire::Kind kind) { return RUNNER_KINDS[wire::index_of(kind)]; }

// --- reports and console lines -------------------------------------------------------------------
inline constexpr const char* REPORT_CATEGORY = "env_runner";
inline constexpr const char* EVENT_UNKNOWN_KIND = "unknown_kind";
inline constexpr const char* EVENT_REQUEST_FAILED = "request_failed";
// The report of a kind no row serves (str.format: the kind, then the request).
inline constexpr const char* UNKNOWN_KIND = "env runner received a request of unknown kind {}: {}";
// Longest piece of a request or of network text shown on the console or in a report.
inline constexpr size_t SHOWN_LIMIT = 200;
// Most lines of a failure's traceback the console shows under its line (each cut at SHOWN_LIMIT).
inline constexpr size_t TRACEBACK_SHOWN_LINES = 24;
// Progress lines: at request counts 1, LOG_FACTOR, LOG_FACTOR², ... while below LOG_CAP.
inline constexpr long LOG_FACTOR = 10;
inline constexpr long LOG_CAP = 1000000;
// A progress line (str.format: the request count, its kind, the runner id); the kinds of
// PROGRESS_DETAILED_KINDS also show their env ids, and the last line says that no more follow.
inline constexpr const char* PROGRESS_LINE = "kestrix env runner: request #{} is {} on runner {}";
inline constexpr const char* PROGRESS_LINE_WITH_IDS =
    "kestrix env runner: request #{} is {} for env ids {} on runner {}";
inline constexpr const char* PROGRESS_LAST_LINE = "{} (no further progress lines)";
inline constexpr const char* PROGRESS_DEFAULT_KIND = "unknown";
inline constexpr const char* PROGRESS_DETAILED_KINDS[] = {wire::KIND_MAKE, wire::KIND_MAKE_VEC};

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
    const KindRow* row = nullptr;  // the kind's row; null for a notice or a kind no row has
    bool notice = false;           // a relay notice, not a request
    py::object kind_text;          // the request's `type`, None when absent
    py::object rid;                // the request id, None when absent
    py::tuple args;
    py::dict kwargs;
    std::string refusal;  // why the request cannot be served as sent; empty when it can
};
// True when the message is a relay notice the connection returned, not a request.
bool is_relay_notice(py::handle message);
// Takes one request apart (removing the entries it consumes) into the call that serves it.
Plan plan_request(py::handle request);
// The interned name of the method that serves the row's kind.
py::handle method_name(const KindRow& row);
// Adds `type`, `runner_id` and (when the request had one) `rid` to a result map; false when the
// result cannot carry them (not a map).
bool finish_reply(py::handle result, const Plan& plan, py::handle runner_id);
// {"kind", "exception", "message", "traceback"} of a failure: the failure the wrapper converted when
// it is a converted one, with only the last frames of its traceback.
py::dict describe_failure(py::handle kind_text, py::handle exc);
py::dict error_reply(const Plan& plan, py::handle runner_id, py::dict error);
// The answer to a request naming environments a clear removed: CLEARED_REASON in place of results.
py::dict cleared_reply(const Plan& plan, py::handle runner_id);
// Where a reply that did not pack holds what the codec cannot carry, and why ("env '0': info['seen']
// holds a value of type set ..."); "" when the reply packs (its send failed for another reason).
std::string unsendable(py::handle reply);
py::dict plan_as_dict(py::object request);

// --- EnvRunner (runner.cpp) ------------------------------------------------------------------------
// Construction, connection and shutdown.
void init(py::object self, py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
          py::object index, py::object retry);
Coro<> open_fn(py::object self);
Coro<> shutdown(py::object self, py::object timeout);
Coro<> aenter(py::object self);
Coro<> aexit(py::object self, py::object exc_type, py::object exc, py::object tb);
Coro<> send(py::object self, py::object msg);
Coro<> create_runner(py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
                     py::object index, py::object retry);
// The served operations: one method per row of RUNNER_KINDS, named like its kind.
py::object make(py::object self, py::object env_ids, py::kwargs kwargs);
py::object make_vec(py::object self, py::object env_ids, py::object num_envs, py::kwargs kwargs);
// A step's and a reset's np_random: the positions of the generators the trainer moved (None when it moved none).
py::object reset(py::object self, py::object seeds, py::object options, py::object np_random);
py::object step(py::object self, py::object actions, py::object np_random);
py::object observation_space(py::object self);
py::object action_space(py::object self);
py::dict close(py::object self, py::object keys);
py::dict clear(py::object self);
Coro<> end(py::object self);
// The request loop and its progress lines.
Coro<> communicate(py::object self);
// Counts a request (before it is planned) and prints its progress line when one is due.
void count_request(py::handle self, py::handle request);
// The reply to one planned request: the operation's result map with the reply entries added, or
// an error reply (with the error, to report) when it cannot be served as sent or its operation failed.
struct Answer {
    py::object reply;
    std::optional<py::dict> error;
};
Answer answer(py::object self, const Plan& plan);
// Reports a failed request once (best effort) and prints one line.
Coro<> report_failure(py::object self, py::dict error);

// --- the lean path (lean.cpp) ---------------------------------------------------------------------
// Reads the relay's lean-loop calls; called when the module loads.
void load_lean();
// Arms the lean path on the runner's current relay connection, when the relay reads it natively.
void arm_lean(py::handle self);
// Raises the failure the lean path kept for the request loop (once it had counted a request), if any.
void raise_lean_failure(py::handle self);
void maybe_log_progress(py::object self, py::object msg);
// Module set-up: gymnasium's notices kept off the console (its warn replaced by env_host's
// _gym_warn), the default retry policy.
void quiet_gymnasium();
py::object default_retry();

// Binds EnvRunner.
void define_runner(py::module_& m);

}  // namespace kx::runner
