// gateway.hpp: the env gateway (EnvGateway): its limits, keys, request record fields and fixed texts, and
// the C++ bodies of its methods (submission, batching, life cycle).
//
// Its parts have their own headers: handoff.hpp (a training thread's wait for its request),
// doorbell.hpp (waking the loop), selector.hpp (the loop's selector, which answers the doorbell),
// queue.hpp (the request queue), lend.hpp (the lent connection's state), drive.hpp (lending that
// connection to a training thread, which carries out its request on it) and payloads.hpp (the
// worker requests).
//
// Layering, from the bottom: handoff, doorbell, lend, drive; queue and payloads include nothing of
// the module. A part includes only the parts below it, and of this header only its names (limits,
// fields, texts, the module's globals). On top, free to include any part: the bodies declared here
// (submission, batching, life cycle) and the selector, whose answer to the doorbell queues what was
// posted through the submission.
#pragma once

#include <cstddef>

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// --- limits -------------------------------------------------------------------------------------
// Default bound of each wait of a shutdown.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
// Bound of the farewell and of the close when the batching loop shuts its worker down on leaving.
inline constexpr double EXIT_WORKER_TIMEOUT = 5.0;
// How often a main thread blocked in request_process looks for Ctrl-C.
inline constexpr double SIGNAL_POLL = 0.05;
inline constexpr const char* THREAD_NAME = "kestrix-gateway";
// The setting that turns off training threads carrying out their own exchanges: "0", "false", "no"
// or "off". Read each time the loop would lend its connection. The direct exchange (drive.cpp) stands
// in for the loop's own exchange (the request handed to the loop thread, its reply handed back). It
// borrows the socket from the relay's native reader (relay_link/borrow.hpp), so it is taken only where
// that is: the relay's fast path off (KESTRIX_WS_FAST_PATH, or a websockets release but those of
// relay_link/ws_fast.hpp) turns it off too.
inline constexpr const char* DIRECT_EXCHANGE_VAR = "KESTRIX_DIRECT_EXCHANGE";

// --- request record fields (the caller's keywords plus five written by the submission) ---------------
inline constexpr const char* F_TYPE = "type";
inline constexpr const char* F_IS_VECTOR = "is_vector";
inline constexpr const char* F_ENV_NUMBER = "env_number";
inline constexpr const char* F_RUNNER_INDEX = "runner_index";
inline constexpr const char* F_REQUEST_KEY = "request_key";
// The future of the record's own request: a later request under the same key never takes its reply.
inline constexpr const char* F_REQUEST_FUTURE = "request_future";
inline constexpr const char* F_ACTION = "action";
inline constexpr const char* F_SEED = "seed";
inline constexpr const char* F_OPTIONS = "options";
inline constexpr const char* F_FRAMEWORK = "framework";
inline constexpr const char* F_ENV_ID = "env_id";
inline constexpr const char* F_MAKE_OPTION = "make_option";
inline constexpr const char* F_ENTRY_POINT = "entry_point";
inline constexpr const char* F_NUM_ENVS = "num_envs";
// A request a training thread sent itself and handed back before its reply: its worker request
// (stamped with its request id), the seconds left of its time limit, and the connection it went on.
inline constexpr const char* F_SENT = "sent";
inline constexpr const char* F_LEFT = "left";
inline constexpr const char* F_SENT_ON = "sent_on";

// --- fixed messages -----------------------------------------------------------------------------
inline constexpr const char* START_FAILED = "The env gateway could not start.";
inline constexpr const char* REGISTER_FAILED = "The env gateway could not register an env runner.";
inline constexpr const char* REQUEST_FAILED = "The env gateway could not carry out the request.";
inline constexpr const char* SHUTDOWN_FAILED = "The env gateway did not shut down cleanly.";
inline constexpr const char* REFUSED = "the env gateway is shut down and takes no more requests";
// The reason every waiting request is failed with when the loop ended on a failure: the failure.
inline constexpr const char* STOPPED_TEXT = "the env gateway stopped after a failed request: {}";
// A failed exchange, naming the kind, the env-runner slot and the worker.
inline constexpr const char* EXCHANGE_FAILED = "the {} request to env runner slot {} of worker {} failed";
inline constexpr const char* DUPLICATE = "a request for this environment is already waiting at the gateway";
inline constexpr const char* EMPTY_VECTOR = "a vector request names no environment";
inline constexpr const char* NOT_STARTED = "the env gateway's thread could not start its event loop";
inline constexpr const char* WAIT_TIMED_OUT = "the env gateway did not answer in time; the requests were cancelled";
inline constexpr const char* DOORBELL_FAILED = "the env gateway could not take the requests posted to it";
inline constexpr const char* LOST_AT_SHUTDOWN = "the env gateway shut down before the request was served";
inline constexpr const char* ON_OWN_THREAD =
    "request_process was called on the env gateway's own thread, which it would block for good; "
    "code on the gateway loop awaits async_request_process instead";
// Report of a request kind the gateway cannot build: category, event, and its text (of the kind).
inline constexpr const char* REPORT_CATEGORY = "gateway";
inline constexpr const char* REPORT_EVENT = "unknown_request_kind";
inline constexpr const char* UNKNOWN_KIND = "the env gateway has no worker request for the kind '{}'";

extern kx::ModuleGlobals g_module;

// --- records and submission (submit.cpp) ---
// What a failure says, for the text of the errors that follow from it: a VorelException's own str()
// is one fixed sentence, its facts are in full_message.
py::object failure_text(py::handle error);
py::object fill_record(py::dict record, py::object runner_index, py::object env_number);
py::object enqueue(py::object self, py::dict record, py::object key);
Coro<> async_request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
py::object request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
// request_process in two halves, for a thread with requests for several gateways: each posted
// (no doorbell rung yet), then all rung and awaited together without the GIL. Each outcome is the
// reply, or the error request_process would raise, as a value.
py::object post_request(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
py::list wait_requests(py::list handoffs, py::object timeout);
void enqueue_from_thread(py::object self, py::dict record, py::object key, py::object handoff);
void cancel_pending(py::object self);
// Settles the waiting future `fut` of `key` with `result`, or with `error` when one is given, and
// wakes the training thread waiting on it, if any (deferred to the loop's next wait when the
// gateway has its own selector). The thread's done callback is taken off the future first: once
// set_result has scheduled it, the loop must turn once more for a callback that does nothing,
// and that extra turn holds the GIL just as the woken thread wants it.
void settle_waiting(py::handle self, py::dict& waits, py::handle key, py::handle fut, py::handle result,
                    py::handle error);
void fail_handoffs(py::object self);

// --- batching loop (batching.cpp) ---
Coro<> loop_gateway(py::object self);

// --- life cycle (gateway.cpp, shutdown.cpp) ---
void init(py::object self, py::object worker_index, py::object cfg);
void register_runner(py::object self, py::object runner_id);
void shutdown(py::object self, py::object timeout, py::object reserved, bool escalate);
// In a child made with os.fork(): the inherited gateway counts as shut down and refuses requests at
// once (its loop thread is gone; its connection is the parent's).
void give_up_after_fork(py::handle gateway);
void exit(py::object self);
void add_python_parts(py::module_& m);
// Raises `error` as the gateway's submission fails (a VorelException passes; anything else becomes
// WorkerCrashedError); bound as _raise_request_failure, wrapped in its error handler.
[[noreturn]] void raise_request_failure(py::object error);
// Publishes the gateway's Link (link.hpp) as the module's capsule.
void publish_link(py::module_& m);

}  // namespace kx::gateway
