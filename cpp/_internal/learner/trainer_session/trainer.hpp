// trainer.hpp: the trainer's session singleton (Trainer): fixed texts and the C++ bodies of its methods.
#pragma once

#include <utility>

#include "_internal/learner/worker_config.hpp"
#include "_internal/roles.hpp"
#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::trainer {

// Seconds the session request waits for the server's answer.
inline constexpr double SESSION_TIMEOUT = 30.0;
// Extra seconds the calling thread waits beyond SESSION_TIMEOUT for the request itself to end:
// the request is bounded inside the loop, this only guards against a loop that stopped meanwhile.
inline constexpr double SESSION_WAIT_MARGIN = 5.0;

// Role keys granted at promotion (binding) and at accept (per request).
inline constexpr long DEFAULT_ENV_RUNNER_LIMIT = 1;
inline constexpr const char* KEY_MAX_RUNNERS = "max_runners";

// Node variables: the answers received, and the running totals pushed to the server.
inline constexpr const char* VAR_SESSION_TOTAL = "session_total";
inline constexpr const char* VAR_WORKER_TOTAL = wire::VAR_WORKER_TOTAL;
inline constexpr const char* VAR_ENV_RUNNER_TOTAL = wire::VAR_ENV_RUNNER_TOTAL;
inline constexpr const char* VAR_SPEC_KEY = "kind";
inline constexpr const char* VAR_SPEC_COUNTER = "counter";

// Framework tags whose sessions have one worker per env runner (process workers): the RLlib
// integration and the Stable-Baselines3 subprocess patch.
inline constexpr const char* PROCESS_FRAMEWORKS[] = {wire::RAY_FRAMEWORK, wire::SB3_SUBPROC_FRAMEWORK};

// Control frames (texts shared with the coordination server, localserver/constants.py).
inline constexpr const char* KIND_OPEN_SESSION = "open_session";
inline constexpr const char* KIND_SESSION = "session";
inline constexpr const char* DATA_NUM_ENV_RUNNERS = "num_env_runners";
inline constexpr const char* DATA_CONFIG = "config";
inline constexpr const char* ANSWER_SESSION_ID = "session_id";
// In place of session_id: why the server cannot serve the request.
inline constexpr const char* ANSWER_DETAIL = "detail";

// Fixed texts.
inline constexpr const char* NO_TRAINER = "No Trainer exists yet and no API key was given to make one.";
inline constexpr const char* WRONG_ROLE = "The node was not started in the trainer role.";
inline constexpr const char* NO_WORKERS = "The server granted this trainer no workers.";
inline constexpr const char* REPORT_CATEGORY = "trainer_session";
inline constexpr const char* REPORT_NO_WORKERS = "no_workers";
inline constexpr const char* REPORT_PENDING = "session_pending";
inline constexpr const char* REPORT_LIMIT = "env_runner_limit";
inline constexpr const char* REPORT_BAD_ANSWER = "session_without_id";
inline constexpr const char* REPORT_LATE_ANSWER = "session_unrequested";
inline constexpr const char* PENDING_TEXT = "a session request is already waiting for its answer";
inline constexpr const char* PENDING_MESSAGE =
    "Another session request of this trainer is still waiting for its answer.";
inline constexpr const char* SESSION_FAILED = "The training session could not be opened.";
inline constexpr const char* ANSWER_FAILED = "The server's session answer could not be handled.";
// A count above its limit is lowered: the count asked for and the limit.
inline constexpr const char* EXCESS_RUNNERS_TEXT = "requested env runners: {}, allowed: {}";
inline constexpr const char* EXCESS_WORKERS_TEXT = "requested workers: {}, allowed: {}";
// Counts that cannot serve anything: the two counts, then the rule once per count at fault.
inline constexpr const char* NO_COUNT_TEXT = "workers: {}, env runners: {}";
inline constexpr const char* NO_COUNT_RULE = "; each must be at least 1";
inline constexpr const char* NO_COUNT_FALLBACK = "each count must be at least 1";
inline constexpr const char* SEND_FAILED = "The session request could not be sent to the coordination server.";
// A request that ended without its answer: its number, the time limit and the answers so far; or
// its number and the answers so far.
inline constexpr const char* UNANSWERED_TEXT = "session request {} got no answer within {} s; answers so far: {}";
inline constexpr const char* CANCELLED_TEXT = "session request {} was cancelled; answers so far: {}";
// Answers that do not match the requests: the request, the requests sent and the answers received.
inline constexpr const char* OUT_OF_STEP_TEXT =
    "session answers out of step: request {} of {} sent, answers received: {}";
