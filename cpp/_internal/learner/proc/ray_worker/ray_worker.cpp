// ray_worker.cpp: MultiAgentEnvWrapper's construction, creators, reset, step and close.
#include "ray_worker.hpp"

#include "_internal/learner/worker_config.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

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

py::object entry_of(py::handle self, py::handle reply) {
    return reply.attr("get")(self.attr("runner_key"), py::dict());
}

}  // namespace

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
        py::list agents;
        long count = n.cast<long>();
        for (long i = 0; i < count; ++i) agents.append(py::str(py::int_(i)));
        self.attr("agents") = agents;
        self.attr("possible_agents") = py::list(agents);
        py::str runner_key(runner_id);
        self.attr("runner_key") = runner_key;
        try {
            py::object made;
            if (truthy(pw.attr("is_vec")))
                made = pw.attr("_make_vec_call")(runner_key, FRAMEWORK, pw.attr("env_id"), py::arg("env_count") = n,
                                                 py::arg("entry_point") = pw.attr("entry_point"));
            else
                made = pw.attr("_make_call")(runner_key, FRAMEWORK, pw.attr("env_id"),
                                             py::arg("make_options") = pw.attr("make_options"),
                                             py::arg("entry_point") = pw.attr("entry_point"));
            py::tuple parts = py::tuple(made);
            if (py::len(parts) != 3) throw py::value_error("a make result has three parts");
            self.attr("observation_space") = parts[1];
            self.attr("action_space") = parts[2];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_with_context(py::handle(PyExc_Exception)(MAKE_FAILED), e.value());
        }
    } catch (py::error_already_set&) {
        // A wrapper that failed to start leaves no relay connected behind it.
        shut_down_quietly(relay);
        throw;
    }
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

py::tuple reset(py::object self, py::object seed, py::object options) {
    py::object rk = self.attr("runner_key");
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_RESET;
    payload[wire::SEED] = one(rk, seed);
    payload[wire::OPTIONS] = one(rk, options);
    py::object entry = entry_of(self, self.attr("process_worker").attr("_send_and_receive_sync")(payload));
    return py::make_tuple(entry.attr("get")(wire::OBS, py::dict()), entry.attr("get")(wire::INFO, py::dict()));
}

py::tuple step(py::object self, py::object action_dict) {
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_STEP;
    payload[wire::ACTION] = one(self.attr("runner_key"), action_dict);
    py::object pw = self.attr("process_worker");
    py::object failure;
    try {
        py::object entry = entry_of(self, pw.attr("_send_and_receive_sync")(payload));
        py::object get = entry.attr("get");
        return py::make_tuple(get(wire::OBS, py::dict()), get(wire::REWARD, py::dict()),
                              get(wire::TERMINATED, py::dict()), get(wire::TRUNCATED, py::dict()),
                              get(wire::INFO, py::dict()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    // A step that failed is not answered with made-up observations: the episode would go on on
    // fabricated data and every later step would wait out the relay's limit again. It is printed,
    // reported, and raised, so that RLlib's own env-runner restart takes over.
    py::object error = g_module("EnvStepError")(STEP_FAILED);
    g_module("print_exception")(error);
    py::object relay = pw.attr("relay");
    relay.attr("_run_sync")(relay.attr("comm").attr("report")(REPORT_CATEGORY, REPORT_EVENT,
                                                               py::arg("text") = py::str(failure)));
    raise_with_context(error, failure);
}

void close(py::object self) {
    self.attr("process_worker").attr("close")();
    g_module("MultiAgentEnv").attr("close")(self);
}

}  // namespace kx::ray_worker
