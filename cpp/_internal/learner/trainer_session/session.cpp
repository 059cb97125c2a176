// session.cpp: opening a training session: limits, the open_session frame, the bounded wait, totals and the answer
// handler.
//
// Hazards this file guards against:
// - An answer that arrives after its request timed out must neither resolve a later request's
//   waiter nor leave the answer count one behind for ever: every request carries its number
//   (`rid`), the server echoes it, an answer under another number is dropped, and a request that
//   ends without its answer (time-out, failed send) sets the count to its own number. An answer
//   without a number (a server that does not echo it) is taken only while no request has ended
//   unanswered: after that, it may be the late answer of the one that did.
// - A failed send must not leave the waiter pending, or every later request is refused.
// - The configuration travels to the server and on to simulators: the account key in it is never
//   sent (it travels only in the handshake header).
// - Waiting without a bound on a loop that no longer runs: refused, and the wait is bounded.
// - Text from the server reaches the console: control characters are removed from it first.
#include <algorithm>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/loopback.hpp"
#include "_internal/transport/reconnect.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/time_limit.hpp"
#include "trainer.hpp"

namespace kx::trainer {

namespace {

py::object var(py::handle node, const char* name) { return node.attr("get_var")(name, 0); }

void set_var(py::handle node, const char* name, py::object value) { node.attr("set_var")(name, value); }

py::object error_class(const char* name) { return g_module("error_model").attr(name); }

[[noreturn]] void fail(const char* error_class_name, py::object text) {
    kx::raise(error_class(error_class_name), py::str(text).cast<std::string>());
}

// The configuration as sent: a copy without the account key.
py::object config_to_send(py::object cfg) {
    if (!PyDict_Check(cfg.ptr())) {
        if (cfg.is_none() || !py::hasattr(cfg, "items")) return cfg;
        cfg = kx::global("builtins", "dict")(cfg);
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(cfg.ptr()));
    // The account key travels only in the handshake header.
    copy.attr("pop")(learner::keys::API_KEY, py::none());
    return copy;
}

bool is_process_framework(py::handle framework) {
    for (const char* tag : PROCESS_FRAMEWORKS) {
        if (py::reinterpret_borrow<py::object>(framework).equal(py::str(tag))) return true;
    }
    return false;
}

// Raises TrainerSessionOpenError(text) as the VorelException a wrapped call would raise.
[[noreturn]] void raise_open_error(const char* text) {
    py::object error = error_class(kx::err::TrainerSessionOpenError)(text);
    py::object converted = g_module("create_exception")(error);
    kx::raise_with_context(converted, py::none());
}

// What the sessions of a framework tag serve, as the user knows them.
std::string what_serves(const std::string& tag) {
    for (const auto& [t, shown] : HELD_BY) {
        if (tag == t) return shown;
    }
    return tag;
}

// Whether a capacity refusal says that no simulator is connected at all.
bool none_connected(py::handle simulators) {
    return PyLong_Check(simulators.ptr()) && !PyBool_Check(simulators.ptr()) &&
           py::int_(py::reinterpret_borrow<py::object>(simulators)).cast<long>() == 0;
}

// The server this node joined is a local one: its address is a loopback host.
bool local_server(py::handle node) { return net::is_loopback_url(kx::getattr_or(node, "ws_url", py::none())); }

// The most env runners the server grants one session of this trainer (its accept's grant).
py::object runner_grant(py::handle node) {
    py::object keys = node.attr("role_keys");
    py::object grant = keys.attr("get")(wire::GRANT_MAX_ENV_RUNNERS);
    return grant.is_none() ? py::object(keys.attr("get")(KEY_MAX_RUNNERS)) : grant;
}

// What a refusal for want of env runners says first (trainer.hpp's headlines), by its case and server.
py::str shortage_headline(py::handle node, py::handle simulators) {
    bool local = local_server(node);
    if (none_connected(simulators)) return py::str(local ? LOCAL_NO_SIMULATOR_HEADLINE : NO_SIMULATOR_HEADLINE);
    if (!local) return py::str(NO_RUNNERS_HEADLINE);
    return py::str(LOCAL_NO_RUNNERS_HEADLINE).format(runner_grant(node));
}

// A count above a local server's grant, printed before it is lowered: the class's hint would send
// the user to num_env_runners (never set for a SubprocVecEnv) and a plan on a hosted dashboard.
void print_excess(py::handle node, const char* error_class_name, py::str excess, py::handle asked, py::handle limit) {
    py::object error = error_class(error_class_name)(excess);
    if (local_server(node))
        py::setattr(error, error_model::OWN_HINT_ATTR, py::str(LOCAL_EXCESS_HINT).format(limit, asked));
    g_module("print_exception")(error, false);
}

// The server's refusal, and what this trainer's own open sessions hold already and what to change: a
// refusal for want of env runners is most often this trainer's own earlier sessions; with no
// simulator connected, only starting one helps.
std::string refusal_text(py::handle self, py::handle detail, py::handle simulators) {
    std::string text = kx::printable(detail).cast<std::string>();
    py::object held = kx::getattr_or(self, "_held_runners", py::none());
    py::list listed;
    long total = 0;
    if (!held.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(held)) {
            long n = py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<long>();
            if (n <= 0) continue;
            total += n;
            listed.append(py::str(HELD_ENTRY).format(n, what_serves(py::str(item.first).cast<std::string>())));
        }
    }
    if (total > 0)
        text += py::str(HELD_TEXT).format(total, py::str(", ").attr("join")(listed)).cast<std::string>();
    else
        text += NONE_HELD;
    return text + (none_connected(simulators) ? NO_SIMULATOR_HINT : RUNNERS_HINT);
}

// The Trainer's dict attribute `name`, made on first use (a Trainer built before any session has none).
py::dict dict_attr(py::handle self, const char* name) {
    py::object found = kx::getattr_or(self, name, py::none());
    if (!PyDict_Check(found.ptr())) {
        found = py::dict();
        py::setattr(self, name, found);
    }
    return py::reinterpret_borrow<py::dict>(found);
}

// The tally of held env runners by framework tag (shown in refusals), kept in place: callers may
// hold on to it.
py::dict held_tally(py::handle self) { return dict_attr(self, "_held_runners"); }

void take_off_tally(py::handle self, py::handle framework, long env_runners) {
    py::dict held = held_tally(self);
    long now = py::int_(held.attr("get")(framework, 0)).cast<long>();
    held[framework] = std::max(now - env_runners, 0L);
}

// Open sessions by the worker id they were opened under: worker id -> list of (framework, env runners).
py::dict open_sessions(py::handle self) { return dict_attr(self, "_open_sessions"); }

// The newest session's worker reference by the worker id it was opened under: worker id -> reference.
py::dict session_refs(py::handle self) { return dict_attr(self, "_session_refs"); }

py::object worker_id_of(py::handle cfg) {
    if (!PyDict_Check(cfg.ptr())) return py::none();
    return py::reinterpret_borrow<py::dict>(cfg).attr("get")(wire::KEY_WORKER_ID);
}

// Sets the answer count to `n`: the request numbered `n` ended, answered or not.
void resync(py::handle node, long n) { set_var(node, VAR_SESSION_TOTAL, py::int_(n)); }

// A request ended without its answer (time-out, cancellation, failed send): its answer may still come.
constexpr const char* UNANSWERED_ATTR = "_session_unanswered";
void ended_unanswered(py::handle self, py::handle node, long n) {
    resync(node, n);
    self.attr(UNANSWERED_ATTR) = py::bool_(true);
}

}  // namespace

