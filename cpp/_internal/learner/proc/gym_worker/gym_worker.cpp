// gym_worker.cpp: GymWorker's construction, creators, reset, step and close.
#include "gym_worker.hpp"

#include "_internal/learner/worker_config.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::gym_worker {

ModuleGlobals g_module;

namespace keys = kx::learner::keys;
namespace wire = kx::learner::wire;

namespace {

py::dict one(py::handle runner_key, py::handle value) {
    py::dict d;
    d[runner_key] = value;
    return d;
}

// Shuts a relay down without letting a failure of the shutdown hide the failure being raised.
void shut_down_quietly(py::handle relay) {
    try {
        relay.attr("shutdown")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The runner's entry of a worker reply.
py::object entry_of(py::handle self, py::handle reply) {
    return reply.attr("get")(self.attr("runner_key"), py::dict());
}

}  // namespace

void init(py::object self, py::object config) {
    g_module("Env").attr("__init__")(self);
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
            self.attr("runner_key") = parts[0];
            self.attr("observation_space") = parts[1];
            self.attr("action_space") = parts[2];
            // Every space has a shape (None for composite ones): a missing space fails here.
            self.attr("observation_space").attr("shape");
            self.attr("action_space").attr("shape");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_with_context(py::handle(PyExc_Exception)(MAKE_FAILED), e.value());
        }
    } catch (py::error_already_set&) {
        // A worker environment that failed to start leaves no relay connected behind it.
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

py::tuple step(py::object self, py::object action) {
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_STEP;
    payload[wire::ACTION] = one(self.attr("runner_key"), action);
    py::object entry = entry_of(self, self.attr("process_worker").attr("_send_and_receive_sync")(payload));
    if (!truthy(entry)) raise(g_module("EnvStepError"), NO_RESULT);
    py::object get = entry.attr("get");
    py::object reward = get(wire::REWARD, DEFAULT_REWARD);
    PyObject* as_float = PyNumber_Float(reward.ptr());
    if (!as_float) throw py::error_already_set();
    return py::make_tuple(get(wire::OBS, py::dict()), py::reinterpret_steal<py::object>(as_float),
                          py::bool_(truthy(get(wire::TERMINATED, false))),
                          py::bool_(truthy(get(wire::TRUNCATED, false))), get(wire::INFO, py::dict()));
}

void close(py::object self) {
    self.attr("process_worker").attr("close")();
    g_module("Env").attr("close")(self);
}

py::object subproc_env(py::object config, py::object finish) {
    py::object env = g_module("GymWorker")(config);
    py::object seed = finish.attr("get")(FINISH_ACTION_SEED);
    if (!seed.is_none()) env.attr("action_space").attr("seed")(seed);
    py::object monitor_dir = finish.attr("get")(FINISH_MONITOR_DIR);
    py::object monitor_path = finish.attr("get")(FINISH_MONITOR_PATH);
    if (!monitor_dir.is_none() && !monitor_path.is_none())
        kx::global("os", "makedirs")(monitor_dir, py::arg("exist_ok") = true);
    py::object monitor_cls = kx::global("stable_baselines3.common.monitor", "Monitor");
    py::dict monitor_kwargs(finish.attr("get")(FINISH_MONITOR_KWARGS, py::dict()));
    env = monitor_cls(env, py::arg("filename") = monitor_path, **monitor_kwargs);
    py::object wrapper_class = finish.attr("get")(FINISH_WRAPPER_CLASS);
    if (!wrapper_class.is_none()) {
        py::dict wrapper_kwargs(finish.attr("get")(FINISH_WRAPPER_KWARGS, py::dict()));
        env = wrapper_class(env, **wrapper_kwargs);
    }
    return env;
}

}  // namespace kx::gym_worker