// The line for an opened session: its id, then the env runners and the workers in use.
inline constexpr const char* OPENED_LINE = "Training session {} open: env runners in use {}, workers in use {}";
// Reports of an answer that is not taken: the answer itself.
inline constexpr const char* BAD_ANSWER_TEXT = "a session answer without a session id: {}";
inline constexpr const char* LATE_ANSWER_TEXT = "a session answer no request waits for: {}";
// The server's refusal for want of env runners (its answer carries `simulators`) is followed by what
// this trainer's open sessions hold: HELD_TEXT with the total and the HELD_ENTRY of each framework tag,
// joined by ", " (or NONE_HELD), then the hint that fits the refusal: NO_SIMULATOR_HINT when the server
// says no simulator is connected, else RUNNERS_HINT. Any other refusal names its cause (a simulator held,
// one that did not open its share): its text alone, which is also the error's hint.
inline constexpr std::pair<const char*, const char*> HELD_BY[] = {
    {wire::GYM_FRAMEWORK, "gym.make / gym.make_vec / DummyVecEnv"},
    {wire::SB3_SUBPROC_FRAMEWORK, "a SubprocVecEnv"},
    {wire::RAY_FRAMEWORK, "RLlib"},
    {wire::GYM_ASYNC_FRAMEWORK, "an AsyncVectorEnv"}};
inline constexpr const char* HELD_TEXT = ". This trainer's open sessions hold {} env runner(s): {}";
inline constexpr const char* HELD_ENTRY = "{} for {}";
inline constexpr const char* NONE_HELD = ". This trainer holds no env runners";
inline constexpr const char* RUNNERS_HINT =
    ". Each session takes env runners of the simulators with the most free ones: gym.make and DummyVecEnv share "
    "one session (one env runner, or init_kestrix's num_env_runners when given), a SubprocVecEnv takes one per "
    "environment, RLlib its num_env_runners plus one. Free env runners (close a SubprocVecEnv, stop an RLlib "
    "algorithm) or ask for fewer, or start the simulator with a larger node_option (or start another simulator).";
inline constexpr const char* NO_SIMULATOR_HINT =
    ". No simulator is connected to the server under this API key: start one (examples/simulate.py, or "
    "init_kestrix(api_key, \"join_simulator\", node_option=4) in another process), then try again.";
// Entry of a refusal for want of env runners: how many simulators the server has for this account.
inline constexpr const char* ANSWER_SIMULATORS = "simulators";
// What a refusal for want of env runners tells the user to do first, as the converted error's own
// hint (error_model::OWN_HINT_ATTR: its console line, notes and hint all lead with it) in place of the
// error class's general one, which points at the connection. The case decides, and so does the
// server: a local one (a loopback address) is helped by its own flags and the simulator's RUNNERS,
// never by a plan. LOCAL_NO_RUNNERS_HEADLINE takes the most env runners the server grants one session.
inline constexpr const char* NO_SIMULATOR_HEADLINE = "Start a simulator under this API key, then try again.";
inline constexpr const char* NO_RUNNERS_HEADLINE =
    "Too few free env runners: free some (close a SubprocVecEnv or an AsyncVectorEnv, stop an RLlib algorithm) or "
    "ask for fewer.";