py::object open_session(py::object self, py::object cfg, py::object num_workers, py::object num_env_runners,
                        py::object framework) {
    py::object loop = self.attr("node").attr("loop");
    if (!learner::loop_alive(loop)) raise_open_error(LOOP_STOPPED);
    if (learner::running_loop().is(loop)) kx::raise(PyExc_RuntimeError, ON_NODE_LOOP);
    py::object coro = self.attr("_open_session_async")(cfg, num_workers, num_env_runners, framework);
    double bound = self.attr("session_timeout").cast<double>() + SESSION_WAIT_MARGIN;
    try {
        return kx::run_sync(coro, loop, bound);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        raise_open_error(NO_ANSWER);
    }
}

namespace {

// A session request while another waits for its answer is refused (after a report): the two
// answers could not be told apart.
Coro<void> refuse_if_pending(py::object node) {
    py::object waiting = kx::getattr_or(node, "session_waiter", py::none());
    if (waiting.is_none() || kx::truthy(waiting.attr("done")())) co_return;
    co_await node.attr("report")(REPORT_CATEGORY, REPORT_PENDING, py::arg("text") = PENDING_TEXT);
    kx::raise(error_class(kx::err::TrainerSessionCrashedError), PENDING_MESSAGE);
}

// The counts fitted into the limits granted to this trainer, read now: an excess is printed and
// lowered, never refused. Process frameworks have one worker per env runner. (workers, runners).
Coro<> fit_counts(py::object node, py::object num_workers, py::object num_env_runners, py::object framework) {
    py::object keys = node.attr("role_keys");
    py::object worker_limit = keys[py::str(wire::GRANT_MAX_WORKERS)];
    py::object runner_limit = keys.attr("get")(wire::GRANT_MAX_ENV_RUNNERS);
    if (runner_limit.is_none()) runner_limit = keys[py::str(KEY_MAX_RUNNERS)];
    py::object print_exception = g_module("print_exception");
    if (is_process_framework(framework)) {
        if (num_env_runners > runner_limit) {
            py::str excess = py::str(EXCESS_RUNNERS_TEXT).format(num_env_runners, runner_limit);
            co_await node.attr("report")(REPORT_CATEGORY, REPORT_LIMIT, py::arg("text") = excess);
            print_excess(node, kx::err::EnvRunnerLimitExceededError, excess, num_env_runners, runner_limit);
            num_env_runners = runner_limit;
        }
        co_return py::make_tuple(num_env_runners, num_env_runners);
    }
    if (num_workers > worker_limit) {
        py::str excess = py::str(EXCESS_WORKERS_TEXT).format(num_workers, worker_limit);
        print_exception(error_class(kx::err::WorkerLimitExceededError)(excess), false);
        num_workers = worker_limit;
    }
    if (num_env_runners > runner_limit) {
        py::str excess = py::str(EXCESS_RUNNERS_TEXT).format(num_env_runners, runner_limit);
        print_excess(node, kx::err::EnvRunnerLimitExceededError, excess, num_env_runners, runner_limit);
        num_env_runners = runner_limit;
    }
    py::object workers = num_workers;
    if (num_env_runners < workers) workers = num_env_runners;
    co_return py::make_tuple(workers, num_env_runners);
}

// Counts that cannot serve anything are refused, naming the count at fault.
void refuse_counts_that_serve_nothing(py::handle workers, py::handle runners) {
    py::int_ zero(0);
    bool no_runners = py::reinterpret_borrow<py::object>(runners) <= zero;
    bool no_workers = py::reinterpret_borrow<py::object>(workers) <= zero;
    if (!no_runners && !no_workers) return;
    py::str text = py::str(NO_COUNT_TEXT).format(workers, runners);
    if (no_runners) text = py::str(text + py::str(NO_COUNT_RULE));
    if (no_workers) text = py::str(text + py::str(NO_COUNT_RULE));
    if (py::len(text) == 0) text = py::str(NO_COUNT_FALLBACK);
    fail(no_runners ? kx::err::InvalidNumEnvRunnersError : kx::err::InvalidNumWorkersError, text);
}

// Numbers the request and installs its waiter, before anything is sent: an answer that comes at
// once finds it. (number, waiter).
py::tuple number_request(py::handle self, py::handle node) {
    long n = self.attr("requested_sessions").cast<long>() + 1;
    self.attr("requested_sessions") = n;
    py::object waiter = node.attr("loop").attr("create_future")();
    node.attr("session_waiter") = waiter;
    self.attr("_session_rid") = py::str(std::to_string(n));
    return py::make_tuple(n, waiter);
}

// Clears the node's waiter if it is still this request's.
void drop_waiter(py::handle node, py::handle waiter) {
    if (kx::getattr_or(node, "session_waiter", py::none()).is(waiter)) node.attr("session_waiter") = py::none();
}

// The node's control connection, or the one that replaces it when it is closed: a server restarted or out of reach a
// moment ago leaves the node's connection closed until its listener takes the new one, and a session asked for then
// would fail although the server is back. Bounded by the Communicator's reconnection budget.
Coro<> control_connection(py::object node) {
    py::object connection = node.attr("connection");
    if (!kx::truthy(kx::getattr_or(connection, "closed", py::bool_(false)))) co_return connection;
    py::object comm = node.attr("communicator");
    co_await kx::seam<transport::Reconnect>(transport::RECONNECT_CAPSULE).ensure_socket(comm);
    co_return comm.attr("sock");
}

// Sends the open_session frame; a send that failed ends the request unanswered.
Coro<void> send_request(py::object self, py::object node, long n, py::object waiter, py::object cfg, py::object runners,
                        py::object framework) {
    py::dict data;
    data[DATA_NUM_ENV_RUNNERS] = runners;
    data[wire::KEY_FRAMEWORK] = framework;
    data[DATA_CONFIG] = config_to_send(cfg);
    // Echoed in the answer: an answer to an earlier request (one that timed out) is then told apart
    // from the answer to the request now waiting.
    data[wire::KEY_RID] = py::str(std::to_string(n));
    Outcome<py::object> sent = co_await settle(control_connection(node));
    py::dict payload;  // named after the connection is taken: a new one may have joined as a new trainer
    if (sent.ok()) {
        payload[wire::GRANT_TRAINER_ID] = current_trainer_id(self);
        sent = co_await settle(
            sent.take().attr("send_control")(KIND_OPEN_SESSION, py::arg("payload") = payload, py::arg("data") = data));
    }
    if (sent.ok()) co_return;
    drop_waiter(node, waiter);
    if (sent.cancelled()) sent.rethrow();
    waiter.attr("cancel")();
    ended_unanswered(self, node, n);
    fail(kx::err::TrainerSessionOpenError, py::str(SEND_FAILED));
}

// Waits for the answer within the session time limit; the waiter is cleared however the wait ends.
// A time-out or a cancellation ends the request unanswered; the server's refusal arrives as
// TrainerSessionOpenError. The session id.
Coro<> await_answer(py::object self, py::object node, long n, py::object waiter) {
    double limit = self.attr("session_timeout").cast<double>();
    Outcome<py::object> answered = co_await settle(kx::within(py::object(waiter), limit));
    drop_waiter(node, waiter);
    if (answered.ok()) co_return answered.take();
    if (answered.failed_with(PyExc_TimeoutError)) {
        if (!kx::truthy(waiter.attr("done")())) waiter.attr("cancel")();
        ended_unanswered(self, node, n);
        fail(kx::err::TrainerSessionOpenError, py::str(UNANSWERED_TEXT).format(n, limit, var(node, VAR_SESSION_TOTAL)));
    }
    if (answered.cancelled()) {
        ended_unanswered(self, node, n);
        fail(kx::err::TrainerSessionCrashedError, py::str(CANCELLED_TEXT).format(n, var(node, VAR_SESSION_TOTAL)));
    }
    answered.rethrow();
    co_return py::none();
}

// The answers must be in step with the requests.
void check_in_step(py::handle self, py::handle node, long n) {
    py::object total = var(node, VAR_SESSION_TOTAL);
    if (total.equal(py::int_(n))) return;
    fail(kx::err::TrainerSessionCrashedError,
         py::str(OUT_OF_STEP_TEXT).format(n, self.attr("requested_sessions"), total));
}

// Adds the session to the running totals (env runners first), pushes them to the server without
// waiting, and counts its env runners for its framework and its worker id. (env runner total, worker total).
py::tuple add_to_totals(py::handle self, py::handle node, py::handle cfg, py::handle framework, py::handle workers,
                        py::handle runners, py::handle answer) {
    py::object runner_total = var(node, VAR_ENV_RUNNER_TOTAL) + py::reinterpret_borrow<py::object>(runners);
    set_var(node, VAR_ENV_RUNNER_TOTAL, runner_total);
    py::object worker_total = var(node, VAR_WORKER_TOTAL) + py::reinterpret_borrow<py::object>(workers);
    set_var(node, VAR_WORKER_TOTAL, worker_total);
    py::dict update;
    update[VAR_ENV_RUNNER_TOTAL] = runner_total;
    update[VAR_WORKER_TOTAL] = worker_total;
    node.attr("connection").attr("push_update")(py::arg("update") = update);
    py::dict held = held_tally(self);
    held[framework] = held.attr("get")(framework, 0) + py::reinterpret_borrow<py::object>(runners);
    // Kept by its worker id (a text: the server matches it as one), by which a farewell ends it.
    py::object worker_id = worker_id_of(cfg);
    // The answer is the session's worker reference: the workers of this process that have no
    // other way to learn it (the thread gateways) find it here by their worker id.
    if (worker_id.is_none() || PyUnicode_Check(worker_id.ptr())) session_refs(self)[worker_id] = answer;
    if (PyUnicode_Check(worker_id.ptr())) {
        py::object list = open_sessions(self).attr("setdefault")(worker_id, py::list());
        list.attr("append")(py::make_tuple(framework, runners));
    }
    return py::make_tuple(runner_total, worker_total);
}

void announce_session(py::handle answer, py::handle runner_total, py::handle worker_total) {
    py::object short_id = g_module("extract_trainer_id")(answer);
    g_module("good_news")(py::str(OPENED_LINE).format(short_id, runner_total, worker_total));
}

}  // namespace

