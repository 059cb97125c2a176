// kestrix._internal.learner.sb3_patch: the Stable-Baselines3 integration (Monitor, DummyVecEnv, SubprocVecEnv).
#include "_internal/error_names.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

// Runs once per import. g_module is bound first, so that every later lookup and set through it
// reads and writes this module's own attributes.
PYBIND11_MODULE(sb3_patch, m) {
    using namespace kx::sb3;
    using kx::Bind;
    m.doc() =
        "Stable-Baselines3 on remote environments: batched DummyVecEnv steps, SubprocVecEnv children on worker envs.";
    kx::init_runtime();
    // The collaborators below and define_patch_state's attributes are reached through g_module by
    // name. A collaborator marked AtFirstUse imports its module only when first looked up, so
    // importing this module never imports Stable-Baselines3 or numpy.
    g_module.bind(m);
    // Stable-Baselines3 and gymnasium are imported only when a patch needs them, and so is what only
    // the SubprocVecEnv patch uses (the gym worker imports gymnasium; the gym patch is its configuration's).
    g_module.collaborators(
        m, {
               {"patch_news", "kestrix._internal.console", "patch_news"},
               {"warn_news", "kestrix._internal.console", "warn_news"},
               {"VorelException", kx::err::ERROR_RELAY_MODULE, "VorelException"},
               {kx::err::EnvStepError, kx::err::ERROR_MODEL_MODULE, kx::err::EnvStepError},
               {kx::err::EnvResetError, kx::err::ERROR_MODEL_MODULE, kx::err::EnvResetError},
               {kx::err::WorkerRelayTimeoutError, kx::err::ERROR_MODEL_MODULE, kx::err::WorkerRelayTimeoutError},
               {"_deepcopy", "copy", "deepcopy"},
               {"_OrderedDict", "collections", "OrderedDict"},
               {"_builtins", "builtins"},
               {"_time_module", "time"},
               {"_np_copy", "numpy", "copy", Bind::AtFirstUse},
               {"_ndarray", "numpy", "ndarray", Bind::AtFirstUse},
               {"_dict_to_obs", "stable_baselines3.common.vec_env.util", "dict_to_obs", Bind::AtFirstUse},
               {"gym_trainer_config", "kestrix._internal.learner.gym_patch", "trainer_config", Bind::AtFirstUse},
               {"entry_text", "kestrix._internal.learner.gym_patch", "entry_text", Bind::AtFirstUse},
               {"Trainer", "kestrix._internal.learner.trainer_session", "Trainer", Bind::AtFirstUse},
               {"_end_session", "kestrix._internal.learner.worker_relay", "end_worker_session", Bind::AtFirstUse},
               {"_subproc_env", "kestrix._internal.learner.proc.gym_worker", "subproc_env", Bind::AtFirstUse},
               {"GymWorker", "kestrix._internal.learner.proc.gym_worker", "GymWorker", Bind::AtFirstUse},
               {"_subproc_worker", "kestrix._internal.learner.proc.gym_worker", "subproc_worker", Bind::AtFirstUse},
               {"_CHILD_FAILURE", "kestrix._internal.learner.proc.gym_worker", "CHILD_FAILURE", Bind::AtFirstUse},
               {"_KEPT_SB3_WORKER", "kestrix._internal.learner.proc.gym_worker", "KEPT_SB3_WORKER", Bind::AtFirstUse},
               {"_sb3", "stable_baselines3", nullptr, Bind::AtFirstUse},
               {"Monitor", "stable_baselines3.common.monitor", "Monitor", Bind::AtFirstUse},
               {"DummyVecEnv", "stable_baselines3.common.vec_env.dummy_vec_env", "DummyVecEnv", Bind::AtFirstUse},
               {"_sb3_subproc_module", "stable_baselines3.common.vec_env.subproc_vec_env", nullptr, Bind::AtFirstUse},
           });
    // CLOSE_TIMEOUT is exported as a module attribute so that it can be read per call. The version
    // list is exported as a tuple of str.
    kx::export_texts(
        m, {{"CLOSE_TIMEOUT", CLOSE_TIMEOUT}, {"NATIVE_BOOKKEEPING_VERSIONS", native_bookkeeping_versions()}});
    // Sets all four patch flags to false, empties the kept-members list and creates the _MISSING
    // sentinel. apply_kestrix_sb3 and detach_kestrix_sb3 read these by name at every call.
    define_patch_state(m);
    // subproc_remotes_set looks up _ChildLink through g_module when it wraps a remote
    // SubprocVecEnv's pipes.
    define_child_link(m);
    m.def("native_bookkeeping_on", &native_bookkeeping_on,
          "True when the installed Stable-Baselines3 is a release the native DummyVecEnv bookkeeping was written for.");
    // A second call only prints the already-patched notice. A config of None is replaced by the
    // gym integration's trainer_config. SubprocVecEnv is patched only once the DummyVecEnv flag is
    // set.
    m.def("apply_kestrix_sb3", &apply_kestrix_sb3, py::arg("config"),
          "Patch Monitor, DummyVecEnv and (with DummyVecEnv patched) SubprocVecEnv, once.");
    // Kept members are restored newest first. Each _MISSING entry is deleted from its class, and
    // then every flag is reset.
    m.def("detach_kestrix_sb3", &detach_kestrix_sb3, "Give Stable-Baselines3 its own members back.");
    // Also binds the post-step and post-reset bodies under kx::wear_handler. Monitor's own
    // refusals are raised before those bodies run.
    define_monitor(m);
    define_dummy_vec_env(m);
    define_subproc_vec_env(m);
    define_vector_calls(m);
}
