// gateway.hpp: the env gateway (EnvGateway): fixed texts, the request record, and the C++ bodies of its methods.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// selectors.EVENT_READ and EVENT_WRITE: the event bits of the ready list a selector returns.
inline constexpr long EVENT_READ = 1;
inline constexpr long EVENT_WRITE = 2;
// Bytes of one wake-up written to the doorbell: an eventfd takes exactly a 64-bit count.
inline constexpr size_t WAKE_BYTES = 8;
// Wake-up counts read per read() while the doorbell is drained.
inline constexpr size_t DRAIN_CHUNK = 16;
inline constexpr const char* THREAD_NAME = "kestrix-gateway";
// The setting that turns off training threads carrying out their own exchanges: "0", "false", "no"
// or "off". Read each time the loop would lend its connection. The direct exchange (drive.cpp) stands
// in for the loop's own exchange (the request handed to the loop thread, its reply handed back). It
// borrows the socket from the relay's native reader (relay_link/borrow.hpp), so it is taken only where
// that is: the relay's fast path off (KESTRIX_WS_FAST_PATH, or a websockets release but those of
// relay_link/ws_fast.hpp) turns it off too.
inline constexpr const char* DIRECT_EXCHANGE_VAR = "KESTRIX_DIRECT_EXCHANGE";
// How often the loop looks at a lent connection: one that nobody drives, for bytes that came
// meanwhile (a keepalive pong, a ping, a close); any, for a keepalive that failed. Seconds, far
// below the keepalive's time limit.
inline constexpr double LENT_CHECK_INTERVAL = 0.2;
// Bytes a driver reads from its socket at a time, at least.
inline constexpr size_t READ_CHUNK = 256 * 1024;
// Framework tag the gateway gives its EnvWorker.
inline constexpr const char* WORKER_FRAMEWORK = "gym";

// --- configuration keys -------------------------------------------------------------------------
inline constexpr const char* CFG_URL = "url";
inline constexpr const char* CFG_API_KEY = "api_key";
inline constexpr const char* CFG_WORKER_ID = "worker_id";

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

// Sent for a make record that names no framework.
inline constexpr const char* DEFAULT_FRAMEWORK = "gym";

// --- fixed messages -----------------------------------------------------------------------------
inline constexpr const char* START_FAILED = "The env gateway could not start.";
inline constexpr const char* REGISTER_FAILED = "The env gateway could not register an env runner.";
inline constexpr const char* REQUEST_FAILED = "The env gateway could not carry out the request.";
inline constexpr const char* SHUTDOWN_FAILED = "The env gateway did not shut down cleanly.";
inline constexpr const char* REFUSED = "the env gateway is shut down and takes no more requests";
inline constexpr const char* STOPPED_AFTER = "the env gateway stopped after a failed request: ";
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

class Doorbell;

// A training thread's meeting point with the gateway loop: the loop hands over the settled
// future, the thread wakes. `future` and `error` are written and read with the GIL held; `state`
// is what the thread waits on without the GIL: on Linux a futex word, so that a settle costs one
// atomic exchange and a wake-up only when the thread is asleep (no mutex for the two threads to
// hand back and forth). `gateway`, `loop` and `bell` are the request's, set when it is posted;
// `rung` is the posting thread's own.
struct Handoff {
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t PENDING = 0;
    static constexpr uint32_t DONE = 1;
    static constexpr uint32_t SLEEPING = 2;  // pending, with its thread asleep on it

    std::atomic<uint32_t> state{PENDING};
    py::object future;
    py::object error;
    py::object gateway;
    py::object loop;
    std::shared_ptr<Doorbell> bell;  // held until the reply is taken: its descriptor outlives every ring
    bool rung = false;
    // Its thread stopped waiting (interrupted, or past its time limit): a new request under the same
    // key replaces this one instead of being refused as a duplicate.
    bool abandoned = false;

    // The reply, when the thread carried out the exchange itself (no future then).
    py::object reply;

