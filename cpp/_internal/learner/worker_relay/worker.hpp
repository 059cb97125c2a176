// worker.hpp: the worker relay link (EnvWorker): its fixed texts and the C++ bodies of its methods.
#pragma once

#include <string>

#include "_internal/relay_link/relay.hpp"
#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::worker {

// First open, every runner registration, and the default of run_sync: generous, since a first
// open may retry several dials under the policy's back-off. Not a request's bound: a synchronous
// exchange waits as long as every path waits for a request (learner/request_bound.hpp).
inline constexpr double DEFAULT_TIMEOUT = 30.0;
// Each bounded wait of a shutdown (the farewell, the close, an owned loop's stop).
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
// How often a shutdown looks whether an owned loop has stopped.
inline constexpr double LOOP_STOP_POLL = 0.005;

// Wire texts shared with the coordination server (localserver/constants.py); the dial role of
// every worker relay connection is wire::WORKER_RELAY_ROLE (_internal/roles.hpp). The farewell and the worker
// and runner ids it and an assignment carry are the environment requests' (_internal/wire.hpp).
// Promotion that binds a runner (wire::KEY_RUNNER_ID) to this worker (wire::KEY_WORKER_ID); also
// the Communicator's label.
inline constexpr const char* KIND_ASSIGN_RUNNER = "assign_runner";
// The session's worker reference (the session id of the trainer's session answer): it alone binds
// a runner to the session, since a worker id or a trainer id is known beyond the trainer.
inline constexpr const char* ASSIGN_SESSION_REF_KEY = "session_ref";
// The grant of the assign_runner reply; kept in the relay's role_keys, read by nothing.
inline constexpr const char* ASSIGN_GRANT_KEY = "assigned_runner";
// A farewell that names a worker (and no runner) ends the session opened for that worker id: the
// server frees its env runners at once instead of when the trainer leaves, and answers it (it
// carries a request id) once they are free. One that names a runner gets no answer.
inline constexpr const char* FAREWELL_SESSION_REF_KEY = ASSIGN_SESSION_REF_KEY;

// Fixed messages.
inline constexpr const char* REGISTER_FAILED = "Could not register an env runner with the coordination server.";
inline constexpr const char* SEND_FAILED = "The env runner did not answer the worker request.";
inline constexpr const char* SHUTDOWN_FAILED = "The worker relay link did not shut down cleanly.";
inline constexpr const char* SHUTDOWN_STEP_FAILED =
    "kestrix: the worker relay could not say farewell or close cleanly.";
inline constexpr const char* CLOSED_WHILE_WAITING = "the relay connection closed while a reply was awaited";
// How long an interrupted run_sync lets its cancelled call end on the worker's idle loop, in seconds.
inline constexpr double INTERRUPTED_WAIT = 0.5;
// A worker a forked child inherited: its connection is the parent's, and a byte from the child would
// be said on it. Marked by the give-up at fork; every exchange of such a worker is refused at once.
using kx::FORKED_AWAY_ATTR;
inline const std::string FORKED_AWAY = kx::forked_away("env worker");
// An exchange whose connection was lost and could not be opened again: seconds since the request,
// the connect attempts of the budget, and what the last one met.
inline constexpr const char* OUT_OF_REACH =
    "the relay connection to {} was lost and the coordination server stayed out of reach for {:.1f} s ({} connect "
    "attempts; the last: {})";
// The server sent a request back on a worker bound to a session: it no longer has that session.
inline constexpr const char* SESSION_GONE =
    "the request to {} came back unanswered: the coordination server has no session for this worker any more (it "
    "was restarted, or it ended the session), so its env runners and their environments are gone; make the "
    "environment again";
// Its hint, in place of the class's "restart training": a new make opens a new session on the server
// now running, in the same process, so that is what the user does.
inline constexpr const char* SESSION_GONE_HINT =
    "Make the environment again (gym.make, a new vector environment, or the RLlib algorithm built again): the "
    "make opens a new session on the server now running.";
