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
// - Closing never stops half-way: the environments are all closed, the maps emptied and the relay
//   closed, whatever fails; the first failure is the one that leaves.
// Environment calls run on the loop thread with the GIL held, between awaits, never across one.
#include "_internal/environment/runner_link/runner.hpp"

#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "_internal/environment/env_calls.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/time_limit.hpp"

namespace kx::runner {

kx::ModuleGlobals g_module;

namespace {

using kx::Coro;


// Attribute names read or set on every request, as interned texts: a lookup hashes nothing new.
struct Names {
    py::handle envs, step, runner_id, request_count, log_cap, next_log_at, maybe_log_progress, last_rid, last_reply;
    py::handle methods[std::size(KIND_NAMES)];  // the method serving each kind, in KIND_NAMES order
};

const Names& names() {
    static const Names n = [] {
        Names m{kx::env::interned("envs"),
                kx::env::interned("step"),
                kx::env::interned("runner_id"),
                kx::env::interned("request_count"),
                kx::env::interned("log_cap"),
                kx::env::interned("next_log_at"),
                kx::env::interned("_maybe_log_progress"),
                kx::env::interned("_last_rid"),
                kx::env::interned("_last_reply"),
                {}};
        for (size_t i = 0; i < std::size(KIND_NAMES); ++i) m.methods[i] = kx::env::interned(KIND_NAMES[i]);
        return m;
    }();
    return n;
}

py::object get_attr(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object new_group() { return g_module("GymGroupEnvs")(); }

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
    py::object loop = kx::global("asyncio", "_get_running_loop")();
    self.attr("comm") =
        g_module("Communicator")(py::arg("label") = KIND_OPEN_RUNNER, py::arg("connect") = self.attr("_open_fn"),
                                 py::arg("policy") = policy, py::arg("loop") = loop);
    self.attr("shutdown_started") = py::bool_(false);
    // The last reply and the request id it answered: a request sent again is answered from here.
    self.attr("_last_rid") = py::none();
    self.attr("_last_reply") = py::none();
}

Coro<> open_fn(py::object self) {
    py::object relay = g_module("VorelRelay")(self.attr("api_key"));
    py::object dialling = relay.attr("dial")(self.attr("url"), py::arg("role") = RUNNER_RELAY_ROLE,
                                             py::arg("client_tag") = kx::global("kestrix", "__version__"));
    co_await dialling;
    py::dict payload;
    payload[SIMULATOR_ID_KEY] = self.attr("simulator_id");
    payload[SESSION_REF_KEY] = self.attr("session_ref");
    payload[INDEX_KEY] = self.attr("index");
    py::object promoting = relay.attr("promote")(KIND_OPEN_RUNNER, py::arg("payload") = payload,
                                                 py::arg("wanted") = py::make_tuple(LINK_ID_KEY, RUNNER_ID_KEY));
    kx::Outcome<py::object> promoted = co_await kx::settle(promoting);
    if (!promoted.ok()) {
        // A dialled relay whose promotion failed is closed, not left open on the server.
        py::object closing = relay.attr("close")();
        co_await kx::settle(closing);
        promoted.rethrow();
    }
    py::object keys = relay.attr("role_keys");
    self.attr("link_id") = py::str(keys[LINK_ID_KEY]);
    self.attr("runner_id") = py::str(keys[RUNNER_ID_KEY]);
    co_return relay;
}

Coro<> shutdown(py::object self, py::object timeout) {
    if (kx::truthy(kx::getattr_or(self, "shutdown_started", py::bool_(false)))) co_return py::none();
    self.attr("shutdown_started") = py::bool_(true);
    std::optional<py::error_already_set> clear_failure;
    try {
        self.attr("clear")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        clear_failure.emplace(std::move(e));
    }
    // The relay is closed whatever the environments did.
    py::object comm = kx::getattr_or(self, "comm", py::none());
    if (!comm.is_none()) {
        std::optional<double> limit = kx::seconds_or_none(timeout, "timeout");
        kx::Outcome<py::object> closed = co_await kx::settle(kx::within(comm.attr("close")(), limit));
        if (closed.cancelled()) closed.rethrow();  // a failed or late close is abandoned; a cancellation is not
    }
    if (clear_failure) throw *clear_failure;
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
py::object step(py::object self, py::object actions) {
    py::object envs = get_attr(self, names().envs);
    PyObject* r = PyObject_CallMethodOneArg(envs.ptr(), names().step.ptr(), actions.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object reset(py::object self, py::object seeds, py::object options) {
    return self.attr("envs").attr("reset")(py::arg("seeds") = seeds, py::arg("options") = options);
}

py::object observation_space(py::object self) {
    return g_module("space_to_dict")(self.attr("envs").attr("observation_space"));
}

py::object action_space(py::object self) { return g_module("space_to_dict")(self.attr("envs").attr("action_space")); }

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

py::dict closed_answer(const char* outcome, const char* note) {
    py::dict answer;
    answer[OUTCOME_KEY] = outcome;
    if (note) answer[NOTE_KEY] = note;
    return answer;
}

py::dict close(py::object self, py::object keys) {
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
        answer[OUTCOME_KEY] = NOT_OPEN_OUTCOME;
        answer[NOTE_KEY] = py::str(NOT_OPEN_NOTE_PREFIX) + py::str(not_open);
        return answer;
    }
    answer[OUTCOME_KEY] = CLOSED_OUTCOME;
    py::str note = py::str(CLOSE_NOTE_PREFIX) + py::str(closing) + py::str(CLOSE_NOTE_SUFFIX);
    if (!not_open.empty()) note = py::str(note + py::str(ALSO_NOT_OPEN_NOTE) + py::str(not_open));
    answer[NOTE_KEY] = note;
    return answer;
}

py::dict clear(py::object self) {
    close_all(self);
    return closed_answer(CLEARED_OUTCOME, nullptr);
}

Coro<> end(py::object self) {
    std::optional<py::error_already_set> clear_failure;
    try {
        self.attr("clear")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        clear_failure.emplace(std::move(e));
    }
    py::object closing = self.attr("comm").attr("close")();
    co_await closing;
    if (clear_failure) throw *clear_failure;
    co_return py::none();
}

void maybe_log_progress(py::object self, py::object msg) {
    long count = py::int_(self.attr("request_count")).cast<long>();
    long next = py::int_(self.attr("next_log_at")).cast<long>();
    if (count < next) return;
    next *= py::int_(self.attr("log_factor")).cast<long>();
    self.attr("next_log_at") = py::int_(next);
    bool last = next >= py::int_(self.attr("log_cap")).cast<long>();
    py::object kind = msg.attr("get")(TYPE_KEY, PROGRESS_DEFAULT_KIND);
    std::string line =
        std::string(PROGRESS_PREFIX) + std::to_string(count) + PROGRESS_KIND + text(kx::printable(kind, SHOWN_LIMIT));
    for (const char* detailed : PROGRESS_DETAILED_KINDS) {
        if (kind.equal(py::str(detailed))) {
            line += std::string(PROGRESS_ENTRY) + text(kx::printable(msg.attr("get")(ENV_IDS_KEY), SHOWN_LIMIT));
            break;
        }
    }
    line += std::string(PROGRESS_RUNNER) + text(kx::printable(self.attr("runner_id"), SHOWN_LIMIT)) +
            (last ? PROGRESS_CLOSING : "");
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
    const Names& n = names();
    py::object count = get_attr(self, n.request_count);
    if (!(count < get_attr(self, n.log_cap))) return;
    count = count + py::int_(1);
    set_attr(self, n.request_count, count);
    if (count < get_attr(self, n.next_log_at)) return;
    PyObject* r = PyObject_CallMethodOneArg(self.ptr(), n.maybe_log_progress.ptr(), request.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Reports a failed request once (best effort) and prints one line.
Coro<> report_failure(py::object self, py::dict error) {
    py::object runner_id = self.attr("runner_id");
    std::string what = text(kx::printable(error[ERROR_KIND_KEY], SHOWN_LIMIT)) + " failed on runner " +
                       text(kx::printable(runner_id, SHOWN_LIMIT)) + ": " + text(error[ERROR_EXCEPTION_KEY]) + ": " +
                       text(kx::printable(error[ERROR_MESSAGE_KEY], SHOWN_LIMIT));
    g_module("bad_news")("kestrix env runner: " + what);
    py::dict details;
    details[ERROR_TRACEBACK_KEY] = error[ERROR_TRACEBACK_KEY];
    py::object reporting = self.attr("comm").attr("report")(REPORT_CATEGORY, EVENT_REQUEST_FAILED, py::str(what),
                                                            py::arg("details") = details);
    kx::Outcome<py::object> reported = co_await kx::settle(reporting);
    if (reported.cancelled()) reported.rethrow();
    co_return py::none();
}

py::dict refusal_error(const Plan& plan) {
    py::dict error;
    error[ERROR_KIND_KEY] = plan.kind_text;
    error[ERROR_EXCEPTION_KEY] = "ValueError";
    error[ERROR_MESSAGE_KEY] = plan.refusal;
    error[ERROR_TRACEBACK_KEY] = "";
    return error;
}

// Runs the operation a plan names: the result map, or the failure it raised.
py::object call_operation(py::object self, const Plan& plan, py::object& failure) {
    try {
        const size_t kind = static_cast<size_t>(plan.kind);
        if (kind >= std::size(KIND_NAMES)) throw std::logic_error("no env runner method serves this kind");
        py::object method = get_attr(self, names().methods[kind]);
        PyObject* r = PyObject_Call(method.ptr(), plan.args.ptr(), plan.kwargs ? plan.kwargs.ptr() : nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    return py::object();
}

// The reply to one planned request: the operation's result map with the reply entries added, or
// an error reply when the request cannot be served as sent or its operation failed.
struct Answer {
    py::object reply;
    std::optional<py::dict> error;
};

Answer answer(py::object self, const Plan& plan) {
    py::object runner_id = get_attr(self, names().runner_id);
    Answer a;
    if (!plan.refusal.empty()) {
        a.error = refusal_error(plan);
    } else {
        py::object failure;
        py::object result = call_operation(self, plan, failure);
        if (failure) {
            a.error = describe_failure(plan.kind_text, failure);
        } else if (finish_reply(result, plan, runner_id)) {
            a.reply = result;
            return a;
        } else {
            py::dict e = refusal_error(plan);
            e[ERROR_MESSAGE_KEY] =
                std::string("the operation returned ") + Py_TYPE(result.ptr())->tp_name + ", not a map of results";
            a.error = e;
        }
    }
    a.reply = error_reply(plan, runner_id, *a.error);
    return a;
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
    std::string message = std::string(UNKNOWN_KIND_PREFIX) + text(kx::printable(kind_text, SHOWN_LIMIT)) +
                          UNKNOWN_KIND_MIDDLE + text(kx::printable(request, SHOWN_LIMIT));
    py::object reporting = self.attr("comm").attr("report")(REPORT_CATEGORY, EVENT_UNKNOWN_KIND, py::str(message));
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
    const Names& n = names();
    long stream_ends = 0;
    for (;;) {
        // No time limit (the default of `timeout`): an idle runner waits for as long as its trainer needs.
        py::object receiving = receive();
        py::object request = co_await receiving;
        if (request.is_none()) {
            if (!co_await reopen_after_end(comm, ++stream_ends)) co_return py::none();
            continue;
        }
        stream_ends = 0;
        if (is_relay_notice(request)) continue;
        count_request(self, request);
        Plan plan = plan_request(request);
        if (!plan.rid.is_none() && plan.rid.equal(get_attr(self, n.last_rid))) {
            // Sent again after a lost exchange: answered from the copy, the environments untouched.
            py::object resending = send_reply(get_attr(self, n.last_reply));
            co_await resending;
            continue;
        }
        if (plan.kind == Kind::End) co_return co_await serve_end(self, plan.kind_text);

        Answer a = answer(self, plan);  // the environment calls: on this thread, between awaits
        set_attr(self, n.last_rid, plan.rid);
        set_attr(self, n.last_reply, a.reply);
        py::object sending = send_reply(a.reply);
        co_await sending;
        if (a.error) co_await report_failure(self, *a.error);
        if (plan.kind == Kind::Unknown) {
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

}  // namespace

Coro<> create_runner(py::object url, py::object api_key, py::object simulator_id, py::object session_ref,
                     py::object index, py::object retry) {
    py::object policy = kx::truthy(retry) ? retry : g_module("DEFAULT_RETRY");
    py::object runner =
        g_module("EnvRunner")(url, api_key, simulator_id, session_ref, index, py::arg("retry") = policy);
    py::object opening = runner.attr("comm").attr("open")();
    co_await opening;
    co_return runner;
}

void _quiet(py::args, py::kwargs) {}

void define_env_runner(py::module_& m) {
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
    kx::def_method(cls, "make", &make, py::arg("env_ids"));
    kx::def_method(cls, "make_vec", &make_vec, py::arg("env_ids"), py::arg("num_envs"));
    kx::def_method(cls, "step", &step, py::arg("actions"));
    kx::def_method(cls, "reset", &reset, py::arg("seeds"), py::arg("options") = none);
    kx::def_method(cls, "observation_space", &observation_space);
    kx::def_method(cls, "action_space", &action_space);
    kx::def_method(cls, "close", &close, py::arg("keys") = none);
    kx::def_method(cls, "clear", &clear);
    kx::def_coro_method(cls, "end", &end);
    kx::def_coro_method(cls, "_send", &send, py::arg("msg"));

    struct Wear {
        const char* method;
        const char* error_class;
    };
    for (Wear w : {Wear{"__init__", "EnvRunnerStartupError"}, Wear{"shutdown", "ShutdownCrashedError"},
                   Wear{"communicate", "EnvRunnerCrashedError"}, Wear{"make", "EnvMakeError"},
                   Wear{"make_vec", "EnvMakeError"}, Wear{"step", "EnvStepError"}, Wear{"reset", "EnvResetError"},
                   Wear{"observation_space", "EnvObservationSpaceError"}, Wear{"action_space", "EnvActionSpaceError"},
                   Wear{"close", "EnvCloseError"}, Wear{"clear", "EnvCloseError"}, Wear{"end", "EnvCloseError"}})
        kx::wear_handler(cls, w.method, w.error_class, nullptr);
    m.attr("EnvRunner") = cls;
}

}  // namespace kx::runner
