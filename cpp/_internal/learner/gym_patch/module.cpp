// kestrix._internal.learner.gym_patch: the trainer role's gym integration (session, pool, make functions,
// registrations).
#include "_internal/error_names.hpp"
#include "_internal/learner/thread/gateway_loop/link.hpp"
#include "gym_patch.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(gym_patch, m) {
    using namespace kx::gym_patch;
    m.doc() = "gym.make, gym.make_vec and gym.register served by env runners through the thread gateway.";
    kx::init_runtime();
    g_module.bind(m);
    // gymnasium is what this module patches: it cannot load without it.
    g_module.collaborators(
        m, {
               {"gym", "gymnasium"},
               {"gym_registration", "gymnasium.envs.registration"},
               {"EnvSpec", "gymnasium.envs.registration", "EnvSpec"},
               {"registry", "gymnasium.envs.registration", "registry"},
               {"gym_error", "gymnasium.error"},
               {"gym_spaces", "gymnasium.spaces"},
               {"gym_vector", "gymnasium.vector"},
               {"batch_space", "gymnasium.vector.utils", "batch_space"},
               {"Trainer", "kestrix._internal.learner.trainer_session", "Trainer"},
               {"VorelException", kx::err::ERROR_RELAY_MODULE, "VorelException"},
               {"warn_news", "kestrix._internal.console", "warn_news"},
               {"GymWorker", "kestrix._internal.learner.proc.gym_worker", "GymWorker", kx::Bind::AtFirstUse},
               {"end_worker_session", "kestrix._internal.learner.worker_relay", "end_worker_session",
                kx::Bind::AtFirstUse},
               {"VorelNode", "kestrix._internal.node_core", "VorelNode"},
               {"patch_news", "kestrix._internal.console", "patch_news"},
               {"safe_print", "kestrix._internal.console", "safe_print"},
               {"ThreadEnvManager", "kestrix._internal.learner.thread.thread_pool", "ThreadEnvManager"},
               {"ThreadWorkerPool", "kestrix._internal.learner.thread.thread_pool", "ThreadWorkerPool"},
               {"GroupedGymEnvWrapper", "kestrix._internal.learner.thread.gateway_env", "GroupedGymEnvWrapper",
                kx::Bind::AtFirstUse},
           });
    kx::export_texts(m, {{"ID_PREFIX", ID_PREFIX}});
    // define_patch_state gives every module global its starting value (unpatched flag false, kept
    // originals None, empty registry and said-sets) before any exported function can read them;
    // detach_kestrix_gym later puts most of them back to the same values.
    define_patch_state(m);
    // Importing the module opens no server session: apply_kestrix_gym only stores the request, and
    // the first make opens it through gateway_pool.
    define_patch(m);
    define_make(m);
    // apply_kestrix_gym installs _register_hook as gym.register, and kestrix_register wraps entry
    // points in a partial of _forward_entry_point, so both names must be on the module before the
    // first patch.
    define_register(m);
    m.def("_make_wrapped_single", &make_wrapped_single, py::arg("id"), py::arg("wrappers"),
          "One remote sub-environment of a sync make_vec: gym.make(id, **kwargs), then each wrapper.");
    define_remote_vector_env(m);
    // The sync and async vector patches bound here are the ones apply_kestrix_gym installs after
    // patching the make functions, and detach_kestrix_gym removes before clearing the globals.
    define_sync_vector(m);
    define_async_vector(m);
    // The gateway's link, looked up now: the sync vector environment's close at interpreter exit
    // (its finalizer) reads it when imports no longer work.
    kx::gateway::link();
}