// A request that got no reply within its time limit (Timeouts.request_timeout, on each of its sends): its kind,
// its env runner, and what ran out (the Communicator's text names the request, the limit and the sends), as the
// thread gateway names it; its class's hint names the setting.
inline constexpr const char* REQUEST_TIMED_OUT = "the {} request to {} failed: {}";
// The worker's own wait for the request, past every send the limit allows: its seconds.
inline constexpr const char* WAIT_EXPIRED = "no reply within {:g} s, the longest its exchange may take";
// A reply that came and could not be read (the Communicator's text, which says why).
inline constexpr const char* REPLY_UNREADABLE = "the request to {} failed: {}";
// The worker's flag: a reply (no echo of its request) has come, so its runners were bound to the session.
inline constexpr const char* ANSWERED_ATTR = "_answered";
// How the texts above name the env runner of a request.
inline constexpr const char* RUNNER_SLOT = "env runner slot {}";
inline constexpr const char* RUNNER_ID = "env runner {}";
inline constexpr const char* ON_OWN_LOOP = "a synchronous EnvWorker call would block the thread that runs its loop";
inline constexpr const char* LOOP_CLOSED = "the worker's event loop is closed";

extern kx::ModuleGlobals g_module;

// --- link (worker.cpp) ---
void init(py::object self, py::object framework, py::object url, py::object api_key, py::object worker_id,
          py::object default_runner_id, py::object policy, py::object loop, py::object session_ref);
// The Trainer of this process, or None: looked up among the loaded modules, since a worker process
// that never loaded the trainer side has none and must not load it for this.
py::object process_trainer();
// The worker reference of the session opened under `worker_id` by this process's trainer, or None.
py::object trainer_session_ref(py::handle worker_id);
py::object run_sync(py::object self, py::object coro, py::object timeout);
// A worker environment's start in a process of its own: the trainer's request_timeout that its
// configuration carries (learner::REQUEST_TIMEOUT_KEY) becomes this process's. In the trainer's own
// process (a Trainer bound here) nothing changes: its setting is the one the configuration copied.
void follow_request_timeout(py::object value);
void register_runner(py::object self, py::object runner_id);
Coro<> report(py::object self, py::args args, py::kwargs kwargs);
py::object exit(py::object self, py::args);
Coro<> dial_worker(py::object url, py::object api_key);
Coro<> assign_runner_to_worker(py::object conn, py::object worker_id, py::object runner_id, py::object session_ref);
Coro<> open_worker(py::object self);

// --- exchanges (exchange.cpp) ---
Coro<> send_and_receive_from_gym(py::object self, py::object payload);
py::object send_and_receive_from_ray(py::object self, py::object payload);
// The end of an exchange whose request was sent already on the connection `sent_on` (by a thread
// that had it lent), stamped with its request id: as send_and_receive_from_gym from the wait on.
Coro<> await_reply_from_gym(py::object self, py::object msg, py::object left, py::object sent_on);

// --- a request carried out without running the loop (direct.cpp) ---
// How often a main thread waiting for a direct exchange's reply looks for Ctrl-C, in seconds.
inline constexpr double DIRECT_SIGNAL_POLL = 0.05;
// The worker's count of requests the direct exchange carried out, reply included.
inline constexpr const char* DIRECT_ANSWERED_ATTR = "direct_answered";
// The thread whose direct exchange has the worker's socket now (its ident), else None.
inline constexpr const char* DIRECT_OUT_ATTR = "_direct_out";
// What became of a request offered to the direct exchange.
struct DirectExchange {
    py::object reply;    // its reply (unchecked), when it came
    py::object sent;     // else, when it went out: the request as stamped and sent, for await_reply_from_gym
    py::object sent_on;  // the Transport it went out on
    py::object left;     // seconds of its time limit left (None: no limit)
};
// Carries out `payload`'s exchange on the worker's own thread, on its relay socket, while the worker's
// idle loop has nothing to do: nothing happens (an empty result) when it cannot; Ctrl-C raises.
DirectExchange direct_exchange(py::handle self, py::handle payload);
// Before a thread runs the worker's idle loop: waits (without the GIL, at most `seconds`) while another
// thread's direct exchange has the socket, which the loop would otherwise read beside it.
void wait_for_direct_exchange(py::handle self, double seconds);
// A copy of a request's map: the Communicator stamps its request id into the map it is given.
py::dict payload_copy(py::handle payload);

// --- ending a worker's session (shutdown.cpp) ---
void end_worker_session(py::object url, py::object api_key, py::object worker_id, double timeout,
                        py::object session_ref);

// --- shutdown (shutdown.cpp) ---
void shutdown(py::object self, py::object timeout, py::object reserved, bool escalate);
Coro<> farewell(py::object self);
Coro<> shutdown_on_loop(py::object self, py::object timeout);
// In a child made with os.fork(): the inherited worker counts as stopped, so no shutdown there
// says farewell or closes on the parent's relay connection.
void give_up_after_fork(py::handle worker);

// Binds EnvWorker.
void define_worker(py::module_& m);

}  // namespace kx::worker
