// runner.cpp: EnvRunner: its relay connection, its request loop and the operations that serve each kind.
//
// Hazards this file guards against, each of which lost a runner or a trainer's wait once:
// - A failed request must not be silent: the trainer would only find out by its own time limit.
//   Every failure of a served operation is answered with an error reply (the kind, the exception's
//   type and text, the last frames of its traceback), reported once and printed once; the runner
//   keeps serving. Only a lost relay that cannot be reopened ends the loop with an error.
// - An idle runner is not a dead one: requests are awaited without a time limit (the trainer may
//   be learning for minutes), and the connection is reopened only when it is really lost.
// - A relay whose frame stream ended returns None: that is the end of the connection, reopened
//   after a pause (and given up after the policy's attempts), never a reason to read again at once.
// - A relay notice is the server talking to the connection, not a request: consumed, never served.
// - A retried request (same `rid`) must not act twice: it is answered from the last reply.
// - A runner the server cleared (no worker connection held it for the release grace) is not the
//   caller's mistake: a step or reset naming an environment the clear removed is answered as a lost
//   environment (CLEARED_REASON), never with the missing key's error, which reads as a bad action.
// - Closing never stops half-way: the environments are all closed, the maps emptied and the relay
//   closed, whatever fails; the first failure is the one that leaves.
// Environment calls run on the loop thread with the GIL held, between awaits, never across one.
#include "_internal/environment/runner_link/runner.hpp"

#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/time_limit.hpp"

