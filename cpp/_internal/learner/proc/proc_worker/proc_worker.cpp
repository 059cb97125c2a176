// proc_worker.cpp: ProcessWorker's settings, its make requests and the stamped exchange.
#include "proc_worker.hpp"

#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/releases.hpp"
#include "_internal/learner/remote_error.hpp"
#include "_internal/learner/timed_out.hpp"
#include "_internal/learner/unsendable_call.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "worker_env.hpp"

namespace kx::proc {

ModuleGlobals g_module;

namespace keys = kx::learner::keys;

namespace {

py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

bool contains(py::handle mapping, const char* key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The runner's entry of a make reply. A reply without one (a server notice, a runner's error) fails
// here with what the reply says, not later as spaces read from an empty map: a failure the
// environment raised on the simulator as EnvMakeError naming it, anything else as RuntimeError.
py::object make_entry(py::handle reply, py::handle runner_key, py::handle env_id) {
    EntryRead got = read_entry(reply, runner_key, {});
    if (got.why == NoResult::None) {
        learner::releases::tell(env_id, got.entry);  // the releases of its code that differ from this trainer's
        return got.entry;
    }
    std::string who = "env runner " + remote_text(runner_key).cast<std::string>() + ": ";
    if (got.why == NoResult::RemoteError) {
        py::object exc = g_module(kx::err::EnvMakeError)(who + "the environment raised " + remote_failure(got.detail));
        learner::mark_remote_type(exc, got.detail);
        learner::releases::name_in_failure(exc, got.detail, env_id);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    bool said = got.why == NoResult::Notice && !got.detail.is_none();
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        who + (said ? remote_text(got.detail).cast<std::string>() : NO_MAKE_ENTRY));
    if (got.why == NoResult::Notice || got.why == NoResult::NoEntry)
        py::setattr(exc, UNANSWERED_MAKE_ATTR, py::bool_(true));
    PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
    throw py::error_already_set();
}

// (runner id, observation space, action space) of a make entry. A group's make may leave its spaces
// out (None); one environment's are read as they stand.
py::tuple spaces_of(py::handle entry, py::handle runner_id, bool absent_is_none) {
    py::object from_dict = g_module("space_from_dict");
    py::object spaces[2];
    const char* names[2] = {wire::KEY_OBSERVATION_SPACE, wire::KEY_ACTION_SPACE};
    for (int i = 0; i < 2; ++i) {
        py::object d = entry.attr("get")(names[i], absent_is_none ? py::object(py::none()) : py::object(py::dict()));
        spaces[i] = absent_is_none && d.is_none() ? py::object(py::none()) : from_dict(d);
    }
    return py::make_tuple(runner_id, spaces[0], spaces[1]);
}

}  // namespace

void init(py::object self, py::object relay, py::object runner_id, py::object config) {
    self.attr("relay") = relay;
    self.attr("runner_id") = runner_id;
    // The stamp is the worker id the relay registered the runner under, so that a request names the
    // same worker as the assign_runner that bound its runner (several vector environments and RLlib
    // reuse runner ids 0..n-1; the worker id tells them apart).
    self.attr("worker_id") = getattr_or(relay, "worker_id", runner_id);
    relay.attr("register_runner")(runner_id);

    py::object count = get(config, keys::NUM_ENVS);
    if (!truthy(count)) count = get(config, keys::NUM_ENVS_PER_ENV_RUNNER);
    if (!count.is_none()) count = py::reinterpret_steal<py::object>(PyNumber_Long(count.ptr()));
    if (!count) throw py::error_already_set();
    self.attr("num_envs") = count;
    self.attr("env_id") =
        contains(config, keys::ENV_NAME) ? py::object(config[py::str(keys::ENV_NAME)]) : get(config, keys::ENV_ID);
    self.attr("make_options") = get(config, keys::MAKE_OPTIONS);
    self.attr("entry_point") = get(config, keys::ENTRY_POINT);
    self.attr("is_vec") = get(config, keys::IS_VEC, py::bool_(false));
    self.attr("observation_space") = get(config, keys::OBSERVATION_SPACE);
    self.attr("action_space") = get(config, keys::ACTION_SPACE);
    self.attr("closed") = false;
    self.attr("config") = config;
    self.attr("runner_key") = py::str(runner_id);
}

void close(py::object self) {
    if (truthy(self.attr("closed"))) return;
    self.attr("relay").attr("shutdown")(py::arg("timeout") = CLOSE_TIMEOUT, py::arg("reserved") = py::none(),
                                        py::arg("escalate") = false);
    self.attr("closed") = true;
}

namespace {

// A request's value of `key`, as the caller gave it: the one environment's, or the group's map of them.
py::object request_value(py::handle payload, const char* key) {
    PyObject* per_env = PyDict_GetItemString(payload.ptr(), key);  // borrowed
    if (!per_env) return py::object();
    if (PyDict_Check(per_env) && PyDict_GET_SIZE(per_env) == 1) {
        Py_ssize_t at = 0;
        PyObject *k, *value;
        PyDict_Next(per_env, &at, &k, &value);
        return py::reinterpret_borrow<py::object>(value);
    }
    return py::reinterpret_borrow<py::object>(per_env);
}

}  // namespace

py::object send_and_receive_sync(py::object self, py::object payload) {
    // A reset or step that got no reply in time leaves the environment's state unknown: no step
    // until a reset (learner/timed_out.hpp), for every worker environment, which all call here.
    py::object kind = learner::reset_or_step(payload.attr("get")(wire::KEY_TYPE));
    py::object timed_out = getattr_or(self, learner::TIMED_OUT_ATTR, py::none());
    if (!kind.is_none() && !timed_out.is_none()) {
        if (py::str(kind).equal(py::str(wire::KIND_STEP))) learner::refuse_after_time_out(timed_out);
        self.attr(learner::TIMED_OUT_ATTR) = py::none();
    }
    payload[py::str(wire::KEY_WORKER_ID)] = self.attr("worker_id");
    try {
        return self.attr("relay").attr("send_and_receive_from_ray")(payload);
    } catch (py::error_already_set& e) {
        if (kind.is_none() || !e.matches(PyExc_Exception)) throw;
        if (learner::timed_out(e.value())) {
            self.attr(learner::TIMED_OUT_ATTR) = kind;
            throw;
        }
        // A value the codec refused: never sent, and the relay serves on; the call says which value.
        py::object refused =
            learner::unsendable_call(kind, {{wire::KEY_ACTION, request_value(payload, wire::KEY_ACTION)},
                                            {wire::KEY_SEED, request_value(payload, wire::KEY_SEED)},
                                            {wire::KEY_OPTIONS, request_value(payload, wire::KEY_OPTIONS)}});
        if (refused.is_none()) throw;
        // Never sent: a reset's refusal leaves the environment as unknown as it was.
        if (!timed_out.is_none()) self.attr(learner::TIMED_OUT_ATTR) = timed_out;
        raise_with_context(refused, e.value());
    }
}

py::tuple make_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                    py::object entry_point, py::object make_options, py::kwargs) {
    py::dict request = make_request(runner_id, false, framework, env_id, entry_point, py::none(), make_options);
    py::object entry = make_entry(send_and_receive_sync(self, request), runner_id, env_id);
    py::tuple spaces = spaces_of(entry, runner_id, false);
    self.attr(MADE_METADATA_ATTR) = PyDict_Check(entry.ptr()) ? entry.attr("get")(wire::KEY_METADATA) : py::none();
    self.attr(MADE_RENDER_MODE_ATTR) =
        PyDict_Check(entry.ptr()) ? entry.attr("get")(wire::KEY_RENDER_MODE) : py::none();
    self.attr(MADE_NP_RANDOM_ATTR) = PyDict_Check(entry.ptr()) ? entry.attr("get")(wire::KEY_NP_RANDOM) : py::none();
    learner::call_warnings::issue(entry);  // what the new environment warned of as it was made, as gym.make
    return spaces;
}

py::tuple make_vec_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                        py::object env_count, py::object entry_point, py::kwargs) {
    py::dict request = make_request(runner_id, true, framework, env_id, entry_point, env_count, py::none());
    py::object entry = make_entry(send_and_receive_sync(self, request), runner_id, env_id);
    self.attr(MADE_NP_RANDOM_ATTR) = PyDict_Check(entry.ptr()) ? entry.attr("get")(wire::KEY_NP_RANDOM) : py::none();
    py::tuple spaces = spaces_of(entry, runner_id, true);
    learner::call_warnings::issue(entry);
    return spaces;
}

}  // namespace kx::proc
