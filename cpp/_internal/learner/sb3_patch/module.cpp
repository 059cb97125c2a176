// kestrix._internal.learner.sb3_patch: the Stable-Baselines3 integration (Monitor, DummyVecEnv, SubprocVecEnv).
#include "_internal/error_names.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

PYBIND11_MODULE(sb3_patch, m) {
    using namespace kx::sb3;
    using kx::Bind;
    m.doc() =
        "Stable-Baselines3 on remote environments: batched DummyVecEnv steps, SubprocVecEnv children on worker envs.";
    kx::init_runtime();
    g_module.bind(m);
    // Stable-Baselines3 and gymnasium are imported only when a patch needs them, and so is what only
    // the SubprocVecEnv patch uses (the gym worker imports gymnasium; the gym patch is its configuration's).
    g_module.collaborators(
        m, {
               {"patch_news", "kestrix._internal.console", "patch_news"},
               {"warn_news", "kestrix._internal.console", "warn_news"},
               {"VorelException", "kestrix._internal.error_relay", "VorelException"},
               {kx::err::EnvStepError, "kestrix._internal.error_model", kx::err::EnvStepError},
               {kx::err::EnvResetError, "kestrix._internal.error_model", kx::err::EnvResetError},
               {kx::err::WorkerRelayTimeoutError, "kestrix._internal.error_model", kx::err::WorkerRelayTimeoutError},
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
    kx::export_texts(m, {{"CALL_TIMEOUT", CALL_TIMEOUT},
                         {"CLOSE_TIMEOUT", CLOSE_TIMEOUT},
                         {"NATIVE_BOOKKEEPING_VERSIONS", native_bookkeeping_versions()}});
    define_patch_state(m);
    define_child_link(m);

    m.def("native_bookkeeping_on", &native_bookkeeping_on,
          "True when the installed Stable-Baselines3 is a release the native DummyVecEnv bookkeeping was written for.");
    m.def("apply_kestrix_sb3", &apply_kestrix_sb3, py::arg("config"),
          "Patch Monitor, DummyVecEnv and (with DummyVecEnv patched) SubprocVecEnv, once.");
    m.def("detach_kestrix_sb3", &detach_kestrix_sb3, "Give Stable-Baselines3 its own members back.");
    m.def("patch_gym_monitor", &patch_gym_monitor, "Add post_step and post_reset to Monitor.");
    m.def("patch_dummy_vec_env", &patch_dummy_vec_env, "Batched step and reset for remote DummyVecEnvs.");
    m.def("patch_subproc_vec_env", &patch_subproc_vec_env, py::arg("config"),
          "SubprocVecEnv children on worker environments, one session per construction.");
    m.def("_kxr_close", &kxr_patched_close, py::arg("self"),
          "Close a remote DummyVecEnv: its loop, then its sub-environments (only their Monitor files once the "
          "trainer has shut down).");
    // What follows a Monitor's refusals runs under the failure wrapper; the refusals are raised as
    // Stable-Baselines3's own Monitor raises them.
    m.def("_monitor_post_step_body", &monitor_post_step_body, py::arg("self"), py::arg("result"));
    kx::wear_handler(m, "_monitor_post_step_body", nullptr, nullptr);
    m.def("_monitor_post_reset_body", &monitor_post_reset_body, py::arg("self"), py::arg("result"));
    kx::wear_handler(m, "_monitor_post_reset_body", nullptr, nullptr);
    m.def("_build_step_kwargs", &build_step_kwargs, py::arg("entry"));
    m.def("_build_reset_kwargs", &build_reset_kwargs, py::arg("entry"));
    m.def("custom_pre_step", &custom_pre_step, py::arg("self"));
    m.def("custom_vorel_step", &custom_vorel_step, py::arg("self"), py::arg("requests"));
    m.def("custom_post_step", &custom_post_step, py::arg("self"), py::arg("results"));
    m.def("custom_step", &custom_step, py::arg("self"), "The batched step_wait of a remote DummyVecEnv.");
    m.def("custom_pre_reset", &custom_pre_reset, py::arg("self"));
    m.def("custom_vorel_reset", &custom_vorel_reset, py::arg("self"), py::arg("requests"));
    m.def("custom_post_reset", &custom_post_reset, py::arg("self"), py::arg("results"));
    m.def("custom_reset", &custom_reset, py::arg("self"), "The batched reset of a remote DummyVecEnv.");
    // The batched calls of a remote DummyVecEnv: a failure becomes the step's or the reset's error.
    m.def("_remote_step_wait", &custom_step, py::arg("self"));
    kx::wear_handler(m, "_remote_step_wait", kx::err::EnvStepError, nullptr, /*announce=*/true);
    m.def("_remote_reset", &custom_reset, py::arg("self"));
    kx::wear_handler(m, "_remote_reset", kx::err::EnvResetError, nullptr, /*announce=*/true);
    m.def("_remote_routes", &remote_routes, py::arg("self"),
          "Each sub-environment's (handler, gateway, request target, env key), or None unless all are remote.");
    m.def("_factory_child_env", &factory_child_env, py::arg("session"), py::arg("index"), py::arg("factory"),
          "A SubprocVecEnv child's environment: the caller's factory, its gym.make a GymWorker on env runner index.");
    m.def("_factory_child_make", &factory_child_make, py::arg("state"), py::arg("id"),
          "gym.make (by any of its names) while a SubprocVecEnv child runs the caller's factory.");
    m.def("_extract_env_meta", &extract_env_meta, py::arg("factory"),
          "(env id, entry-point text) of a make_vec_env factory; the entry point only for non-gymnasium ids.");
    m.def("_set_sb3_subproc_config", &set_sb3_subproc_config, py::arg("config"), py::arg("worker_index"),
          py::arg("env_id"), py::arg("entry_point"), py::arg("make_options") = py::none());
}
