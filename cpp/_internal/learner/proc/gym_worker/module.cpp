// kestrix._internal.learner.proc.gym_worker: GymWorker, a gym environment served by one env runner, synchronously.
#include "_internal/error_names.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "gym_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

// Builds the gym_worker extension module: it starts the shared runtime, ties the module's globals
// to it, and registers the Python collaborators that the GymWorker and SubprocVecEnv-child code
// look up by name. It then binds the GymWorker class and the ChildRemote pipe end, and exposes the
// child factory, the child loop, and two marker texts. Registration must come before the class
// bindings, because GymWorker is bound over the registered gymnasium Env.
PYBIND11_MODULE(gym_worker, m) {
    using namespace kx::gym_worker;
    using kx::Bind;
    namespace err = kx::err;
    m.doc() = "GymWorker: a gym environment in a worker process, stepped through its own relay link.";
    kx::init_runtime();
    // g_module is tied to this module first, so that the collaborator lookups made by later calls
    // resolve against it.
    g_module.bind(m);
    constexpr const char* error_model = kx::err::ERROR_MODEL_MODULE;
    // Entries without Bind::AtFirstUse are resolved when the module is set up. The two lazy ones
    // are resolved only when first used, so importing this module succeeds without
    // Stable-Baselines3.
    g_module.collaborators(m, {
                                  {"gym", "gymnasium"},
                                  {"Env", "gymnasium", "Env"},
                                  {"EnvWorker", "kestrix._internal.learner.worker_relay", "EnvWorker"},
                                  {"ProcessWorker", "kestrix._internal.learner.proc.proc_worker", "ProcessWorker"},
                                  {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
                                  {err::EnvStepError, error_model, err::EnvStepError},
                                  {err::EnvResetError, error_model, err::EnvResetError},
                                  {err::EnvMakeError, error_model, err::EnvMakeError},
                                  {err::GymWorkerStartupError, error_model, err::GymWorkerStartupError},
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
    // This needs the "Env" collaborator already registered, since the class is built over it.
    define_gym_worker(m);
    // The SubprocVecEnv children's side, which the SB3 patch puts in place of the library's own.
    define_child_remote(m);
    m.def("subproc_env", &subproc_env, py::arg("config"), py::arg("finish"),
          "The environment of one SubprocVecEnv child: a GymWorker, seeded and wrapped as make_vec_env does.");
    m.def("subproc_worker", &subproc_worker, py::arg("remote"), py::arg("parent_remote"), py::arg("env_fn_wrapper"),
          "A remote SubprocVecEnv's child: Stable-Baselines3's loop, each failed command answered with its failure.");
    // This exposes the failure marker that a child sends as the first element of its
    // (CHILD_FAILURE, chain) reply, and the attribute name under which the library's own child
    // loop is kept aside.
    kx::export_texts(m, {{"CHILD_FAILURE", CHILD_FAILURE}, {"KEPT_SB3_WORKER", KEPT_SB3_WORKER}});
}
