// vector_env.cpp: VectorEnvWrapper, a gymnasium vector environment over one env runner's vector env: RLlib's single-agent form.
//
// RLlib's single-agent env runner makes its environments with gymnasium's make_vec; in the
// vector-entry-point form the creator returns one vector env of num_envs sub-environments. Here that
// vector env lives on the simulator: every sub-environment is its own episode, autoreset happens
// there on the next step (gymnasium's default, which RLlib expects), and one reset or step of all
// sub-environments is one round trip.
#include "ray_worker.hpp"

#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/text.hpp"

#include <string>

namespace kx::ray_worker {

namespace keys = kx::learner::keys;
namespace wire = kx::learner::wire;

namespace {

py::dict one(py::handle runner_key, py::handle value) {
    py::dict d;
    d[runner_key] = value;
    return d;
}

py::object spaces_attr(const char* name) { return py::module_::import("gymnasium.spaces").attr(name); }

// Item 0 along the batch axis of an array-like bound.
py::object first(py::handle array) { return py::reinterpret_borrow<py::object>(array)[py::int_(0)]; }

void vector_init(py::object self, py::object config) {
    // Until the group is made there is nothing to close (VectorEnv.__del__ closes what is not closed).
    self.attr("closed") = true;
    if (config.is_none()) config = py::dict();
    py::object get = config.attr("get");
    py::object url = get(keys::URL);
    py::object api_key = get(keys::API_KEY);
    py::object runner_id = get(keys::ENV_RUNNER_ID, get(keys::WORKER_INDEX));
    py::object worker_id = get(keys::WORKER_ID);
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
        py::str runner_key(runner_id);
        self.attr("runner_key") = runner_key;
        if (!truthy(pw.attr("is_vec"))) raise(PyExc_ValueError, VECTOR_NOT_VEC);
        py::object framework = get(FRAMEWORK_KEY);
        py::tuple spaces = make_group(self, pw, truthy(framework) ? framework : py::str(VECTOR_FRAMEWORK), n);
        self.attr("num_envs") = py::int_(n);
        self.attr("observation_space") = spaces[0];
        self.attr("action_space") = spaces[1];
        self.attr("single_observation_space") = single_space(spaces[0]);
        self.attr("single_action_space") = single_space(spaces[1]);
        py::dict metadata;
        metadata["autoreset_mode"] = py::module_::import("gymnasium.vector").attr("AutoresetMode").attr("NEXT_STEP");
        metadata["render_modes"] = py::list();
        self.attr("metadata") = metadata;
    } catch (py::error_already_set&) {
        // A vector env that failed to start leaves no relay connected behind it.
        try {
            relay.attr("shutdown")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        throw;
    }
    self.attr("closed") = false;
}

py::tuple vector_reset(py::object self, py::object seed, py::object options) {
    return reset_on_runner(self, seed, options, VECTOR_RESET_FAILED);
}

py::tuple vector_step(py::object self, py::object actions) {
    py::dict payload;
    payload[wire::TYPE] = wire::KIND_STEP;
    payload[wire::ACTION] = one(self.attr("runner_key"), actions);
    py::object reply = self.attr("process_worker").attr("_send_and_receive_sync")(payload);
    py::object entry = checked_entry(self, reply, "EnvStepError", VECTOR_STEP_FAILED,
                                     {wire::OBS, wire::REWARD, wire::TERMINATED, wire::TRUNCATED});
    return py::make_tuple(entry[wire::OBS], entry[wire::REWARD], entry[wire::TERMINATED], entry[wire::TRUNCATED],
                          entry.attr("get")(wire::INFO, py::dict()));
}

// VectorEnv.close calls this once and then marks the env closed.
void close_extras(py::object self, py::kwargs) { self.attr("process_worker").attr("close")(); }

}  // namespace

py::object single_space(py::handle batched) {
    if (is_instance(batched, spaces_attr("Box"))) {
        py::object low = first(batched.attr("low"));
        return spaces_attr("Box")(low, first(batched.attr("high")), py::arg("dtype") = batched.attr("dtype"));
    }
    if (is_instance(batched, spaces_attr("MultiDiscrete"))) {
        // batch_space of Discrete(n, start) is MultiDiscrete([n]*N, start=[start]*N).
        py::object int_ = py::module_::import("builtins").attr("int");
        return spaces_attr("Discrete")(int_(first(batched.attr("nvec"))),
                                       py::arg("start") = int_(first(batched.attr("start"))));
    }
    if (is_instance(batched, spaces_attr("Dict"))) {
        py::dict parts;
        for (auto item : batched.attr("spaces").attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            parts[kv[0]] = single_space(kv[1]);
        }
        return spaces_attr("Dict")(parts);
    }
    if (is_instance(batched, spaces_attr("Tuple"))) {
        py::list parts;
        for (auto sub : batched.attr("spaces")) parts.append(single_space(sub));
        return spaces_attr("Tuple")(parts);
    }
    raise(PyExc_NotImplementedError, UNBATCHABLE_TEXT + kx::printable(py::repr(batched), 200).cast<std::string>());
}

void define_vector_env(py::module_& m) {
    py::object base = py::module_::import("gymnasium.vector").attr("VectorEnv");
    m.attr("VectorEnv") = base;
    py::object cls = kx::make_class("VectorEnvWrapper", m.attr("__name__"), py::make_tuple(base));
    cls.attr("__doc__") = "A gymnasium vector environment whose sub-environments are one env runner's vector env.";
    py::object none = py::none();
    kx::def_method(cls, "__init__", &vector_init, py::arg("config") = none);
    kx::def_method(cls, "reset", &vector_reset, py::kw_only(), py::arg("seed") = none, py::arg("options") = none,
                   "Reset every sub-environment on the env runner; (observations, infos).");
    kx::def_method(cls, "step", &vector_step, py::arg("actions"),
                   "Step every sub-environment on the env runner; batched (obs, rewards, terminated, truncated, infos).");
    kx::def_method(cls, "close_extras", &close_extras, "Shut the relay down (once).");
    kx::wear_handler(cls, "__init__", "RayWorkerStartupError", VECTOR_INIT_FAILED);
    kx::wear_handler(cls, "reset", "EnvResetError", VECTOR_RESET_FAILED);
    kx::wear_handler(cls, "step", "EnvStepError", VECTOR_STEP_FAILED);
    kx::wear_handler(cls, "close_extras", "EnvCloseError", VECTOR_CLOSE_FAILED);
    m.attr("VectorEnvWrapper") = cls;
}

}  // namespace kx::ray_worker