    bool done() const { return state.load(std::memory_order_acquire) == DONE; }
    // settle and notify: the thread wakes at once.
    void finish(py::object fut, py::object err);
    // Records the outcome and marks it done, without waking the thread (notify does that).
    // False when it was settled already. With the GIL.
    bool settle(py::object fut, py::object err);
    // Wakes the thread if it went to sleep before the settle. With the GIL.
    void notify();
    // Without the GIL: waits until settled, or until `until` passes; true when settled.
    bool wait(std::optional<Clock::time_point> until);
    void operator()(py::object fut) { finish(std::move(fut), py::none()); }

private:
    bool sleeper_ = false;  // the settle found the thread asleep: notify must wake it
#if !defined(__linux__)
    std::mutex mutex_;
    std::condition_variable cv_;
#endif
};

// A training thread's way to wake the gateway loop without holding the GIL (doorbell.cpp). The
// inbox is only touched with the GIL held; `ring` and the descriptor need no GIL.
class Doorbell {
public:
    struct Posted {
        py::object record, key, handoff;
    };
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    ~Doorbell();
    int fileno() const { return read_fd_; }
    void post(py::object record, py::object key, py::object handoff);
    void post_front(Posted p) { inbox_.push_front(std::move(p)); }
    // The one posted request, taken back, when it is the only one and `handoff`'s.
    std::optional<Posted> take_only(py::handle handoff) {
        if (inbox_.size() != 1 || !inbox_.front().handoff.is(handoff)) return std::nullopt;
        Posted p = std::move(inbox_.front());
        inbox_.pop_front();
        return p;
    }
    // Wakes the loop unless a wake-up is pending already. Called without the GIL.
    void ring();
    // On the loop: resets the bell, drains the descriptor and hands over what was posted.
    std::deque<Posted> take();
    // On the loop: a settled handoff whose thread the gateway's selector wakes as the loop next waits.
    void defer_wake(std::shared_ptr<Handoff> h) { to_wake_.push_back(std::move(h)); }
    // The deferred handoffs, taken out by the selector, which wakes their threads once it has let go
    // of the GIL: a woken thread then finds the GIL free, instead of waking once for its reply and
    // once more when the loop lets go of the GIL.
    std::vector<std::shared_ptr<Handoff>> take_wakes() { return std::exchange(to_wake_, {}); }

private:
    [[noreturn]] static void throw_os_error();
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::atomic<bool> rung_{false};
    std::deque<Posted> inbox_;

public:
    // Times the loop answered the doorbell (with the GIL).
    uint64_t answered = 0;
    std::vector<std::shared_ptr<Handoff>> to_wake_;
};
// The gateway's request queue (queue.cpp): filled on the loop, emptied by the batching loop.
class RequestQueue {
public:
    void put_nowait(py::object item);
    // Wakes an idle consumer without an item.
    void wake();
    // The oldest item; asyncio.QueueEmpty when there is none.
    py::object get_nowait();
    size_t qsize() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // A future of `loop` that the next put settles (the consumer's wait while the queue is empty).
    py::object waiter(py::handle loop);

private:
    std::deque<py::object> items_;
    py::object waiter_;
};
// The gateway selector's select(): wakes the deferred threads, waits, and answers the doorbell
// when it was rung (its entry is taken out of what the loop gets back). On Linux it waits on the
// selector's epoll itself, so that the threads are woken only after the GIL is let go: a thread
// woken before finds the GIL still held and sleeps once more on it.
py::object gateway_select(py::object selector, py::object timeout);

// On the gateway thread before its loop runs: the gateway's doorbell, watched by the loop; None
// (and call_soon_threadsafe for every request) when the loop cannot watch a descriptor.
void open_doorbell(py::object self);
// The loop's reader callback: every request posted since the last wake-up is enqueued.
void answer_doorbell(py::object self);

// --- the worker connection lent to a training thread (drive.cpp) ---
// Bytes read from a socket, kept from read to read: its memory is neither cleared nor given back.
class ReadBuffer {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for at least `want` more bytes at the end; *room is how much there is.
    char* room(size_t want, size_t* room) {
        if (cap_ - size_ < want) {
            size_t cap = std::max(cap_ * 2, size_ + want);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size_) std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            cap_ = cap;
        }
        *room = cap_ - size_;
        return data_.get() + size_;
    }
    void grow(size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0, size_ = 0;
};

