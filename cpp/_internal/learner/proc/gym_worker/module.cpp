// kestrix._internal.learner.proc.gym_worker: GymWorker, a gym environment served by one env runner, synchronously.
#include "_internal/error_names.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "gym_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(gym_worker, m) {
    using namespace kx::gym_worker;
    using kx::Bind;
    namespace err = kx::err;
    m.doc() = "GymWorker: a gym environment in a worker process, stepped through its own relay link.";
    kx::init_runtime();
    g_module.bind(m);
    constexpr const char* error_model = "kestrix._internal.error_model";
    g_module.collaborators(m, {
                                  {"gym", "gymnasium"},
                                  {"Env", "gymnasium", "Env"},
                                  {"EnvWorker", "kestrix._internal.learner.worker_relay", "EnvWorker"},
                                  {"ProcessWorker", "kestrix._internal.learner.proc.proc_worker", "ProcessWorker"},
                                  {"VorelHandler", "kestrix._internal.error_relay", "VorelHandler"},
                                  {err::EnvStepError, error_model, err::EnvStepError},
                                  {err::EnvResetError, error_model, err::EnvResetError},
                                  {err::EnvMakeError, error_model, err::EnvMakeError},
                                  {err::EnvRunnerCrashedError, error_model, err::EnvRunnerCrashedError},
                                  {err::EnvResultRefusedError, error_model, err::EnvResultRefusedError},
                                  {"makedirs", "os", "makedirs"},
                                  {"pickle", "pickle"},
                                  {"repeat", "itertools", "repeat"},
                                  {"SimpleNamespace", "types", "SimpleNamespace"},
                                  // Only the SubprocVecEnv children use Stable-Baselines3, which may not be installed.
                                  {"Monitor", "stable_baselines3.common.monitor", "Monitor", Bind::AtFirstUse},
                                  {"subproc_vec_env", SB3_SUBPROC_MODULE, nullptr, Bind::AtFirstUse},
                              });

    py::object cls = kx::make_class("GymWorker", m.attr("__name__"), py::make_tuple(m.attr("Env")));
    cls.attr("__doc__") = "A gym environment whose make, reset, step and close are carried out by one env runner.";
    kx::proc::bind_worker_env(
        cls,
        {err::GymWorkerStartupError, INIT_FAILED, CLOSE_FAILED, RESET_FAILED, STEP_FAILED,
         "A GymWorker for one environment of env_id.", "A GymWorker for a vector environment of env_id.",
         "Reset on the env runner; (observation, info).",
         "Step on the env runner; (observation, reward, terminated, truncated, info).", "action"},
        &init, &kx::gym_worker::close, &reset, &step);
    kx::def_method(cls, "__reduce_ex__", &refuse_pickle, py::arg("protocol"),
                   "A GymWorker holds its connection: it cannot be pickled (a clear TypeError).");
    // gym.Env's render is a Python function, which def_method would try to overload: shadow it first.
    py::setattr(cls, "render", py::none());
    kx::def_method(cls, "render", &kx::gym_worker::render, "Refused: frames are not served remotely.");
    kx::def_property(cls, kx::learner::made_wrappers::HAS_RESET_PROPERTY, &kx::learner::made_wrappers::has_reset,
                     "OrderEnforcing's has_reset, when the make added that wrapper.");
    m.attr("GymWorker") = cls;

    // The SubprocVecEnv children's side, which the SB3 patch puts in place of the library's own.
    py::object child_remote = kx::make_class("ChildRemote", m.attr("__name__"));
    child_remote.attr("__doc__") = "A SubprocVecEnv child's end of its pipe, remembering the command being served.";
    kx::def_method(child_remote, "__init__", &child_remote_init, py::arg("conn"));
    kx::def_method(child_remote, "recv", &child_remote_recv, "The next command.");
    kx::def_method(child_remote, "send", &child_remote_send, py::arg("message"), "Answer the command.");
    kx::def_method(child_remote, "close", &child_remote_close, "Close the pipe.");
    m.attr("ChildRemote") = child_remote;
    m.def("subproc_env", &subproc_env, py::arg("config"), py::arg("finish"),
          "The environment of one SubprocVecEnv child: a GymWorker, seeded and wrapped as make_vec_env does.");
    m.def("subproc_worker", &subproc_worker, py::arg("remote"), py::arg("parent_remote"), py::arg("env_fn_wrapper"),
          "A remote SubprocVecEnv's child: Stable-Baselines3's loop, each failed command answered with its failure.");
    kx::export_texts(m, {{"CHILD_FAILURE", CHILD_FAILURE}, {"KEPT_SB3_WORKER", KEPT_SB3_WORKER}});
}