namespace kx::runner {

kx::ModuleGlobals g_module;

namespace {

py::object get_attr(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object new_group() { return g_module("GymGroupEnvs")(); }

// How clear_and_close treats the relay's close.
enum class RelayClose {
    // shutdown: a close that fails or runs past its limit is abandoned (a cancellation is not).
    BestEffort,
    // end: the close's own failure leaves.
    Awaited,
};

// Clears the environments, then closes the relay whatever the clear did: the clear's failure leaves
// once the relay is closed. `timeout` (seconds or None) bounds the close. A runner without a relay
// connection has only its environments to clear.
Coro<> clear_and_close(py::object self, py::object timeout, RelayClose how) {
    std::optional<py::error_already_set> clear_failure;
    try {
        self.attr("clear")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        clear_failure.emplace(std::move(e));
    }
    py::object comm = kx::getattr_or(self, "comm", py::none());
    if (!comm.is_none()) {
        Coro<> closing = kx::within(comm.attr("close")(), kx::seconds_or_none(timeout, "timeout"));
        if (how == RelayClose::Awaited) {
            co_await std::move(closing);
        } else {
            kx::Outcome<py::object> closed = co_await kx::settle(std::move(closing));
            if (closed.cancelled()) closed.rethrow();
        }
    }
    if (clear_failure) throw *clear_failure;
    co_return py::none();
}

}  // namespace

// --- construction and connection -----------------------------------------------------------------

void init(py::object self, py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
          py::object index, py::object retry) {
    self.attr("url") = url;
    self.attr("api_key") = api_key;
    self.attr("simulator_id") = simulator_id;
    self.attr("session_ref") = session_ref;
    self.attr("index") = index;
    self.attr("link_id") = py::none();
    self.attr("runner_id") = py::none();
    self.attr("envs") = new_group();
    self.attr("request_count") = py::int_(0);
    self.attr("log_factor") = py::int_(LOG_FACTOR);
    self.attr("next_log_at") = py::int_(1);
    self.attr("log_cap") = py::int_(LOG_CAP);
    py::object policy = kx::truthy(retry) ? retry : g_module("DEFAULT_RETRY");
    py::object loop = g_module("asyncio").attr("_get_running_loop")();
    self.attr("comm") =
        g_module("Communicator")(py::arg("label") = KIND_OPEN_RUNNER, py::arg("connect") = self.attr("_open_fn"),
                                 py::arg("policy") = policy, py::arg("loop") = loop);
    self.attr("shutdown_started") = py::bool_(false);
    // The last reply and the request id it answered: a request sent again is answered from here.
    self.attr("_last_rid") = py::none();
    self.attr("_last_reply") = py::none();
    // Env keys the server's clear removed (a dict kept in clearing order): see CLEARED_REASON.
    self.attr("_cleared_keys") = py::dict();
    // A failure the lean path met once it had counted a request, for the request loop to raise.
    self.attr("_lean_failure") = py::none();
}

Coro<> open_fn(py::object self) {
    py::object relay = g_module("VorelRelay")(self.attr("api_key"));
    py::object dialling = relay.attr("dial")(self.attr("url"), py::arg("role") = wire::RUNNER_RELAY_ROLE,
                                             py::arg("client_tag") = g_module("kestrix").attr("__version__"));
    co_await dialling;
    py::dict payload;
    payload[SIMULATOR_ID_KEY] = self.attr("simulator_id");
    payload[SESSION_REF_KEY] = self.attr("session_ref");
    payload[INDEX_KEY] = self.attr("index");
    py::object promoting = relay.attr("promote")(KIND_OPEN_RUNNER, py::arg("payload") = payload,
                                                 py::arg("wanted") = py::make_tuple(LINK_ID_KEY, wire::KEY_RUNNER_ID));
    kx::Outcome<py::object> promoted = co_await kx::settle(promoting);
    if (!promoted.ok()) {
        // A dialled relay whose promotion failed is closed, not left open on the server.
        py::object closing = relay.attr("close")();
        co_await kx::settle(closing);
        promoted.rethrow();
    }
    py::object keys = relay.attr("role_keys");
    self.attr("link_id") = py::str(keys[LINK_ID_KEY]);
    self.attr("runner_id") = py::str(keys[wire::KEY_RUNNER_ID]);
    co_return relay;
}

Coro<> shutdown(py::object self, py::object timeout) {
    if (kx::truthy(kx::getattr_or(self, "shutdown_started", py::bool_(false)))) co_return py::none();
    self.attr("shutdown_started") = py::bool_(true);
    co_await clear_and_close(self, timeout, RelayClose::BestEffort);
    co_return py::none();
}

Coro<> aenter(py::object self) { co_return self; }

Coro<> aexit(py::object self, py::object, py::object, py::object) {
    py::object shutting = self.attr("shutdown")();
    co_await shutting;
    co_return py::none();
}

// --- served operations ---------------------------------------------------------------------------

py::object make(py::object self, py::object env_ids, py::kwargs kwargs) {
    return self.attr("envs").attr("make")(env_ids, **kwargs);
}

py::object make_vec(py::object self, py::object env_ids, py::object num_envs, py::kwargs kwargs) {
    return self.attr("envs").attr("make_vec")(env_ids, num_envs, **kwargs);
}

// The group's per-env maps hold exactly obs, reward, terminated, truncated, info: they are the
// reply's entries as they stand (no copy, arrays handed to the codec as the environment made them).
py::object step(py::object self, py::object actions, py::object np_random) {
    py::object envs = get_attr(self, KX_NAME("envs"));
    PyObject* r = np_random.is_none() ? PyObject_CallMethodOneArg(envs.ptr(), KX_NAME("step").ptr(), actions.ptr())
                                      : PyObject_CallMethodObjArgs(envs.ptr(), KX_NAME("step").ptr(), actions.ptr(),
                                                                   np_random.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object reset(py::object self, py::object seeds, py::object options, py::object np_random) {
    if (np_random.is_none())
        return self.attr("envs").attr("reset")(py::arg("seeds") = seeds, py::arg("options") = options);
    return self.attr("envs").attr("reset")(py::arg("seeds") = seeds, py::arg("options") = options,
                                           py::arg("np_random") = np_random);
}

py::object observation_space(py::object self) {
    return g_module("space_to_dict")(self.attr("envs").attr("observation_space"));
}

py::object action_space(py::object self) { return g_module("space_to_dict")(self.attr("envs").attr("action_space")); }

namespace {

// Closes every environment and starts a fresh group, also when a close failed.
void close_all(py::object self) {
    try {
        self.attr("envs").attr("close")();
    } catch (py::error_already_set&) {
        self.attr("envs") = new_group();
        throw;
    }
    self.attr("envs") = new_group();
}

// Remembers `keys` as cleared, newest last, keeping at most CLEARED_KEYS_KEPT.
void remember_cleared(py::handle self, const py::list& keys) {
    py::object kept = kx::getattr_or(self, KX_NAME("_cleared_keys"), py::none());
    if (!PyDict_Check(kept.ptr())) return;
    py::dict cleared = py::reinterpret_borrow<py::dict>(kept);
    for (auto key : keys) {
        if (PyDict_DelItem(cleared.ptr(), key.ptr()) < 0) PyErr_Clear();  // moved to the end: cleared again now
        cleared[key] = py::none();
    }
    while (static_cast<std::size_t>(PyDict_GET_SIZE(cleared.ptr())) > CLEARED_KEYS_KEPT) {
        Py_ssize_t at = 0;
        PyObject *oldest, *value;
        PyDict_Next(cleared.ptr(), &at, &oldest, &value);
        if (PyDict_DelItem(cleared.ptr(), oldest) < 0) throw py::error_already_set();
    }
}

py::dict closed_answer(const char* outcome, const char* note) {
    py::dict answer;
    answer[wire::KEY_OUTCOME] = outcome;
    if (note) answer[wire::KEY_NOTE] = note;
    return answer;
}

}  // namespace

namespace {

// What the environments warned of as they closed (the group keeps it), added to the close's answer.
py::dict with_warnings(py::dict answer) {
    py::object kept = g_module("_take_call_warnings")();
    if (!kept.is_none()) answer[wire::KEY_WARNINGS] = kept;
    return answer;
}

py::dict close_keys(py::object self, py::object keys) {
    if (keys.is_none()) {
        close_all(self);
        return closed_answer(CLOSED_OUTCOME, CLOSED_ALL_NOTE);
    }
    py::list key_list = PyUnicode_Check(keys.ptr()) ? py::list(py::make_tuple(keys)) : py::list(keys);
    // Sorted before closing: the answer tells apart what was closed and what was never open (or already
    // closed), so a close of keys never made is not reported as done.
    py::dict open = self.attr("envs").attr("env_by_key");
    py::list closing, not_open;
    for (auto key : key_list) (open.contains(key) ? closing : not_open).append(key);
    self.attr("envs").attr("close")(key_list);
    py::dict answer;
    if (closing.empty() && !not_open.empty()) {
        answer[wire::KEY_OUTCOME] = NOT_OPEN_OUTCOME;
        answer[wire::KEY_NOTE] = py::str(NOT_OPEN_NOTE).format(not_open);
        return answer;
    }
    answer[wire::KEY_OUTCOME] = CLOSED_OUTCOME;
    answer[wire::KEY_NOTE] =
        not_open.empty() ? py::str(CLOSED_NOTE).format(closing) : py::str(CLOSED_SOME_NOTE).format(closing, not_open);
    return answer;
}

}  // namespace

py::dict close(py::object self, py::object keys) { return with_warnings(close_keys(self, keys)); }

py::dict clear(py::object self) {
    // Read before closing (close_all starts a fresh group), remembered after: the environments are
    // closed whatever the bookkeeping does, and remembered also when one of them failed to close.
    py::list held(get_attr(get_attr(self, KX_NAME("envs")), KX_NAME("env_by_key")));
    try {
        close_all(self);
    } catch (py::error_already_set&) {
        remember_cleared(self, held);
        throw;
    }
    remember_cleared(self, held);
    return closed_answer(CLEARED_OUTCOME, nullptr);
}

Coro<> end(py::object self) {
    co_await clear_and_close(self, py::none(), RelayClose::Awaited);
    co_return py::none();
}

void maybe_log_progress(py::object self, py::object msg) {
    long count = py::int_(self.attr("request_count")).cast<long>();
    long next = py::int_(self.attr("next_log_at")).cast<long>();
    if (count < next) return;
    next *= py::int_(self.attr("log_factor")).cast<long>();
    self.attr("next_log_at") = py::int_(next);
    bool last = next >= py::int_(self.attr("log_cap")).cast<long>();
    py::object kind = msg.attr("get")(wire::KEY_TYPE, PROGRESS_DEFAULT_KIND);
    py::str shown_kind = kx::printable(kind, SHOWN_LIMIT);
    py::str runner_id = kx::printable(self.attr("runner_id"), SHOWN_LIMIT);
    py::str line = py::str(PROGRESS_LINE).format(count, shown_kind, runner_id);
    for (const char* detailed : PROGRESS_DETAILED_KINDS) {
        if (kind.equal(py::str(detailed))) {
            py::str env_ids = kx::printable(msg.attr("get")(wire::KEY_ENV_IDS), SHOWN_LIMIT);
            line = py::str(PROGRESS_LINE_WITH_IDS).format(count, shown_kind, env_ids, runner_id);
            break;
        }
    }
    if (last) line = py::str(PROGRESS_LAST_LINE).format(line);
    g_module("no_news")(line);
}

Coro<> send(py::object self, py::object msg) {
    py::object sending = self.attr("comm").attr("send")(msg);
    co_await sending;
    co_return py::none();
}

// --- the request loop ----------------------------------------------------------------------------

// Counts a request and prints its progress line while counting goes on. Runs on every request:
// the line's own method is called only when a line is due.
void count_request(py::handle self, py::handle request) {
    py::object count = get_attr(self, KX_NAME("request_count"));
    if (!(count < get_attr(self, KX_NAME("log_cap")))) return;
    count = count + py::int_(1);
    set_attr(self, KX_NAME("request_count"), count);
    if (count < get_attr(self, KX_NAME("next_log_at"))) return;
    PyObject* r = PyObject_CallMethodOneArg(self.ptr(), KX_NAME("_maybe_log_progress").ptr(), request.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

namespace {

// The traceback an error reply carries, as the console shows it under the failure's line: its last
// TRACEBACK_SHOWN_LINES lines, each made printable (an environment's message is anyone's text: no
// terminal control sequence reaches the console) and cut at SHOWN_LIMIT. Empty for a refusal of the
// runner's own, which carries none.
std::string shown_traceback(py::handle trace) {
    if (!PyUnicode_Check(trace.ptr()) || PyUnicode_GET_LENGTH(trace.ptr()) == 0) return {};
    py::list lines = py::str(trace).attr("splitlines")();
    size_t n = py::len(lines);
    std::string shown;
    for (size_t i = n > TRACEBACK_SHOWN_LINES ? n - TRACEBACK_SHOWN_LINES : 0; i < n; ++i)
        shown += "\n" + text(kx::printable(lines[i], SHOWN_LIMIT));
    return shown;
}

}  // namespace

// Reports a failed request once (best effort) and prints its line, with the traceback the error
// reply carries beneath it (the trainer's error points the user here for it).
Coro<> report_failure(py::object self, py::dict error) {
    py::object runner_id = self.attr("runner_id");
    std::string what = text(kx::printable(error[wire::KEY_ERROR_KIND], SHOWN_LIMIT)) + " failed on runner " +
                       text(kx::printable(runner_id, SHOWN_LIMIT)) + ": " + text(error[wire::KEY_ERROR_EXCEPTION]) +
                       ": " + text(kx::printable(error[wire::KEY_ERROR_MESSAGE], SHOWN_LIMIT));
    g_module("bad_news")("kestrix env runner: " + what + shown_traceback(error.attr("get")(wire::KEY_ERROR_TRACEBACK)));
    py::dict details;
    details[wire::KEY_ERROR_TRACEBACK] = error[wire::KEY_ERROR_TRACEBACK];
    py::object reporting = self.attr("comm").attr("report")(REPORT_CATEGORY, EVENT_REQUEST_FAILED, py::str(what),
                                                            py::arg("details") = details);
    kx::Outcome<py::object> reported = co_await kx::settle(reporting);
    if (reported.cancelled()) reported.rethrow();
    co_return py::none();
}

py::dict refusal_error(const Plan& plan) {
    py::dict error;
    error[wire::KEY_ERROR_KIND] = plan.kind_text;
    error[wire::KEY_ERROR_EXCEPTION] = "ValueError";
    error[wire::KEY_ERROR_MESSAGE] = plan.refusal;
    error[wire::KEY_ERROR_TRACEBACK] = "";
    return error;
}

// True when a failed request names an environment the runner no longer holds because a clear removed
// it. Asked only after a failure: a request that succeeds pays nothing for it.
bool names_cleared_env(py::handle self, const Plan& plan) {
    if (!plan.row || !plan.row->names_envs || py::len(plan.args) == 0) return false;
    py::object cleared = kx::getattr_or(self, KX_NAME("_cleared_keys"), py::none());
    py::object named = plan.args[0];
    if (!PyDict_Check(cleared.ptr()) || PyDict_GET_SIZE(cleared.ptr()) == 0 || !PyDict_Check(named.ptr())) return false;
    py::object held = get_attr(get_attr(self, KX_NAME("envs")), KX_NAME("env_by_key"));
    for (auto item : py::reinterpret_borrow<py::dict>(named)) {
        int was_cleared = PyDict_Contains(cleared.ptr(), item.first.ptr());
        int is_held = was_cleared == 1 ? PySequence_Contains(held.ptr(), item.first.ptr()) : 0;
        if (was_cleared < 0 || is_held < 0) {
            PyErr_Clear();  // a key that cannot be looked up was never made: not one a clear removed
            continue;
        }
        if (was_cleared == 1 && is_held == 0) return true;
    }
    return false;
}

// Runs the operation a plan names: the result map, or the failure it raised.
py::object call_operation(py::object self, const Plan& plan, py::object& failure) {
    try {
        if (!plan.row) throw std::logic_error("no env runner method serves this kind");
        py::object method = get_attr(self, method_name(*plan.row));
        PyObject* r = PyObject_Call(method.ptr(), plan.args.ptr(), plan.kwargs ? plan.kwargs.ptr() : nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
        // The frames of where it failed: this Python gives the exception object its traceback only
        // when Python code catches it, and the error reply's traceback is read from the object.
        py::object held = py::reinterpret_steal<py::object>(PyException_GetTraceback(failure.ptr()));
        py::object trace = e.trace();
        if (!held && trace && !trace.is_none() && PyException_SetTraceback(failure.ptr(), trace.ptr()) < 0)
            throw py::error_already_set();
    }
    return py::object();
}

Answer answer(py::object self, const Plan& plan) {
    py::object runner_id = get_attr(self, KX_NAME("runner_id"));
    Answer a;
    if (!plan.refusal.empty()) {
        a.error = refusal_error(plan);
    } else {
        py::object failure;
        py::object result = call_operation(self, plan, failure);
        if (failure && names_cleared_env(self, plan)) {
            a.reply = cleared_reply(plan, runner_id);  // not the environment's failure: nothing to report
            return a;
        } else if (failure) {
            a.error = describe_failure(plan.kind_text, failure);
        } else if (finish_reply(result, plan, runner_id)) {
            a.reply = result;
            return a;
        } else {
            py::dict e = refusal_error(plan);
            e[wire::KEY_ERROR_MESSAGE] =
                std::string("the operation returned ") + Py_TYPE(result.ptr())->tp_name + ", not a map of results";
            a.error = e;
        }
    }
    a.reply = error_reply(plan, runner_id, *a.error);
    return a;
}

// Sends one reply. A reply the codec cannot carry (an environment's info holding a set, a map key
// that is a tuple) would otherwise end the runner, or reach the trainer as a message nobody can read
// and leave it waiting for its time limit: it is answered instead with an error naming the value,
// which is kept as the last reply (a re-sent request gets the same answer), reported, and the runner
// goes on. Any other failure to send leaves as it was raised.
Coro<> send_answer(py::object self, py::object send_reply, Plan plan, py::object reply) {
    kx::Outcome<py::object> sent = co_await kx::settle(send_reply(reply));
    if (sent.ok() || sent.cancelled()) {
        sent.rethrow();
        co_return py::none();
    }
    std::string problem = unsendable(reply);
    if (problem.empty()) sent.rethrow();
    py::dict error = refusal_error(plan);
    error[wire::KEY_ERROR_EXCEPTION] = UNSENDABLE_EXCEPTION;
    error[wire::KEY_ERROR_MESSAGE] = problem;
    py::object substitute = error_reply(plan, get_attr(self, KX_NAME("runner_id")), error);
    set_attr(self, KX_NAME("_last_reply"), substitute);
    py::object resending = send_reply(substitute);
    co_await resending;
    co_await report_failure(self, error);
    co_return py::none();
}

// After the relay's frame stream ended `ends` times in a row: reopens it after the policy's pause
// for that many, or gives up (false) once they pass the policy's attempts.
Coro<bool> reopen_after_end(py::object comm, long ends) {
    py::object policy = comm.attr("policy");
    if (py::int_(ends) > policy.attr("max_attempts")) co_return false;
    py::object closing = comm.attr("close")();
    co_await closing;
    co_await kx::sleep(py::float_(policy.attr("compute_delay")(ends)).cast<double>());
    co_return true;  // the next receive opens the connection again
}

// `end`: the environments cleared and the relay closed; a failure is reported, the runner ends anyway.
Coro<> serve_end(py::object self, py::object kind_text) {
    py::object ending = self.attr("end")();
    kx::Outcome<py::object> ended = co_await kx::settle(ending);
    if (ended.cancelled()) ended.rethrow();
    py::object failure = kx::exception_of(ended);
    if (!failure.is_none()) co_await report_failure(self, describe_failure(kind_text, failure));
    co_return py::none();
}

Coro<> report_unknown_kind(py::object self, py::object kind_text, py::object request) {
    py::str message =
        py::str(UNKNOWN_KIND).format(kx::printable(kind_text, SHOWN_LIMIT), kx::printable(request, SHOWN_LIMIT));
    py::object reporting = self.attr("comm").attr("report")(REPORT_CATEGORY, EVENT_UNKNOWN_KIND, message);
    co_await reporting;
    co_return py::none();
}

// The loop: one request at a time, one reply each. Returns normally on `end`, on an unserved
// kind and when the relay keeps ending; raises when the relay is lost for good.
Coro<> serve(py::object self) {
    py::object comm = self.attr("comm");
    // Bound once: the loop runs them on every request.
    py::object receive = comm.attr("receive");
    py::object send_reply = comm.attr("send");
    long stream_ends = 0;
    for (;;) {
        // Requests that need nothing but an environment call and a reply are served where the relay
        // reads them while this loop waits (lean.cpp); the others, and those, come here.
        arm_lean(self);
        // No time limit (the default of `timeout`): an idle runner waits for as long as its trainer needs.
        py::object receiving = receive();
        py::object request = co_await receiving;
        // A request the lean path counted and then failed on ends the loop here, as it would have
        // had the loop served it; the request itself is not served again.
        raise_lean_failure(self);
        if (request.is_none()) {
            if (!co_await reopen_after_end(comm, ++stream_ends)) co_return py::none();
            continue;
        }
        stream_ends = 0;
        if (is_relay_notice(request)) continue;
        count_request(self, request);
        Plan plan = plan_request(request);
        if (!plan.rid.is_none() && plan.rid.equal(get_attr(self, KX_NAME("_last_rid")))) {
            // Sent again after a lost exchange: answered from the copy, the environments untouched.
            co_await send_answer(self, send_reply, plan, get_attr(self, KX_NAME("_last_reply")));
            continue;
        }
        if (plan.row && plan.row->ends_runner) co_return co_await serve_end(self, plan.kind_text);

        Answer a = answer(self, plan);  // the environment calls: on this thread, between awaits
        set_attr(self, KX_NAME("_last_rid"), plan.rid);
        set_attr(self, KX_NAME("_last_reply"), a.reply);
        co_await send_answer(self, send_reply, plan, a.reply);
        if (a.error) co_await report_failure(self, *a.error);
        if (!plan.row) {
            // A kind this runner does not serve: answered with an error, reported, and the runner ends.
            co_return co_await report_unknown_kind(self, plan.kind_text, request);
        }
    }
}

Coro<> communicate(py::object self) {
    kx::Outcome<py::object> served = co_await kx::settle(serve(self));
    py::object shutting = self.attr("shutdown")();
    kx::Outcome<py::object> shut = co_await kx::settle(shutting);
    if (!served.ok()) {
        // The loop's failure is the one that leaves; a shutdown failure on top of it is noted on it.
        py::object loop_error = kx::exception_of(served);
        py::object shutdown_error = kx::exception_of(shut);
        if (!shutdown_error.is_none() && !loop_error.is_none() && !shut.cancelled()) {
            loop_error.attr("add_note")(py::str("shutting the env runner down also failed: {}: {}")
                                            .format(py::str(py::type::handle_of(shutdown_error).attr("__name__")),
                                                    kx::printable(shutdown_error, SHOWN_LIMIT)));
        }
        served.rethrow();
    }
    shut.rethrow();
    co_return py::none();
}

Coro<> create_runner(py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
                     py::object index, py::object retry) {
    py::object policy = kx::truthy(retry) ? retry : g_module("DEFAULT_RETRY");
    py::object runner =
        g_module("EnvRunner")(url, api_key, simulator_id, session_ref, index, py::arg("retry") = policy);
    py::object opening = runner.attr("comm").attr("open")();
    co_await opening;
    co_return runner;
}

// Keeps gymnasium's own notices off the simulator's console: its warn() reads min_level on every
// call (modules that imported warn early included), then warn itself becomes env_host's stand-in,
// which says nothing, and keeps what an environment's call warns of for the trainer's reply.
void quiet_gymnasium() {
    py::object logger = py::module_::import("gymnasium.logger");
    logger.attr("min_level") = logger.attr("ERROR");
    logger.attr("warn") = py::module_::import("kestrix._internal.environment.env_host").attr("_gym_warn");
}

py::object default_retry() {
    return g_module("ConnectionPolicy")(py::arg("max_attempts") = RETRY_ATTEMPTS,
                                        py::arg("base_delay") = RETRY_BASE_DELAY,
                                        py::arg("max_delay") = RETRY_MAX_DELAY);
}

void define_runner(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Serves one trainer-side worker: its own relay connection to the server and the environments it "
        "makes, steps, resets and closes for that worker, one request at a time.");
    py::object cls = kx::make_class("EnvRunner", m.attr("__name__"), py::tuple(), ns);
    py::object none = py::none();
    kx::def_method(cls, "__init__", &init, py::arg("url"), py::arg("api_key"), py::arg("simulator_id"),
                   py::arg("session_ref"), py::arg("index"), py::kw_only(), py::arg("retry") = none);
    kx::def_coro_method(cls, "_open_fn", &open_fn, "Dial the server and promote the relay to this runner's slot.");
    kx::def_coro_method(cls, "shutdown", &shutdown, py::arg("timeout") = SHUTDOWN_TIMEOUT,
                        "Close every environment and the relay connection (within `timeout` seconds); once.");
    kx::def_coro_method(cls, "__aenter__", &aenter);
    kx::def_coro_method(cls, "__aexit__", &aexit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
    kx::def_method(cls, "_maybe_log_progress", &maybe_log_progress, py::arg("msg"));
    kx::def_coro_method(cls, "communicate", &communicate,
                        "Serve requests until `end`, an unserved kind or the loss of the relay; then shut down.");
    // The methods serving the kinds of RUNNER_KINDS, each named like its kind.
    kx::def_method(cls, "make", &make, py::arg("env_ids"));
    kx::def_method(cls, "make_vec", &make_vec, py::arg("env_ids"), py::arg("num_envs"));
    kx::def_method(cls, "step", &step, py::arg("actions"), py::arg("np_random") = none);
    kx::def_method(cls, "reset", &reset, py::arg("seeds"), py::arg("options") = none, py::arg("np_random") = none);
    kx::def_method(cls, "observation_space", &observation_space);
    kx::def_method(cls, "action_space", &action_space);
    kx::def_method(cls, "close", &close, py::arg("keys") = none);
    kx::def_method(cls, "clear", &clear);
    kx::def_coro_method(cls, "end", &end);
    kx::def_coro_method(cls, "_send", &send, py::arg("msg"));
    kx::wear_handler(cls, "__init__", err::EnvRunnerStartupError, nullptr);
    kx::wear_handler(cls, "shutdown", err::ShutdownCrashedError, nullptr);
    kx::wear_handler(cls, "communicate", err::EnvRunnerCrashedError, nullptr);
    for (const KindRow& row : RUNNER_KINDS)
        kx::wear_handler(cls, kx::wire::text_of(row.kind), row.error_class, nullptr);
    m.attr("EnvRunner") = cls;
}

}  // namespace kx::runner