// The gateway's side of lending its worker connection. Its fields are read and written with the
// GIL held; `fd` and `wake_fd` are used without it by the driving thread.
struct Lend {
    enum State {
        LOOP,       // the loop has the connection
        LENT,       // lent, nobody driving: a training thread may start
        DRIVING,    // a training thread carries out a request on it
        RETURNING,  // the driver is done with it: the loop takes it back when it next answers the doorbell
    };
    State state = LOOP;
    int fd = -1;       // the driver's duplicate of the socket's descriptor, while lent
    int wake_fd = -1;  // the loop writes here to have a driver give the connection back at once
    int wake_write_fd = -1;
    size_t limit = 0;                // the longest frame payload the connection's library takes
    py::object ws, sock, transport;  // the lent WebSocket, the Communicator's Transport over it, its asyncio transport
    bool recall = false;             // the loop wants the connection back
    int hold = 0;                    // loop-side users that need the connection: nothing is lent while any holds it
    std::string rest;                // bytes the driver read past the last frame it took
    ReadBuffer buffer;               // the driver's
    std::optional<Doorbell::Posted> resumed;  // a request handed back before its reply
    py::object returned;                      // the loop's reclaim waits on it while a driver finishes
    py::object timer;                         // the loop's look at an idle lent connection
    // Requests training threads answered themselves, and those they handed back before the reply.
    uint64_t answered = 0, handed_back = 0;

    Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    ~Lend();
    void wake();
};
// On the loop, as it waits for work with nothing out: lends the connection when it may.
void lend_if_idle(py::handle self);
// The loop's timer while lent: takes an idle connection back once anything arrived on it, and any
// connection back once the library has failed it.
void check_lent(py::object self);
// On the loop, when the doorbell rings: a connection handed back is taken, with its resumed request.
void take_returned(py::handle self);
// On the loop: the connection back from wherever it is lent (waits for a driver to give it back).
Coro<> reclaim(py::object self);
// Counts a loop-side user of the connection in or out: nothing is lent while one is in.
void hold_lend(py::object self, bool held);
// On a training thread, with the GIL, before it rings: carries out itself the request of every
// handoff whose gateway has its connection lent and the request as the only one posted, all at
// once (written, then their replies read together). A handoff so answered is settled with its
// reply; one that went back to the loop, or was never taken, is settled the usual way. Ctrl-C and
// the caller's own time limit raise, the requests out then with their loops.
void drive_requests(const std::vector<py::handle>& handoffs,
                    std::optional<std::chrono::steady_clock::time_point> caller_deadline, bool main);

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

// --- the worker requests (payloads.cpp): pure, one group of records in, one worker request out ---
using PayloadBuilder = py::dict (*)(py::list batch);
// The builder of the worker request of the kind `type` (a record's type), or null when the
// gateway sends no request of that kind.
PayloadBuilder payload_builder(py::handle type);
// Binds each builder on `cls` as `_build_<kind>_payload(batch)`, the builders' seam for tests.
void def_payload_builders(py::handle cls);

// --- batching loop (batching.cpp) ---
Coro<> loop_gateway(py::object self);

// --- life cycle (gateway.cpp, shutdown.cpp) ---
void init(py::object self, py::object worker_index, py::object cfg);
void register_runner(py::object self, py::object runner_id);
void shutdown(py::object self, py::object timeout, py::object reserved, bool escalate);
void exit(py::object self);
void add_python_parts(py::module_& m);
// Raises `error` as the gateway's submission fails (a VorelException passes; anything else becomes
// WorkerCrashedError); bound as _raise_request_failure, wrapped in its error handler.
[[noreturn]] void raise_request_failure(py::object error);
// Publishes the gateway's Link (link.hpp) as the module's capsule.
void publish_link(py::module_& m);

}  // namespace kx::gateway
