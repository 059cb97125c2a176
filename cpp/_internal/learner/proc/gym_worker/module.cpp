// kestrix._internal.learner.proc.gym_worker: GymWorker, a gym environment served by one env runner, synchronously.
#include "runtime/pybind.hpp"

#include "_internal/learner/learner.hpp"
#include "gym_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(gym_worker, m) {
    using namespace kx::gym_worker;
    m.doc() = "GymWorker: a gym environment in a worker process, stepped through its own relay link.";
    kx::init_runtime();
    g_module.bind(m);
    py::module_ gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;
    m.attr("Env") = gym.attr("Env");
    m.attr("EnvWorker") = py::module_::import("kestrix._internal.learner.worker_relay").attr("EnvWorker");
    m.attr("ProcessWorker") = py::module_::import("kestrix._internal.learner.proc.proc_worker").attr("ProcessWorker");
    m.attr("VorelHandler") = py::module_::import("kestrix._internal.error_relay").attr("VorelHandler");
    for (const char* name : {"EnvStepError", "EnvResetError", "EnvMakeError", LOST_ERROR})
        m.attr(name) = kx::learner::error_class(name);

    py::object none = py::none();
    py::object cls = kx::make_class("GymWorker", m.attr("__name__"), py::make_tuple(gym.attr("Env")));
    cls.attr("__doc__") = "A gym environment whose make, reset, step and close are carried out by one env runner.";
    kx::def_method(cls, "__init__", &init, py::arg("config") = none);
    kx::def_method(cls, "close", &kx::gym_worker::close, "Shut the relay down (once) and close the environment.");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    cls.attr("make") = classmethod(py::cpp_function(&make, py::name("make"), py::arg("cls"), py::arg("env_id"),
                                                    "A GymWorker for one environment of env_id."));
    cls.attr("make_vec") = classmethod(py::cpp_function(&make_vec, py::name("make_vec"), py::arg("cls"), py::arg("env_id"),
                                                        py::arg("num_envs") = none,
                                                        "A GymWorker for a vector environment of env_id."));
    kx::def_method(cls, "reset", &reset, py::kw_only(), py::arg("seed") = none, py::arg("options") = none,
                   "Reset on the env runner; (observation, info).");
    kx::def_method(cls, "step", &step, py::arg("action"),
                   "Step on the env runner; (observation, reward, terminated, truncated, info).");
    kx::wear_handler(cls, "__init__", "GymWorkerStartupError", INIT_FAILED);
    kx::wear_handler(cls, "close", "EnvCloseError", CLOSE_FAILED);
    kx::wear_handler(cls, "reset", "EnvResetError", RESET_FAILED);
    kx::wear_handler(cls, "step", "EnvStepError", STEP_FAILED);
    // gymnasium's environment checker reads reset's signature, which a native function lacks.
    py::object inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(kx::run_source(
        "def reset(self, *, seed=None, options=None): pass", m.attr("__name__"))["reset"]);
    cls.attr("reset").attr("__signature__") = sig;
    m.attr("GymWorker") = cls;

    m.def("_subproc_env", &subproc_env, py::arg("config"), py::arg("finish"),
          "The environment of one SubprocVecEnv child: a GymWorker, seeded and wrapped as make_vec_env does.");
    py::object child_remote = kx::make_class("_ChildRemote", m.attr("__name__"));
    child_remote.attr("__doc__") = "A SubprocVecEnv child's end of its pipe, remembering the command being served.";
    kx::def_method(child_remote, "__init__", &child_remote_init, py::arg("conn"));
    kx::def_method(child_remote, "recv", &child_remote_recv, "The next command.");
    kx::def_method(child_remote, "send", &child_remote_send, py::arg("message"), "Answer the command.");
    kx::def_method(child_remote, "close", &child_remote_close, "Close the pipe.");
    m.attr("_ChildRemote") = child_remote;
    m.def("_subproc_worker", &subproc_worker, py::arg("remote"), py::arg("parent_remote"), py::arg("env_fn_wrapper"),
          "A remote SubprocVecEnv's child: Stable-Baselines3's loop, each failed command answered with its failure.");
    m.attr("CHILD_FAILURE") = CHILD_FAILURE;
    m.attr("KEPT_SB3_WORKER") = KEPT_SB3_WORKER;
}
