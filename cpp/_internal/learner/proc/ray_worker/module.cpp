// kestrix._internal.learner.proc.ray_worker: MultiAgentEnvWrapper, an RLlib multi-agent environment served by one env
// runner.
#include "_internal/error_names.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "ray_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

// Sets the module up in order: runtime, globals, collaborators, then the classes. The wrappers'
// methods look each collaborator up through g_module when they run, so a test that rebinds one of
// this module's names changes only what this module's classes call.
PYBIND11_MODULE(ray_worker, m) {
    using namespace kx::ray_worker;
    using kx::Bind;
    namespace err = kx::err;
    m.doc() =
        "RLlib's environments over one env runner: MultiAgentEnvWrapper (agent i is environment i of its group) "
        "and VectorEnvWrapper (sub-environment i is environment i of its vector env).";
    kx::init_runtime();
    g_module.bind(m);
    constexpr const char* error_model = kx::err::ERROR_MODEL_MODULE;
    constexpr const char* error_relay = kx::err::ERROR_RELAY_MODULE;
    // Each entry names the global, its module and, when given, the attribute read there. The error
    // classes keep their own names, which is how checked_entry and make_group find them by error
    // name. note_failure swallows an Exception from the rllib_hooks lookup, so outside a Ray actor
    // only the note is lost.
    g_module.collaborators(m, {
                                  {"MultiAgentEnv", "ray.rllib.env.multi_agent_env", "MultiAgentEnv"},
                                  {"VectorEnv", "gymnasium.vector", "VectorEnv"},
                                  {"AutoresetMode", "gymnasium.vector", "AutoresetMode"},
                                  {"spaces", "gymnasium.spaces"},
                                  {"EnvWorker", "kestrix._internal.learner.worker_relay", "EnvWorker"},
                                  {"ProcessWorker", "kestrix._internal.learner.proc.proc_worker", "ProcessWorker"},
                                  {"space_from_dict", "kestrix._internal.codec", "space_from_dict"},
                                  {"VorelHandler", error_relay, "VorelHandler"},
                                  {"print_exception", error_relay, "print_exception"},
                                  {err::RayWorkerStartupError, error_model, err::RayWorkerStartupError},
                                  {err::EnvStepError, error_model, err::EnvStepError},
                                  {err::EnvResetError, error_model, err::EnvResetError},
                                  {err::EnvCloseError, error_model, err::EnvCloseError},
                                  {err::EnvMakeError, error_model, err::EnvMakeError},
                                  {err::EnvRunnerCrashedError, error_model, err::EnvRunnerCrashedError},
                                  {err::EnvResultRefusedError, error_model, err::EnvResultRefusedError},
                                  // Present in a Ray actor's process; read when a failure is left for the trainer.
                                  {"rllib_hooks", HOOKS_MODULE, nullptr, Bind::AtFirstUse},
                              });
    // Must follow the collaborators: the wrapper's base is this module's MultiAgentEnv, and its
    // methods find EnvWorker, ProcessWorker and the error classes by name.
    define_multi_agent_env(m);
    define_vector_env(m);
}