inline constexpr const char* LOCAL_NO_SIMULATOR_HEADLINE =
    "Start a simulator under this API key (python examples/simulate.py), then try again.";
inline constexpr const char* LOCAL_NO_RUNNERS_HEADLINE =
    "Too few free env runners on the local server's simulator: close what still holds env runners (a SubprocVecEnv "
    "or an AsyncVectorEnv not closed, an RLlib algorithm not stopped), or start the simulator with more "
    "(RUNNERS=N python examples/simulate.py, or node_option=N); a session of more than {} needs the server started "
    "with python -m localserver --max-env-runners N.";
// A session asking for more env runners than a local server grants one (printed, then lowered): the
// most it grants, then the count asked for, for the server's flag and the simulator's RUNNERS alike
// (the README's simulator offers 4 unless told more).
inline constexpr const char* LOCAL_EXCESS_HINT =
    "The local server grants one session at most {0} env runners and this one asks for {1}: start it with "
    "python -m localserver --max-env-runners {1}, and a simulator offering that many (RUNNERS={1} python "
    "examples/simulate.py).";
// Open sessions are kept by the worker id they were opened under (the configuration's
// wire::KEY_WORKER_ID): ending a worker's session takes exactly its env runners off the tally.

// The trainer's farewell: every session it opened ends at once (at the node's shutdown), answered
// once their env runners are free again, so that a script run right after finds them free.
inline constexpr const char* KIND_END_SESSIONS = "end_sessions";
// Bound of the farewell's wait for its answer (the server answers within 3 s).
inline constexpr double END_SESSIONS_TIMEOUT = 5.0;
inline constexpr const char* LOOP_STOPPED = "the node's event loop is not running (was the node shut down?)";
inline constexpr const char* ON_NODE_LOOP = "open_session was called on the node's own loop thread";
inline constexpr const char* NO_ANSWER = "the session request did not end within its time limit";

extern kx::ModuleGlobals g_module;

// --- binding (trainer.cpp) ---
py::object new_(py::object cls, py::args, py::kwargs);
py::object instance(py::object cls, py::object api_key);
void init(py::object self, py::object api_key);
// The trainer id its frames name: the node's, kept as `trainer_id` (a text). It changes when the node, refused
// under its id by a restarted server, joins again as a new trainer.
py::object current_trainer_id(py::object self);
py::object report_from_node(py::object self, py::args args, py::kwargs kwargs);
Coro<> report_from_trainer(py::args args, py::kwargs kwargs);

// --- session (session.cpp) ---
py::object open_session(py::object self, py::object cfg, py::object num_workers, py::object num_env_runners,
                        py::object framework);
Coro<> open_session_async(py::object self, py::object cfg, py::object num_workers, py::object num_env_runners,
                          py::object framework);
Coro<> on_session(py::object self, py::object msg);
// Takes an ended session's env runners off its framework's tally of held env runners (which the
// refusal texts show), never below zero.
void session_ended(py::object self, py::object framework, py::object env_runners);
// The worker reference of the newest session opened under `worker_id` (the session id its answer
// gave, which workers name to bind to it), or None.
py::object session_ref(py::object self, py::object worker_id);
// Takes the sessions opened under `worker_id` off the tally: they were ended by a farewell naming it.
void worker_session_ended(py::object self, py::object worker_id);
// Empties the tally: the server ended every session of this trainer.
void all_sessions_ended(py::handle self);

// --- the farewell (farewell.cpp) ---
// Ends every session of this trainer and waits for the server's answer within `timeout`; True when
// answered. Never raises for a server or loop that is gone: it runs while the node shuts down.
bool end_sessions(py::object self, py::object timeout);
Coro<> end_sessions_async(py::object self, py::object timeout);
Coro<> on_end_sessions(py::object self, py::object msg);

// Binds Trainer; trainer.cpp.
void define_trainer(py::module_& m);

}  // namespace kx::trainer
