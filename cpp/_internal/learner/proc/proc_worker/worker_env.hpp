// worker_env.hpp: what the worker environments (GymWorker, MultiAgentEnvWrapper, VectorEnvWrapper) share on
// top of their ProcessWorker: the start on one env runner, the make request, the reading of a reply's entry,
// the creators, and the binding of the methods every one of them has.
//
// Each worker module compiles this header into itself and reads its collaborators (EnvWorker,
// ProcessWorker) from its own globals, so that a test's rebinding of one module's name stays there.
#pragma once

#include <initializer_list>

#include "_internal/error_names.hpp"
#include "_internal/learner/request_bound.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::proc {

// EnvWorker's module, which applies a configuration's request_timeout (learner/request_bound.hpp).
inline constexpr const char* WORKER_RELAY_MODULE = "kestrix._internal.learner.worker_relay";
inline constexpr const char* NO_COUNT = "The worker configuration holds no environment count (num_envs).";
// A relay notice: the server's answer in place of a reply, with the reason under wire::KEY_REASON.
inline constexpr const char* NOTICE_CODE_KEY = "notice_code";
// The signature gymnasium's environment checker reads of reset (a native function has none of its own).
inline constexpr const char* RESET_SIGNATURE_SOURCE = "def reset(self, *, seed=None, options=None): pass";

// {runner key: value}: every argument of a process worker's request is keyed so.
inline py::dict one(py::handle runner_key, py::handle value) {
    py::dict d;
    d[runner_key] = value;
    return d;
}

