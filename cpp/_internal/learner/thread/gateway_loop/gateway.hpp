// gateway.hpp: the env gateway (EnvGateway): the C++ bodies of its methods (submission, batching,
// life cycle). Its names (limits, fixed texts, globals) are in names.hpp, the request record's
// fields in record.hpp.
//
// Its parts have their own headers: handoff.hpp (a training thread's wait for its request),
// doorbell.hpp (waking the loop), selector.hpp (the loop's selector, which answers the doorbell),
// queue.hpp (the request queue), lend.hpp (the lent connection's state), drive.hpp (lending that
// connection to a training thread, which carries out its request on it), payloads.hpp (the
// worker requests), nested.hpp (a request made on a thread already inside one: a close sent
// without waiting, anything else refused), rounds.hpp (the requests of several call chains sent as
// one round) and link.hpp (the request calls other modules' C++ holds, published as a capsule).
//
// Layering, from the bottom: names and record; handoff, doorbell, lend, drive; queue and payloads
// include nothing of the module but names. A part includes only the parts below it and names.hpp,
// never this header. On top, free to include any part: the bodies declared here (submission,
// batching, life cycle), the nested requests, which the submission asks first, the rounds and the
// link, which post through the submission, and the selector, whose answer to the doorbell queues
// what was posted through the submission.
#pragma once

#include <optional>

#include "names.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

namespace kx::gateway {

// --- records and submission (submit.cpp) ---
// What a failure says, for the text of the errors that follow from it: a VorelException's own str()
// is one fixed sentence, its facts are in full_message.
py::object failure_text(py::handle error);
// The error a request of a gateway whose loop stopped on a failure gets: GymWorkerCrashedError with
// the stop's `reason` (STOPPED_TEXT) and its remedy (STOPPED_HINT), caused by `cause` when given.
py::object stopped_error(py::handle reason, py::handle cause = py::handle());
// The refusal of a gateway that takes no more requests: its stop's error when it stopped on a
// failure, else WorkerCrashedError(REFUSED) with its remedy (REFUSED_HINT).
py::object refusal(py::handle gateway);
py::object fill_record(py::dict record, py::object runner_index, py::object env_number);
py::object enqueue(py::object self, py::dict record, py::object key);
Coro<> async_request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
py::object request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
// How long a request's wait lasts at most: every send the Communicator makes of it within the
// request's time limit, and REQUEST_WAIT_SLACK more (its turn in the queue, a reconnect). None when
// either is None. Read on every request, as the exchange reads its limit.
std::optional<double> request_wait_bound();
// The failure of a request of `fields` whose wait passed `bound`: a time-out naming the request, as
// the submission raises its failures (the converted error, as a value).
py::object unanswered(py::handle self, py::handle runner_index, py::handle fields, double bound);
// request_process in two halves, for a thread with requests for several gateways: each posted
// (no doorbell rung yet), then all rung and awaited together without the GIL. Each outcome is the
// reply, or the error request_process would raise, as a value.
py::object post_request(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
py::list wait_requests(py::list handoffs, py::object timeout);
// post_request for a caller outside the module (the link, _post_request): a request made inside
// another on this thread is sent without waiting (a close: its handoff comes back settled) or
// refused (nested.hpp). The rounds post with post_request itself, inside their own call.
py::object post_from_caller(py::object self, py::object runner_index, py::object env_number, py::kwargs fields);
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
// True on the gateway's own loop thread, where waiting for a request would block the very loop that
// must settle it. Never raises (a gateway without a thread yet has none).
bool on_own_thread(py::handle gateway);
// True when `gateway` takes no more requests: none, shut down or closing, or its loop gone or closed.
bool gone(py::handle gateway);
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
// Binds the submission's module functions (_enqueue_from_thread, _wait_requests, _answer_doorbell,
// _cancel_pending, _raise_request_failure); submit.cpp.
void define_submission(py::module_& m);
// Binds EnvGateway; gateway.cpp.
void define_gateway(py::module_& m);
// Publishes the gateway's Link (link.hpp) as the module's capsule.
void publish_link(py::module_& m);

}  // namespace kx::gateway
