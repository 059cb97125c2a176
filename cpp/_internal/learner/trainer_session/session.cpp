// session.cpp: opening a training session: limits, the open_session frame, the bounded wait, totals and the answer handler.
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
#include "trainer.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"

namespace kx::trainer {

namespace {

py::object var(py::handle node, const char* name) { return node.attr("get_var")(name, 0); }

void set_var(py::handle node, const char* name, py::object value) { node.attr("set_var")(name, value); }

[[noreturn]] void fail(const char* error_class_name, py::object text) {
    kx::raise(learner::error_class(error_class_name), py::str(text).cast<std::string>());
}

// The configuration as sent: a copy without the account key.
py::object config_to_send(py::object cfg) {
    if (!PyDict_Check(cfg.ptr())) {
        if (cfg.is_none() || !py::hasattr(cfg, "items")) return cfg;
        cfg = kx::global("builtins", "dict")(cfg);
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(cfg.ptr()));
    copy.attr("pop")(CONFIG_API_KEY, py::none());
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
    py::object error = learner::error_class("TrainerSessionOpenError")(text);
    py::object converted = kx::global(learner::ERROR_RELAY, "create_exception")(error);
    kx::raise_with_context(converted, py::none());
}

// What the sessions of a framework tag serve, as the user knows them.
std::string what_serves(const std::string& tag) {
    for (const auto& [t, shown] : HELD_BY) {
        if (tag == t) return shown;
    }
    return tag;
}

// The server's refusal, and what this trainer's own sessions hold already and what to change: a
// refusal for want of env runners is most often this trainer's own earlier sessions.
std::string refusal_text(py::handle self, py::handle detail) {
    std::string text = kx::printable(detail).cast<std::string>();
    py::object held = kx::getattr_or(self, "_held_runners", py::none());
    std::string listed;
    long total = 0;
    if (!held.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(held)) {
            long n = py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<long>();
            if (n <= 0) continue;
            total += n;
            listed += (listed.empty() ? "" : ", ") + std::to_string(n) + HELD_FOR +
                      what_serves(py::str(item.first).cast<std::string>());
        }
    }
    if (total > 0)
        text += std::string(HELD_BEFORE) + std::to_string(total) + HELD_MIDDLE + listed;
    else
        text += NONE_HELD;
    return text + RUNNERS_HINT;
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

Coro<> open_session_async(py::object self, py::object cfg, py::object num_workers, py::object num_env_runners,
                          py::object framework) {
    py::object node = self.attr("node");
    // 1. One request at a time.
    py::object waiting = kx::getattr_or(node, "session_waiter", py::none());
    if (!waiting.is_none() && !kx::truthy(waiting.attr("done")())) {
        co_await node.attr("report")(REPORT_CATEGORY, REPORT_PENDING, py::arg("text") = PENDING_TEXT);
        kx::raise(learner::error_class("TrainerSessionCrashedError"), PENDING_MESSAGE);
    }
    // 2. Limits granted to this trainer, read now.
    py::object keys = node.attr("role_keys");
    py::object worker_limit = keys[py::str(KEY_MAX_WORKERS)];
    py::object runner_limit = keys.attr("get")(KEY_MAX_ENV_RUNNERS);
    if (runner_limit.is_none()) runner_limit = keys[py::str(KEY_MAX_RUNNERS)];
    py::object print_exception = kx::global(learner::ERROR_RELAY, "print_exception");
    py::object workers, runners;
    // 3-4. Fit the counts into the limits: an excess is printed and lowered, never refused.
    if (is_process_framework(framework)) {
        if (num_env_runners > runner_limit) {
            py::str excess = py::str("{}{}{}{}").format(TEXT_A, num_env_runners, TEXT_B, runner_limit);
            co_await node.attr("report")(REPORT_CATEGORY, REPORT_LIMIT, py::arg("text") = excess);
            print_exception(learner::error_class("EnvRunnerLimitExceededError")(excess), false);
            num_env_runners = runner_limit;
        }
        workers = num_env_runners;
        runners = num_env_runners;
    } else {
        if (num_workers > worker_limit) {
            py::str excess = py::str("{}{}{}{}").format(TEXT_C, num_workers, TEXT_B, worker_limit);
            print_exception(learner::error_class("WorkerLimitExceededError")(excess), false);
            num_workers = worker_limit;
        }
        if (num_env_runners > runner_limit) {
            py::str excess = py::str("{}{}{}{}").format(TEXT_A, num_env_runners, TEXT_B, runner_limit);
            print_exception(learner::error_class("EnvRunnerLimitExceededError")(excess), false);
            num_env_runners = runner_limit;
        }
        workers = num_workers;
        runners = num_env_runners;
        if (runners < workers) workers = runners;
    }
    // 5. Counts that cannot serve anything.
    py::int_ zero(0);
    bool no_runners = runners <= zero, no_workers = workers <= zero;
    if (no_runners || no_workers) {
        py::str text = py::str("{}{}{}{}").format(TEXT_D, workers, TEXT_E, runners);
        if (no_runners) text = py::str(text + py::str(TEXT_F));
        if (no_workers) text = py::str(text + py::str(TEXT_F));
        if (py::len(text) == 0) text = py::str(TEXT_G);
        fail(no_runners ? "InvalidNumEnvRunnersError" : "InvalidNumWorkersError", text);
    }
    // 6-7. Number the request and install its waiter before anything is sent.
    long n = self.attr("requested_sessions").cast<long>() + 1;
    self.attr("requested_sessions") = n;
    py::str rid(std::to_string(n));
    py::object loop = node.attr("loop");
    py::object waiter = loop.attr("create_future")();
    node.attr("session_waiter") = waiter;
    self.attr("_session_rid") = rid;
    // 8-9. Send.
    py::dict payload;
    payload[KEY_TRAINER_ID] = self.attr("trainer_id");
    py::dict data;
    data[DATA_NUM_ENV_RUNNERS] = runners;
    data[DATA_FRAMEWORK] = framework;
    data[DATA_CONFIG] = config_to_send(cfg);
    data[DATA_RID] = rid;
    Outcome<py::object> sent = co_await settle(
        node.attr("connection").attr("send_control")(KIND_OPEN_SESSION, py::arg("payload") = payload,
                                                     py::arg("data") = data));
    if (sent.cancelled()) {
        if (kx::getattr_or(node, "session_waiter", py::none()).is(waiter)) node.attr("session_waiter") = py::none();
        sent.rethrow();
    }
    if (!sent.ok()) {
        if (kx::getattr_or(node, "session_waiter", py::none()).is(waiter)) node.attr("session_waiter") = py::none();
        waiter.attr("cancel")();
        ended_unanswered(self, node, n);
        fail("TrainerSessionOpenError", py::str(SEND_FAILED));
    }
    // 10-13. Wait, bounded; the waiter is cleared however the wait ends.
    double limit = self.attr("session_timeout").cast<double>();
    Outcome<py::object> answered = co_await settle(kx::within(py::object(waiter), limit));
    if (kx::getattr_or(node, "session_waiter", py::none()).is(waiter)) node.attr("session_waiter") = py::none();
    if (!answered.ok()) {
        if (answered.failed_with(PyExc_TimeoutError)) {
            if (!kx::truthy(waiter.attr("done")())) waiter.attr("cancel")();
            ended_unanswered(self, node, n);
            fail("TrainerSessionOpenError", py::str("{}{}{}{}{}{}").format(TEXT_H, n, TEXT_I, limit, TEXT_J,
                                                                         var(node, VAR_SESSION_TOTAL)));
        }
        if (answered.cancelled()) {
            ended_unanswered(self, node, n);
            fail("TrainerSessionCrashedError",
                 py::str("{}{}{}{}").format(TEXT_H, n, TEXT_K, var(node, VAR_SESSION_TOTAL)));
        }
        answered.rethrow();  // the server's refusal, as TrainerSessionOpenError
    }
    py::object answer = answered.take();
    // 14. The answers must be in step with the requests.
    py::object total = var(node, VAR_SESSION_TOTAL);
    if (!total.equal(py::int_(n))) {
        fail("TrainerSessionCrashedError", py::str("{}{}{}{}{}{}").format(TEXT_L, n, TEXT_M,
                                                                        self.attr("requested_sessions"), TEXT_N, total));
    }
    // 15-16. Running totals, env runners first, pushed to the server without waiting.
    py::object runner_total = var(node, VAR_ENV_RUNNER_TOTAL) + runners;
    set_var(node, VAR_ENV_RUNNER_TOTAL, runner_total);
    py::object worker_total = var(node, VAR_WORKER_TOTAL) + workers;
    set_var(node, VAR_WORKER_TOTAL, worker_total);
    py::dict update;
    update[VAR_ENV_RUNNER_TOTAL] = runner_total;
    update[VAR_WORKER_TOTAL] = worker_total;
    node.attr("connection").attr("push_update")(py::arg("update") = update);
    py::object held = kx::getattr_or(self, "_held_runners", py::none());
    if (held.is_none()) {
        held = py::dict();
        self.attr("_held_runners") = held;
    }
    held[framework] = held.attr("get")(framework, 0) + runners;
    // 17-18.
    py::object short_id = kx::global("kestrix._internal.console", "extract_trainer_id")(answer);
    kx::global("kestrix._internal.console", "good_news")(
        py::str("{}{}{}{}{}{}").format(TEXT_O, short_id, TEXT_P, runner_total, TEXT_Q, worker_total));
    co_return py::make_tuple(answer, workers, runners);
}

Coro<> on_session(py::object self, py::object msg) {
    py::object node = self.attr("node");
    py::object session_id = msg.attr("get")(ANSWER_SESSION_ID);
    py::object rid = msg.attr("get")(DATA_RID);
    py::object waiter = kx::getattr_or(node, "session_waiter", py::none());
    bool waiting = !waiter.is_none() && !kx::truthy(waiter.attr("done")());
    py::object expected = kx::getattr_or(self, "_session_rid", py::none());
    bool ours = rid.is_none() ? !kx::truthy(kx::getattr_or(self, UNANSWERED_ATTR, py::bool_(false)))
                              : !expected.is_none() && py::str(rid).equal(expected);
    if (!waiting || !ours) {
        co_await node.attr("report")(REPORT_CATEGORY, REPORT_LATE_ANSWER,
                                     py::arg("text") = py::str("{}{}").format(LATE_ANSWER_PREFIX, kx::printable(msg)));
        co_return py::none();
    }
    if (session_id.is_none()) {
        py::object detail = msg.attr("get")(ANSWER_DETAIL);
        if (detail.is_none()) {
            co_await node.attr("report")(REPORT_CATEGORY, REPORT_BAD_ANSWER,
                                         py::arg("text") = py::str("{}{}").format(BAD_ANSWER_PREFIX, kx::printable(msg)));
            co_return py::none();
        }
        // The server's refusal: the request fails at once with the server's reason.
        set_var(node, VAR_SESSION_TOTAL, var(node, VAR_SESSION_TOTAL) + py::int_(1));
        waiter.attr("set_exception")(learner::error_class("TrainerSessionOpenError")(refusal_text(self, detail)));
        co_return py::none();
    }
    set_var(node, VAR_SESSION_TOTAL, var(node, VAR_SESSION_TOTAL) + py::int_(1));
    waiter.attr("set_result")(session_id);
    co_return py::none();
}

}  // namespace kx::trainer