// Shuts a relay down without letting a failure of the shutdown hide the failure being raised.
inline void shut_down_quietly(py::handle relay) {
    try {
        relay.attr("shutdown")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// --- starting on an env runner -------------------------------------------------------------------

// What a worker environment's start has opened: its ProcessWorker, the environment count and the
// runner key its requests and replies are keyed by.
struct Opened {
    py::object pw;
    py::object num_envs;
    long count;
    py::str runner_key;
};

// The start every worker environment shares: the connection settings from `config` kept on `self`,
// a relay for `framework` (the module's EnvWorker), the ProcessWorker on it and the environment
// count, which must be there. `finish` then makes the environments; if anything fails the relay is
// shut down before the failure leaves, so that a worker environment that failed to start leaves no
// relay connected behind it.
template <class Finish>
void open_on_runner(const ModuleGlobals& globals, py::handle self, py::object config, const char* framework,
                    Finish&& finish) {
    namespace keys = kx::learner::keys;
    if (config.is_none()) config = py::dict();
    py::object get = config.attr("get");
    py::object url = get(keys::URL);
    py::object api_key = get(keys::API_KEY);
    py::object runner_id = get(keys::ENV_RUNNER_ID, get(keys::WORKER_INDEX));
    py::object worker_id = get(wire::KEY_WORKER_ID);
    // The trainer's time limit of a request, when this process was started afresh for the environment.
    if (truthy(config.attr("__contains__")(learner::REQUEST_TIMEOUT_KEY)))
        kx::global(WORKER_RELAY_MODULE, "_follow_request_timeout")(get(learner::REQUEST_TIMEOUT_KEY));
    self.attr("ws_url") = url;
    self.attr("api_key") = api_key;
    self.attr("runner_id") = runner_id;
    self.attr("worker_id") = worker_id;
    // The session's worker reference (its id as the trainer's session answer gave it) binds the
    // runner to that session.
    py::object relay =
        globals("EnvWorker")(py::arg("framework") = framework, py::arg("url") = url, py::arg("api_key") = api_key,
                             py::arg("worker_id") = worker_id, py::arg("default_runner_id") = runner_id,
                             py::arg("session_ref") = get(keys::SESSION_INFO));
    try {
        py::object pw = globals("ProcessWorker")(relay, runner_id, config);
        self.attr("process_worker") = pw;
        py::object n = pw.attr("num_envs");
        if (!truthy(n)) raise(PyExc_ValueError, NO_COUNT);
        finish(Opened{pw, n, n.cast<long>(), py::str(runner_id)});
    } catch (py::error_already_set&) {
        shut_down_quietly(relay);
        throw;
    }
}

// The make request of one environment (`vec` false) or of a group of `count` (`vec` true). A group's
// make carries options only when there are some.
inline py::dict make_request(py::handle runner_key, bool vec, py::handle framework, py::handle env_id,
                             py::handle entry_point, py::handle count, py::handle make_options) {
    py::dict request;
    request[wire::KEY_TYPE] = vec ? wire::KIND_MAKE_VEC : wire::KIND_MAKE;
    request[wire::KEY_FRAMEWORK] = one(runner_key, framework);
    if (vec) request[wire::KEY_ENV_COUNT] = one(runner_key, count);
    request[wire::KEY_ENV_ID] = one(runner_key, env_id);
    request[wire::KEY_ENTRY_POINT] = one(runner_key, entry_point);
    if (!vec || !make_options.is_none()) request[wire::KEY_MAKE_OPTIONS] = one(runner_key, make_options);
    return request;
}

// The reset request of this runner's environments; `np_random`, when given (not null), the position of the
// environment's generator that the trainer moved (generator_mirror.hpp).
inline py::dict reset_request(py::handle runner_key, py::handle seed, py::handle options,
                              py::handle np_random = py::handle()) {
    py::dict request;
    request[wire::KEY_TYPE] = wire::KIND_RESET;
    request[wire::KEY_SEED] = one(runner_key, seed);
    request[wire::KEY_OPTIONS] = one(runner_key, options);
    if (np_random) request[wire::KEY_NP_RANDOM] = one(runner_key, np_random);
    return request;
}

// The step request of this runner's environments: one action, or one per environment of a group; `np_random` as
// for a reset.
inline py::dict step_request(py::handle runner_key, py::handle action, py::handle np_random = py::handle()) {
    py::dict request;
    request[wire::KEY_TYPE] = wire::KIND_STEP;
    request[wire::KEY_ACTION] = one(runner_key, action);
    if (np_random) request[wire::KEY_NP_RANDOM] = one(runner_key, np_random);
    return request;
}

// --- reading a reply -----------------------------------------------------------------------------

// Why a reply gives no result for the runner. Nothing made up ever stands in for one: a made-up
// observation or reward would train on data that never happened.
enum class NoResult {
    None,          // the entry is there with every value asked for
    RemoteError,   // the runner's error, at the top of the reply or in its entry: the environment failed
    Notice,        // the server answered in place of the runner (the runner or its session is gone)
    NoEntry,       // no entry for this runner
    NotAMapping,   // the reply, or the runner's entry, is not a mapping
    MissingValue,  // the entry lacks a value the call returns
};

struct EntryRead {
    NoResult why = NoResult::None;
    py::object entry;   // the runner's entry (None when there is none)
    py::object detail;  // the runner's error, the notice's reason (None when it gave none), the type name of
                        // what stands for a mapping, or the missing key
};

inline bool has_key(py::handle mapping, const char* key) {
    int r = PyDict_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The one rule every worker reply passes, before any value of it is read.
inline EntryRead read_entry(py::handle reply, py::handle runner_key, std::initializer_list<const char*> needed) {
    auto type_name = [](py::handle o) { return py::str(Py_TYPE(o.ptr())->tp_name); };
    if (!PyDict_Check(reply.ptr())) return {NoResult::NotAMapping, py::none(), type_name(reply)};
    py::object entry = reply.attr("get")(runner_key);
    for (py::handle from : {py::handle(entry), reply}) {
        if (!PyDict_Check(from.ptr())) continue;
        py::object error = from.attr("get")(wire::KEY_ERROR);
        if (!error.is_none()) return {NoResult::RemoteError, entry, error};
    }
    if (entry.is_none()) {
        py::object reason = reply.attr("get")(wire::KEY_REASON);
        bool notice = has_key(reply, NOTICE_CODE_KEY) || !reason.is_none();
        return {notice ? NoResult::Notice : NoResult::NoEntry, entry, reason};
    }
    if (!PyDict_Check(entry.ptr())) return {NoResult::NotAMapping, entry, type_name(entry)};
    for (const char* key : needed)
        if (!has_key(entry, key)) return {NoResult::MissingValue, entry, py::str(key)};
    return {NoResult::None, entry, py::none()};
}

// --- creators and the shared methods -------------------------------------------------------------

// cls.make(env_id, **kwargs): one environment of env_id.
inline py::object make(py::object cls, py::object env_id, py::kwargs kwargs) {
    namespace keys = kx::learner::keys;
    py::dict config = learner::new_dict(kwargs);
    if (!env_id.is_none()) config[keys::ENV_ID] = env_id;
    config[keys::IS_VEC] = false;
    return cls(config);
}

// cls.make_vec(env_id, num_envs, **kwargs): a group of num_envs environments of env_id.
inline py::object make_vec(py::object cls, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    namespace keys = kx::learner::keys;
    py::dict config = learner::new_dict(kwargs);
    config[keys::ENV_ID] = env_id;
    config[keys::IS_VEC] = true;
    if (!num_envs.is_none()) config[keys::NUM_ENVS] = num_envs;
    return cls(config);
}

// What a worker environment class says of itself: the error class and text of each failed call
// (kx::err names), and the docstrings of its creators, reset and step.
struct WorkerEnvTexts {
    const char* startup_error;
    const char* init_failed;
    const char* close_failed;
    const char* reset_failed;
    const char* step_failed;
    const char* make_doc;
    const char* make_vec_doc;
    const char* reset_doc;
    const char* step_doc;
    const char* step_arg;
};

// Binds the methods every worker environment class has: __init__, close, the make and make_vec
// creators, reset (with the signature gymnasium reads) and step, each wearing the failure wrapper.
template <class Init, class Close, class Reset, class Step>
void bind_worker_env(py::handle cls, const WorkerEnvTexts& texts, Init init, Close close, Reset reset, Step step) {
    py::object none = py::none();
    kx::def_method(cls, "__init__", init, py::arg("config") = none);
    kx::def_method(cls, "close", close, "Shut the relay down (once) and close the environment.");
    kx::def_classmethod(cls, "make", &make, py::arg("cls"), py::arg("env_id"), texts.make_doc);
    kx::def_classmethod(cls, "make_vec", &make_vec, py::arg("cls"), py::arg("env_id"), py::arg("num_envs") = none,
                        texts.make_vec_doc);
    kx::def_method(cls, "reset", reset, py::kw_only(), py::arg("seed") = none, py::arg("options") = none,
                   texts.reset_doc);
    kx::def_method(cls, "step", step, py::arg(texts.step_arg), texts.step_doc);
    // Announced as the trainer's own environments' calls are: the failure's one console line is
    // printed where it is converted, in whatever process the worker environment is stepped.
    kx::wear_handler(cls, "__init__", texts.startup_error, texts.init_failed, true);
    kx::wear_handler(cls, "close", kx::err::EnvCloseError, texts.close_failed, true);
    kx::wear_handler(cls, "reset", kx::err::EnvResetError, texts.reset_failed, true);
    kx::wear_handler(cls, "step", kx::err::EnvStepError, texts.step_failed, true);
    py::object module_name = cls.attr("__module__");
    py::object signature = py::module_::import("inspect").attr("signature");
    cls.attr("reset").attr("__signature__") = signature(kx::run_source(RESET_SIGNATURE_SOURCE, module_name)["reset"]);
}

}  // namespace kx::proc
