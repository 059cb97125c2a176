// kestrix._internal.learner.sb3_patch: the Stable-Baselines3 integration (Monitor, DummyVecEnv, SubprocVecEnv).
#include "runtime/pybind.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

PYBIND11_MODULE(sb3_patch, m) {
    using namespace kx::sb3;
    m.doc() = "Stable-Baselines3 on remote environments: batched DummyVecEnv steps, SubprocVecEnv children on worker envs.";
    kx::init_runtime();
    g_module.bind(m);
    // Stable-Baselines3 itself is imported only when a patch runs.
    m.attr("np") = py::module_::import("numpy");
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("_global_num_workers") = py::module_::import("kestrix._internal.learner.gym_patch").attr("_global_num_workers");
    m.attr("patch_news") = py::module_::import("kestrix._internal.console").attr("patch_news");
    py::module_ error_relay = py::module_::import("kestrix._internal.error_relay");
    m.attr("VorelHandler") = error_relay.attr("VorelHandler");
    m.attr("VorelException") = error_relay.attr("VorelException");
    m.attr("EnvStepError") = kx::learner::error_class("EnvStepError");
    m.attr("EnvResetError") = kx::learner::error_class("EnvResetError");

    for (const char* flag : {"_IS_SB3_PATCHED", "_IS_S3B_GYM_MONITOR_PATCHED", "_IS_S3B_DUMMY_VEC_ENV_PATCHED",
                             "_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"})
        m.attr(flag) = false;
    m.attr("_orig_sb3_monitor") = py::none();
    m.attr("_orig_sb3_dummy_vec_env") = py::none();
    m.attr("CALL_TIMEOUT") = CALL_TIMEOUT;
    m.attr("_wait_requests") = py::module_::import("kestrix._internal.learner.thread.gateway_loop").attr("_wait_requests");
    // What the patches replaced or added, for detach: (class, name, member or _MISSING).
    m.attr("_kept_members") = py::list();
    m.attr("_MISSING") = kx::make_class("_Missing", m.attr("__name__"))();
    m.attr("_subproc_sessions") = 0;
    m.attr("_global_subproc_config") = py::none();

    py::object link = kx::make_class("_ChildLink", m.attr("__name__"));
    link.attr("__doc__") = "The parent's end of a remote SubprocVecEnv child's pipe: raises the child's failures.";
    kx::def_method(link, "__init__", &child_link_init, py::arg("conn"), py::arg("group"), py::arg("owner"),
                   py::arg("index"));
    kx::def_method(link, "send", &child_link_send, py::arg("message"), "Send a command; the child owes one answer.");
    kx::def_method(link, "recv", &child_link_recv, "The child's answer; its failure raised, the others' answers read.");
    kx::def_method(link, "close", &child_link_close, "Close the pipe.");
    kx::def_method(link, "__reduce__", &child_link_reduce, "Pickled as the bare pipe end.");
    m.attr("_ChildLink") = link;

    m.def("_kxr_close", &kxr_patched_close, py::arg("self"),
          "Close a remote DummyVecEnv: its loop, then its sub-environments (only their Monitor files once the "
          "trainer has shut down).");
    m.def("_monitor_post_step", &monitor_post_step_body, py::arg("self"), py::arg("result"));
    m.def("_monitor_post_reset", &monitor_post_reset_body, py::arg("self"), py::arg("result"));
    m.def("apply_kestrix_sb3", &apply_kestrix_sb3, py::arg("config"),
          "Patch Monitor, DummyVecEnv and (with DummyVecEnv patched) SubprocVecEnv, once.");
    m.def("detach_kestrix_sb3", &detach_kestrix_sb3, "Give Stable-Baselines3 its own members back.");
    m.def("patch_gym_monitor", &patch_gym_monitor, "Add post_step and post_reset to Monitor.");
    m.def("patch_dummy_vec_env", &patch_dummy_vec_env, "Batched step and reset for remote DummyVecEnvs.");
    m.def("patch_subproc_vec_env", &patch_subproc_vec_env, py::arg("config"),
          "SubprocVecEnv children on worker environments, one session per construction.");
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
    m.def("_remote_routes", &remote_routes, py::arg("self"),
          "Each sub-environment's (handler, gateway, request target, env key), or None unless all are remote.");
    m.def("_extract_env_meta", &extract_env_meta, py::arg("factory"),
          "(env id, entry-point text) of a make_vec_env factory; the entry point only for non-gymnasium ids.");
    m.def("_set_sb3_subproc_config", &set_sb3_subproc_config, py::arg("config"), py::arg("worker_index"),
          py::arg("env_id"), py::arg("entry_point"), py::arg("make_options") = py::none());
}
