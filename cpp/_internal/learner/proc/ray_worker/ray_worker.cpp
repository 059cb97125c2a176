// ray_worker.cpp: MultiAgentEnvWrapper's construction, creators, reset, step and close.
#include "ray_worker.hpp"

#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

#include <string>
#include <string_view>

namespace kx::ray_worker {

ModuleGlobals g_module;

namespace keys = kx::learner::keys;
namespace wire = kx::learner::wire;

namespace {

py::dict one(py::handle runner_key, py::handle value) {
    py::dict d;
    d[runner_key] = value;
    return d;
}

void shut_down_quietly(py::handle relay) {
    try {
        relay.attr("shutdown")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// What a caught failure says: a VorelException's own text is generic, its full message holds the cause.
std::string failure_text(py::handle failure) {
    py::object full = getattr_or(failure, "full_message", py::none());
    return kx::printable_text(truthy(full) ? full : py::reinterpret_borrow<py::object>(failure), REMOTE_TEXT_LIMIT);
}

// "the env runner raised <Type>: <message>" from the runner's error map (or whatever it sent).
std::string remote_error_text(py::handle error) {
    if (!PyDict_Check(error.ptr())) return REMOTE_RAISED_TEXT + kx::printable_text(error, REMOTE_TEXT_LIMIT);
    py::object get = error.attr("get");
    return REMOTE_RAISED_TEXT + kx::printable_text(get("exception", "Exception"), 200) + ": " +
           kx::printable_text(get("message", ""), REMOTE_TEXT_LIMIT);
}

// Leaves the failure's text where the trainer's train() finds it (RLlib ends an env runner that
// raised, and shows the trainer only that it died); nothing outside a Ray actor.
void note_failure(const std::string& message) {
    try {
        py::module_::import(HOOKS_MODULE).attr("note_env_failure")(message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

// Nothing made up ever stands in for a result: a runner that raised, a server notice, a reply
// without this runner's entry or an entry without a value is that call's error, with the cause in
// its text. Answering with empty maps instead sent RLlib off to fail far away (KeyError: '__all__').
py::object checked_entry(py::handle self, py::handle reply, const char* error_name, const char* what,
                         std::initializer_list<const char*> needed) {
    py::object cls = learner::error_class(error_name);
    auto fail = [&](const std::string& detail) {
        std::string message = std::string(what) + " Cause: " + detail;
        // A failed make fails the env runner's construction, whose error RLlib hands the trainer
        // itself; only failures of a running env runner need leaving behind.
        if (std::string_view(error_name) != "EnvMakeError") note_failure(message);
        raise(cls, message);
    };
    if (!PyDict_Check(reply.ptr())) fail(NOT_A_MAPPING_TEXT + std::string(Py_TYPE(reply.ptr())->tp_name));
    py::object get = reply.attr("get");
    py::object error = get(wire::REPLY_ERROR);
    if (truthy(error)) fail(remote_error_text(error));
    std::string runner = kx::printable_text(self.attr("runner_key"), 200);
    py::object entry = get(self.attr("runner_key"));
    if (entry.is_none()) {
        py::object reason = get(NOTICE_REASON_KEY);
        if (!reason.is_none() || !get(NOTICE_CODE_KEY).is_none())
            fail(SERVER_SAID_TEXT + runner + ": " + kx::printable_text(reason, REMOTE_TEXT_LIMIT) + LOST_HINT);
        fail(NO_ENTRY_TEXT + runner + LOST_HINT);
    }
    if (!PyDict_Check(entry.ptr())) fail(NOT_A_MAPPING_TEXT + std::string(Py_TYPE(entry.ptr())->tp_name));
    py::object entry_error = entry.attr("get")(wire::REPLY_ERROR);
    if (truthy(entry_error)) fail(remote_error_text(entry_error));
    for (const char* key : needed)
        if (!py::reinterpret_borrow<py::dict>(entry).contains(key))
            fail(MISSING_VALUE_TEXT + std::string(key) + " (env runner " + runner + ")");
    return entry;
}

void init(py::object self, py::object config) {
    g_module("MultiAgentEnv").attr("__init__")(self);
    if (config.is_none()) config = py::dict();
    py::object url = config.attr("get")(keys::URL);
    py::object api_key = config.attr("get")(keys::API_KEY);
    py::object runner_id = config.attr("get")(keys::ENV_RUNNER_ID, config.attr("get")(keys::WORKER_INDEX));
    py::object worker_id = config.attr("get")(keys::WORKER_ID);
    self.attr("ws_url") = url;
    self.attr("api_key") = api_key;
    self.attr("runner_id") = runner_id;
    self.attr("worker_id") = worker_id;
    py::object relay = g_module("EnvWorker")(py::arg("framework") = FRAMEWORK, py::arg("url") = url,
                                             py::arg("api_key") = api_key, py::arg("worker_id") = worker_id,
                                             py::arg("default_runner_id") = runner_id);
    try {
        py::object pw = g_module("ProcessWorker")(relay, runner_id, config);
        self.attr("process_worker") = pw;
        py::object n = pw.attr("num_envs");
        if (!truthy(n)) raise(PyExc_ValueError, NO_COUNT);
        py::object framework = config.attr("get")(FRAMEWORK_KEY);
        bool creator = PyUnicode_Check(framework.ptr()) && py::str(framework).equal(py::str(CREATOR_FRAMEWORK));
        long count = n.cast<long>();
        // A kestrix error: the failure wrapper keeps its text, which says what to change.
        if (creator && count != 1) raise(g_module("EnvMakeError"), ONE_CREATOR_ENV_TEXT + std::to_string(count));
        py::str runner_key(runner_id);
        self.attr("runner_key") = runner_key;
        py::tuple spaces = make_group(self, pw, py::str(creator ? MULTI_AGENT_CREATOR_FRAMEWORK : FRAMEWORK), n);
        py::list agents;
        if (creator) {
            // The creator's env has agents of its own: the keys of its per-agent spaces.
            py::object obs_spaces = spaces[0].attr("spaces");
            for (auto agent : obs_spaces) agents.append(agent);
        } else {
            for (long i = 0; i < count; ++i) agents.append(py::str(py::int_(i)));
        }
        self.attr("agents") = agents;
        self.attr("possible_agents") = py::list(agents);
        self.attr("observation_space") = spaces[0];
        self.attr("action_space") = spaces[1];
    } catch (py::error_already_set&) {
        // A wrapper that failed to start leaves no relay connected behind it.
        shut_down_quietly(relay);
        throw;
    }
}

py::tuple make_group(py::handle self, py::handle pw, py::object framework, py::handle n) {
    // The make request as the process worker core builds it (make_vec for a group, make for one
    // environment), sent here so that the runner's error reaches the caller: the core reads a
    // failed make as "no spaces".
    py::object rk = self.attr("runner_key");
    py::dict payload;
    bool vec = truthy(pw.attr("is_vec"));
    payload[wire::TYPE] = vec ? wire::KIND_MAKE_VEC : wire::KIND_MAKE;
    payload[wire::FRAMEWORK] = one(rk, framework);
    if (vec) payload[wire::ENV_COUNT] = one(rk, n);
    payload[wire::ENV_ID] = one(rk, pw.attr("env_id"));
    payload[wire::ENTRY_POINT] = one(rk, pw.attr("entry_point"));
    // A vector make carries options only when there are some (the env kwargs of RLlib's env_config).
    py::object options = pw.attr("make_options");
    if (!vec || !options.is_none()) payload[wire::MAKE_OPTIONS] = one(rk, options);
    py::object failure;
    try {
        py::object reply = pw.attr("_send_and_receive_sync")(payload);
        py::object entry = checked_entry(self, reply, "EnvMakeError", MAKE_FAILED,
                                         {wire::OBSERVATION_SPACE, wire::ACTION_SPACE});
        py::object from_dict = g_module("space_from_dict");
        return py::make_tuple(from_dict(entry[wire::OBSERVATION_SPACE]), from_dict(entry[wire::ACTION_SPACE]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    // A kestrix error, not a plain Exception: the failure wrapper keeps a kestrix error's own text
    // (the cause) in what it raises, and RLlib shows only that text of an env runner that failed.
    if (is_instance(failure, g_module("EnvMakeError"))) raise_with_context(failure, py::none());
    raise_with_context(g_module("EnvMakeError")(std::string(MAKE_FAILED) + " Cause: " + failure_text(failure)),
                       failure);
}

py::object make(py::object cls, py::object env_id, py::kwargs kwargs) {
    py::dict config = learner::new_dict(kwargs);
    if (!env_id.is_none()) config[keys::ENV_ID] = env_id;
    config[keys::IS_VEC] = false;
    return cls(config);
}

py::object make_vec(py::object cls, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    py::dict config = learner::new_dict(kwargs);
    config[keys::ENV_ID] = env_id;
    config[keys::IS_VEC] = true;
    if (!num_envs.is_none()) config[keys::NUM_ENVS] = num_envs;
    return cls(config);
}

py::tuple reset_on_runner(py::handle self, py::object seed, py::object options, const char* what) {
    py::object rk = self.attr("runner_key");
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_RESET;
    payload[wire::SEED] = one(rk, seed);
    payload[wire::OPTIONS] = one(rk, options);
    py::object reply = self.attr("process_worker").attr("_send_and_receive_sync")(payload);
    py::object entry = checked_entry(self, reply, "EnvResetError", what, {wire::OBS});
    return py::make_tuple(entry[wire::OBS], entry.attr("get")(wire::INFO, py::dict()));
}

py::tuple reset(py::object self, py::object seed, py::object options) {
    return reset_on_runner(self, seed, options, RESET_FAILED);
}

py::tuple step(py::object self, py::object action_dict) {
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_STEP;
    payload[wire::ACTION] = one(self.attr("runner_key"), action_dict);
    py::object pw = self.attr("process_worker");
    py::object reply, failure;
    try {
        reply = pw.attr("_send_and_receive_sync")(payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (failure) {
        // The round trip itself failed (time limit, lost connection): printed and reported, then
        // raised with its cause, so that RLlib's own fault handling takes over.
        std::string message = std::string(STEP_FAILED) + " Cause: " + failure_text(failure);
        note_failure(message);
        py::object error = g_module("EnvStepError")(message);
        g_module("print_exception")(error);
        py::object relay = pw.attr("relay");
        relay.attr("_run_sync")(relay.attr("comm").attr("report")(REPORT_CATEGORY, REPORT_EVENT,
                                                                   py::arg("text") = py::str(failure)));
        raise_with_context(error, failure);
    }
    py::object entry = checked_entry(self, reply, "EnvStepError", STEP_FAILED,
                                     {wire::OBS, wire::REWARD, wire::TERMINATED, wire::TRUNCATED});
    return py::make_tuple(entry[wire::OBS], entry[wire::REWARD], entry[wire::TERMINATED], entry[wire::TRUNCATED],
                          entry.attr("get")(wire::INFO, py::dict()));
}

void close(py::object self) {
    self.attr("process_worker").attr("close")();
    g_module("MultiAgentEnv").attr("close")(self);
}

}  // namespace kx::ray_worker
