// ray_worker.cpp: MultiAgentEnvWrapper's construction, reset, step and close, and the reading of every reply.
#include "ray_worker.hpp"

#include <string>
#include <string_view>

#include "_internal/error_names.hpp"
#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/entry_check.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "_internal/learner/releases.hpp"
#include "_internal/learner/remote_error.hpp"
#include "_internal/learner/timed_out.hpp"
#include "_internal/learner/worker_relay/worker.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/text.hpp"

namespace kx::ray_worker {

ModuleGlobals g_module;

using proc::NoResult;

namespace {

// "the env runner raised <Type>: <message>" from the runner's error map (or whatever it sent).
std::string remote_error_text(py::handle error) {
    if (!PyDict_Check(error.ptr())) return REMOTE_RAISED_TEXT + kx::printable_text(error, REMOTE_TEXT_LIMIT);
    py::object get = error.attr("get");
    return REMOTE_RAISED_TEXT + kx::printable_text(get(wire::KEY_ERROR_EXCEPTION, "Exception"), 200) + ": " +
           kx::printable_text(get(wire::KEY_ERROR_MESSAGE, ""), REMOTE_TEXT_LIMIT);
}

// Why the reply gave no result, as the error's text says it after "Cause: ".
std::string no_result_text(const proc::EntryRead& got, const std::string& runner) {
    switch (got.why) {
        case NoResult::RemoteError:
            return remote_error_text(got.detail);
        case NoResult::Notice:
            return py::str(SERVER_SAID_TEXT)
                       .format(runner, kx::printable_text(got.detail, REMOTE_TEXT_LIMIT))
                       .cast<std::string>() +
                   LOST_HINT;
        case NoResult::NoEntry:
            return py::str(NO_ENTRY_TEXT).format(runner).cast<std::string>() + LOST_HINT;
        case NoResult::NotAMapping:
            return NOT_A_MAPPING_TEXT + got.detail.cast<std::string>();
        case NoResult::MissingValue:
            return py::str(MISSING_VALUE_TEXT).format(got.detail.cast<std::string>(), runner).cast<std::string>();
        case NoResult::None:
            break;
    }
    return std::string();
}

// Leaves the failure's text where the trainer's train() finds it (RLlib ends an env runner that
// raised, and shows the trainer only that it died); nothing outside a Ray actor.
void note_failure(const std::string& message) {
    try {
        g_module("rllib_hooks").attr("note_env_failure")(message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

std::string failure_text(py::handle failure) {
    // A reported error's full_message is cleared; its summary still says what happened, where str() of
    // every converted error is the same sentence.
    for (const char* said : {"full_message", "summary"}) {
        py::object text = getattr_or(failure, said, py::none());
        if (truthy(text)) return kx::printable_text(text, REMOTE_TEXT_LIMIT);
    }
    return kx::printable_text(py::reinterpret_borrow<py::object>(failure), REMOTE_TEXT_LIMIT);
}

// Nothing made up ever stands in for a result: a runner that raised, a server notice, a reply
// without this runner's entry or an entry without a value is that call's error, with the cause in
// its text. Answering with empty maps instead sent RLlib off to fail far away (KeyError: '__all__').
// A lost env runner (the server answered for it, or nothing came back for it) raises LOST_ERROR,
// whose hint points at the simulator; the environment's own failure raises the call's error.
py::object checked_entry(py::handle self, py::handle reply, const char* error_name, const char* what,
                         std::initializer_list<const char*> needed) {
    py::object runner_key = self.attr("runner_key");
    proc::EntryRead got = proc::read_entry(reply, runner_key, needed);
    if (got.why == NoResult::None) return got.entry;
    std::string message = std::string(what) + " Cause: " + no_result_text(got, kx::printable_text(runner_key, 200));
    bool lost = got.why == NoResult::Notice || got.why == NoResult::NoEntry;
    // A failed make fails the env runner's construction, whose error RLlib hands the trainer
    // itself; only failures of a running env runner need leaving behind.
    if (std::string_view(error_name) != kx::err::EnvMakeError) note_failure(message);
    py::object exc = g_module(lost ? LOST_ERROR : error_name)(message);
    // The environment's own failure in a step or reset is headed as every other path heads it.
    const char* kind = std::string_view(error_name) == kx::err::EnvStepError    ? wire::KIND_STEP
                       : std::string_view(error_name) == kx::err::EnvResetError ? wire::KIND_RESET
                                                                                : nullptr;
    if (got.why == NoResult::RemoteError) learner::mark_remote_type(exc, got.detail);
    // A make's error names the releases of the environment's code there that differ from this trainer's.
    if (got.why == NoResult::RemoteError && !kind)
        learner::releases::name_in_failure(exc, got.detail,
                                           kx::getattr_or(self.attr("process_worker"), "env_id", py::none()));
    if (got.why == NoResult::RemoteError && kind) learner::explain_remote_failure(exc, got.detail, kind);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

namespace {

// The values of a reset or step entry must fit the spaces the make returned before RLlib sees
// them: one that does not is refused with what is wrong, as on every other path (the same check,
// the same error and texts).
py::object fitting(py::handle self, py::object entry, const char* what, const char* kind) {
    std::string wrong = result_problem(self, entry, std::string_view(kind) == wire::KIND_STEP);
    if (wrong.empty()) return entry;
    std::string message = std::string(what) + " Cause: env runner " + kx::printable_text(self.attr("runner_key"), 200) +
                          ": " + entry_check::REFUSED_CAUSE + wrong;
    note_failure(message);
    entry_check::raise_refused(g_module(entry_check::REFUSED_ERROR), message, wrong);
}

// "agent '<id>': <problem>", or "" for no problem.
std::string for_agent(py::handle agent, const std::string& wrong) {
    if (wrong.empty()) return wrong;
    return "agent " + kx::printable_text(py::repr(agent), 100) + ": " + wrong;
}

// `name`'s value of the entry must map agent ids to values; "" when it does.
std::string agent_map_problem(py::handle value, const char* name) {
    if (PyDict_Check(value.ptr())) return {};
    return std::string(name) + " is " + Py_TYPE(value.ptr())->tp_name + ", not a mapping of agent ids";
}

// A multi-agent entry, agent by agent: each observation by its agent's check (an agent the group
// has no space for passes unread, as the single check passes spaces it cannot read), each reward
// and flag (RLlib's "__all__" included) by the check of one environment's values.
std::string agents_problem(py::handle self, py::handle entry, bool stepping) {
    py::object checks = getattr_or(self, AGENT_CHECKS_ATTR, py::none());
    if (!PyDict_Check(checks.ptr())) return {};
    py::object obs = entry[py::str(wire::KEY_OBS)];
    std::string wrong = agent_map_problem(obs, wire::KEY_OBS);
    if (!wrong.empty()) return wrong;
    for (auto item : py::reinterpret_borrow<py::dict>(obs)) {
        PyObject* kept = PyDict_GetItemWithError(checks.ptr(), item.first.ptr());  // borrowed
        if (!kept && PyErr_Occurred()) throw py::error_already_set();
        const auto* check = kept ? entry_check::EntryCheck::from_capsule(kept) : nullptr;
        if (check) wrong = for_agent(item.first, check->obs_problem(item.second));
        if (!wrong.empty()) return wrong;
    }
    if (!stepping) return {};
    const auto* values = entry_check::EntryCheck::from_capsule(getattr_or(self, VALUE_CHECK_ATTR, py::none()));
    if (!values) return {};
    // One environment's step values, each in turn in a probe whose other values are fine.
    const char* keys[] = {wire::KEY_REWARD, wire::KEY_TERMINATED, wire::KEY_TRUNCATED};
    for (const char* key : keys) {
        py::object per_agent = entry[py::str(key)];
        wrong = agent_map_problem(per_agent, key);
        if (!wrong.empty()) return wrong;
        for (auto item : py::reinterpret_borrow<py::dict>(per_agent)) {
            py::dict probe;
            probe[py::str(wire::KEY_OBS)] = py::none();
            probe[py::str(wire::KEY_REWARD)] = py::float_(0.0);
            probe[py::str(wire::KEY_TERMINATED)] = py::bool_(false);
            probe[py::str(wire::KEY_TRUNCATED)] = py::bool_(false);
            probe[py::str(key)] = item.second;
            wrong = for_agent(item.first, values->step_problem(probe));
            if (!wrong.empty()) return wrong;
        }
    }
    return {};
}

}  // namespace

std::string result_problem(py::handle self, py::handle entry, bool stepping) {
    const auto* check = entry_check::EntryCheck::from_capsule(getattr_or(self, CHECK_ATTR, py::none()));
    if (check) return stepping ? check->step_problem(entry) : check->reset_problem(entry);
    return agents_problem(self, entry, stepping);
}

void keep_agent_checks(py::handle self, py::handle observation_space) {
    py::dict checks;
    py::object spaces = getattr_or(observation_space, "spaces", py::none());
    if (PyDict_Check(spaces.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(spaces))
            checks[item.first] = entry_check::EntryCheck(item.second, -1).as_capsule();
    self.attr(AGENT_CHECKS_ATTR) = checks;
    // No space: only the reward and the flags are read.
    self.attr(VALUE_CHECK_ATTR) = entry_check::EntryCheck(py::none(), -1).as_capsule();
}

void init(py::object self, py::object config) {
    g_module("MultiAgentEnv").attr("__init__")(self);
    if (config.is_none()) config = py::dict();
    proc::open_on_runner(g_module, self, config, wire::RAY_FRAMEWORK, [&](const proc::Opened& opened) {
        py::object framework = config.attr("get")(wire::KEY_FRAMEWORK);
        bool creator = PyUnicode_Check(framework.ptr()) && py::str(framework).equal(py::str(wire::CREATOR_FRAMEWORK));
        // A kestrix error: the failure wrapper keeps its text, which says what to change.
        if (creator && opened.count != 1)
            raise(g_module(kx::err::EnvMakeError), ONE_CREATOR_ENV_TEXT + std::to_string(opened.count));
        self.attr("runner_key") = opened.runner_key;
        py::tuple spaces =
            make_group(self, opened.pw, py::str(creator ? wire::MULTI_AGENT_CREATOR_FRAMEWORK : wire::RAY_FRAMEWORK),
                       opened.num_envs, MAKE_FAILED);
        py::list agents;
        if (creator) {
            // The creator's env has agents of its own: the keys of its per-agent spaces.
            py::object obs_spaces = spaces[0].attr("spaces");
            for (auto agent : obs_spaces) agents.append(agent);
        } else {
            for (long i = 0; i < opened.count; ++i) agents.append(py::str(py::int_(i)));
        }
        self.attr("agents") = agents;
        self.attr("possible_agents") = py::list(agents);
        self.attr("observation_space") = spaces[0];
        self.attr("action_space") = spaces[1];
        keep_agent_checks(self, spaces[0]);
    });
}

py::tuple make_group(py::handle self, py::handle pw, py::object framework, py::handle n, const char* failed) {
    // The make request as the process worker core builds it (make_vec for a group, make for one
    // environment), sent here so that the runner's error reaches the caller: the core reads a
    // failed make as "no spaces".
    py::dict payload = proc::make_request(self.attr("runner_key"), truthy(pw.attr("is_vec")), framework,
                                          pw.attr("env_id"), pw.attr("entry_point"), n, pw.attr("make_options"));
    py::object failure, entry;
    py::tuple spaces;
    try {
        py::object reply = pw.attr("send_and_receive_sync")(payload);
        entry = checked_entry(self, reply, kx::err::EnvMakeError, failed,
                              {wire::KEY_OBSERVATION_SPACE, wire::KEY_ACTION_SPACE});
        py::object from_dict = g_module("space_from_dict");
        spaces =
            py::make_tuple(from_dict(entry[wire::KEY_OBSERVATION_SPACE]), from_dict(entry[wire::KEY_ACTION_SPACE]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (!failure) {
        // What the new environments warned of as they were made, as their make warns it; outside the failure's
        // wrapping, so that a warning the user's filters raise is raised as it stands.
        learner::call_warnings::issue(entry);
        learner::releases::tell(pw.attr("env_id"), entry);
        return spaces;
    }
    // A kestrix error, not a plain Exception: the failure wrapper keeps a kestrix error's own text
    // (the cause) in what it raises, and RLlib shows only that text of an env runner that failed.
    py::object make_error = g_module(kx::err::EnvMakeError);
    if (is_instance(failure, make_error)) raise_with_context(failure, py::none());
    raise_with_context(make_error(std::string(failed) + " Cause: " + failure_text(failure)), failure);
}

// The error of a round trip that failed, its text left for the trainer first: a time-out fails its own call
// (WorkerRelayTimeoutError, whose text names the env runner and the limit, and whose hint names
// Timeouts.request_timeout), as on every other path; any other failure (a lost connection, the server out of reach)
// is the env runner's loss.
py::object round_trip_error(py::handle failure, const char* what) {
    bool timed = learner::timed_out(failure);
    std::string message = std::string(what) + " Cause: " + failure_text(failure) + (timed ? "" : LOST_HINT);
    note_failure(message);
    if (timed) return kx::global(kx::err::ERROR_MODEL_MODULE, kx::err::WorkerRelayTimeoutError)(message);
    return g_module(LOST_ERROR)(message);
}

py::object round_trip(py::handle self, py::object payload, const char* what) {
    try {
        return self.attr("process_worker").attr("send_and_receive_sync")(payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A forked child's worker refuses every exchange: the parent's env runner serves on, nothing was lost, and
        // the refusal says so itself.
        py::object relay = getattr_or(self.attr("process_worker"), "relay", py::none());
        if (truthy(getattr_or(relay, kx::worker::FORKED_AWAY_ATTR, py::bool_(false)))) throw;
        py::object failure = e.value();
        raise_with_context(round_trip_error(failure, what), failure);
    }
}

py::tuple reset_on_runner(py::handle self, py::object seed, py::object options, const char* what) {
    py::dict payload = proc::reset_request(self.attr("runner_key"), seed, options);
    py::object reply = round_trip(self, payload, what);
    py::object entry = fitting(self, checked_entry(self, reply, kx::err::EnvResetError, what, {wire::KEY_OBS}), what,
                               wire::KIND_RESET);
    learner::call_warnings::issue(entry);
    return py::make_tuple(entry[wire::KEY_OBS], entry.attr("get")(wire::KEY_INFO, py::dict()));
}

py::tuple step_result(py::handle self, py::handle reply, const char* what) {
    py::object entry =
        fitting(self,
                checked_entry(self, reply, kx::err::EnvStepError, what,
                              {wire::KEY_OBS, wire::KEY_REWARD, wire::KEY_TERMINATED, wire::KEY_TRUNCATED}),
                what, wire::KIND_STEP);
    learner::call_warnings::issue(entry);
    return py::make_tuple(entry[wire::KEY_OBS], entry[wire::KEY_REWARD], entry[wire::KEY_TERMINATED],
                          entry[wire::KEY_TRUNCATED], entry.attr("get")(wire::KEY_INFO, py::dict()));
}

py::tuple reset(py::object self, py::object seed, py::object options) {
    return reset_on_runner(self, seed, options, RESET_FAILED);
}

py::tuple step(py::object self, py::object action_dict) {
    py::object pw = self.attr("process_worker");
    py::object reply, failure;
    try {
        reply = pw.attr("send_and_receive_sync")(proc::step_request(self.attr("runner_key"), action_dict));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (!failure) return step_result(self, reply, STEP_FAILED);
    // The round trip itself failed (time limit, lost connection): the env runner is lost, not the
    // actions wrong. Printed and reported, then raised with its cause, so that RLlib's own fault
    // handling takes over.
    py::object error = round_trip_error(failure, STEP_FAILED);
    g_module("print_exception")(error);
    py::object relay = pw.attr("relay");
    relay.attr("run_sync")(
        relay.attr("comm").attr("report")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = py::str(failure)));
    raise_with_context(error, failure);
}

void close(py::object self) {
    self.attr("process_worker").attr("close")();
    g_module("MultiAgentEnv").attr("close")(self);
}

void define_multi_agent_env(py::module_& m) {
    py::object cls =
        kx::make_class("MultiAgentEnvWrapper", m.attr("__name__"), py::make_tuple(m.attr("MultiAgentEnv")));
    cls.attr("__doc__") = "RLlib's multi-agent environment over one env runner's group of environments.";
    kx::proc::bind_worker_env(
        cls,
        {err::RayWorkerStartupError, INIT_FAILED, CLOSE_FAILED, RESET_FAILED, STEP_FAILED,
         "A wrapper for one environment of env_id.", "A wrapper for a group of num_envs environments of env_id.",
         "Reset every agent on the env runner; (observations, infos).",
         "Step every agent on the env runner; the five per-agent mappings.", "action_dict"},
        &init, &kx::ray_worker::close, &reset, &step);
    m.attr("MultiAgentEnvWrapper") = cls;
}

}  // namespace kx::ray_worker