Coro<> open_session_async(py::object self, py::object cfg, py::object num_workers, py::object num_env_runners,
                          py::object framework) {
    py::object node = self.attr("node");
    co_await refuse_if_pending(node);
    py::tuple counts = co_await fit_counts(node, num_workers, num_env_runners, framework);
    py::object workers = counts[0], runners = counts[1];
    refuse_counts_that_serve_nothing(workers, runners);
    py::tuple request = number_request(self, node);
    long n = request[0].cast<long>();
    py::object waiter = request[1];
    co_await send_request(self, node, n, waiter, cfg, runners, framework);
    py::object answer = co_await await_answer(self, node, n, waiter);
    check_in_step(self, node, n);
    py::tuple totals = add_to_totals(self, node, cfg, framework, workers, runners, answer);
    announce_session(answer, totals[0], totals[1]);
    co_return py::make_tuple(answer, workers, runners);
}

Coro<> on_session(py::object self, py::object msg) {
    py::object node = self.attr("node");
    py::object session_id = msg.attr("get")(ANSWER_SESSION_ID);
    py::object rid = msg.attr("get")(wire::KEY_RID);
    py::object waiter = kx::getattr_or(node, "session_waiter", py::none());
    bool waiting = !waiter.is_none() && !kx::truthy(waiter.attr("done")());
    py::object expected = kx::getattr_or(self, "_session_rid", py::none());
    bool ours = rid.is_none() ? !kx::truthy(kx::getattr_or(self, UNANSWERED_ATTR, py::bool_(false)))
                              : !expected.is_none() && py::str(rid).equal(expected);
    if (!waiting || !ours) {
        co_await node.attr("report")(REPORT_CATEGORY, REPORT_LATE_ANSWER,
                                     py::arg("text") = py::str(LATE_ANSWER_TEXT).format(kx::printable(msg)));
        co_return py::none();
    }
    if (session_id.is_none()) {
        py::object detail = msg.attr("get")(ANSWER_DETAIL);
        if (detail.is_none()) {
            co_await node.attr("report")(REPORT_CATEGORY, REPORT_BAD_ANSWER,
                                         py::arg("text") = py::str(BAD_ANSWER_TEXT).format(kx::printable(msg)));
            co_return py::none();
        }
        // The server's refusal: the request fails at once with the server's reason.
        set_var(node, VAR_SESSION_TOTAL, var(node, VAR_SESSION_TOTAL) + py::int_(1));
        py::object simulators = msg.attr("get")(ANSWER_SIMULATORS);
        py::object refused;
        if (!simulators.is_none()) {
            refused = error_class(kx::err::TrainerSessionOpenError)(refusal_text(self, detail, simulators));
            py::setattr(refused, error_model::OWN_HINT_ATTR, shortage_headline(node, simulators));
        } else {
            // Not a shortage (a simulator held by an environment's call, one that did not open its share, one
            // lost): the server's text is the cause and comes first, as the hint; neither the class's hint (the
            // connection) nor the runner-count remedy fits it.
            py::str cause = kx::printable(detail);
            refused = error_class(kx::err::TrainerSessionOpenError)(cause);
            py::setattr(refused, error_model::OWN_HINT_ATTR, cause);
        }
        waiter.attr("set_exception")(refused);
        co_return py::none();
    }
    set_var(node, VAR_SESSION_TOTAL, var(node, VAR_SESSION_TOTAL) + py::int_(1));
    waiter.attr("set_result")(session_id);
    co_return py::none();
}

void session_ended(py::object self, py::object framework, py::object env_runners) {
    take_off_tally(self, framework, env_runners.is_none() ? 0 : py::int_(env_runners).cast<long>());
}

py::object session_ref(py::object self, py::object worker_id) { return session_refs(self).attr("get")(worker_id); }

void worker_session_ended(py::object self, py::object worker_id) {
    session_refs(self).attr("pop")(worker_id, py::none());
    py::dict open = open_sessions(self);
    py::object ended = open.attr("pop")(worker_id, py::none());
    if (ended.is_none()) return;
    for (auto record : ended) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(record);
        take_off_tally(self, r[0], py::int_(r[1]).cast<long>());
    }
}

void all_sessions_ended(py::handle self) {
    open_sessions(self).attr("clear")();
    session_refs(self).attr("clear")();
    py::dict held = held_tally(self);
    for (auto item : py::list(held.attr("keys")())) held[item] = 0;
}

}  // namespace kx::trainer
