// kestrix._internal.learner.proc.ray_worker: MultiAgentEnvWrapper, an RLlib multi-agent environment served by one env runner.
#include "runtime/pybind.hpp"

#include "_internal/learner/learner.hpp"
#include "ray_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(ray_worker, m) {
    using namespace kx::ray_worker;
    m.doc() = "RLlib's environments over one env runner: MultiAgentEnvWrapper (agent i is environment i of its group) "
              "and VectorEnvWrapper (sub-environment i is environment i of its vector env).";
    kx::init_runtime();
    g_module.bind(m);
    py::object base = py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");
    m.attr("MultiAgentEnv") = base;
    m.attr("EnvWorker") = py::module_::import("kestrix._internal.learner.worker_relay").attr("EnvWorker");
    m.attr("ProcessWorker") = py::module_::import("kestrix._internal.learner.proc.proc_worker").attr("ProcessWorker");
    m.attr("space_from_dict") = py::module_::import("kestrix._internal.codec").attr("space_from_dict");
    py::module_ error_relay = py::module_::import("kestrix._internal.error_relay");
    m.attr("VorelHandler") = error_relay.attr("VorelHandler");
    m.attr("print_exception") = error_relay.attr("print_exception");
    for (const char* name : {"RayWorkerStartupError", "EnvStepError", "EnvResetError", "EnvCloseError", "EnvMakeError"})
        m.attr(name) = kx::learner::error_class(name);

    py::object none = py::none();
    py::object cls = kx::make_class("MultiAgentEnvWrapper", m.attr("__name__"), py::make_tuple(base));
    cls.attr("__doc__") = "RLlib's multi-agent environment over one env runner's group of environments.";
    kx::def_method(cls, "__init__", &init, py::arg("config") = none);
    kx::def_method(cls, "close", &kx::ray_worker::close, "Shut the relay down (once) and close the environment.");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    cls.attr("make") = classmethod(py::cpp_function(&make, py::name("make"), py::arg("cls"), py::arg("env_id"),
                                                    "A wrapper for one environment of env_id."));
    cls.attr("make_vec") = classmethod(py::cpp_function(&make_vec, py::name("make_vec"), py::arg("cls"), py::arg("env_id"),
                                                        py::arg("num_envs") = none,
                                                        "A wrapper for a group of num_envs environments of env_id."));
    kx::def_method(cls, "reset", &reset, py::kw_only(), py::arg("seed") = none, py::arg("options") = none,
                   "Reset every agent on the env runner; (observations, infos).");
    kx::def_method(cls, "step", &step, py::arg("action_dict"),
                   "Step every agent on the env runner; the five per-agent mappings.");
    kx::wear_handler(cls, "__init__", "RayWorkerStartupError", INIT_FAILED);
    kx::wear_handler(cls, "close", "EnvCloseError", CLOSE_FAILED);
    kx::wear_handler(cls, "reset", "EnvResetError", RESET_FAILED);
    kx::wear_handler(cls, "step", "EnvStepError", STEP_FAILED);
    py::object inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(kx::run_source(
        "def reset(self, *, seed=None, options=None): pass", m.attr("__name__"))["reset"]);
    cls.attr("reset").attr("__signature__") = sig;
    m.attr("MultiAgentEnvWrapper") = cls;
    define_vector_env(m);
}
