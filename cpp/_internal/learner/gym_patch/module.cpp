// kestrix._internal.learner.gym_patch: the trainer role's gym integration (session, pool, make functions, registrations).
#include "runtime/pybind.hpp"

#include "gym_patch.hpp"
#include "runtime/coro.hpp"

PYBIND11_MODULE(gym_patch, m) {
    using namespace kx::gym_patch;
    m.doc() = "gym.make, gym.make_vec and gym.register served by env runners through the thread gateway.";
    kx::init_runtime();
    g_module.bind(m);
    py::module_ gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;
    m.attr("EnvSpec") = gym.attr("envs").attr("registration").attr("EnvSpec");
    m.attr("registry") = gym.attr("registry");
    m.attr("Trainer") = py::module_::import("kestrix._internal.learner.trainer_session").attr("Trainer");
    m.attr("VorelNode") = py::module_::import("kestrix._internal.node_core").attr("VorelNode");
    py::module_ console = py::module_::import("kestrix._internal.console");
    m.attr("patch_news") = console.attr("patch_news");
    m.attr("safe_print") = console.attr("safe_print");
    py::module_ pool = py::module_::import("kestrix._internal.learner.thread.thread_pool");
    m.attr("ThreadEnvManager") = pool.attr("ThreadEnvManager");
    m.attr("ThreadWorkerPool") = pool.attr("ThreadWorkerPool");

    py::object none = py::none();
    m.attr("_IS_GYM_PATCHED") = false;
    for (const char* name : {"_ORIGINAL_GYM_MAKE", "_ORIGINAL_GYM_MAKE_VEC", "_ORIGINAL_GYM_VECTOR_MAKE",
                             "_ORIGINAL_GYM_REGISTER", "_PATCHED_GYM_MAKE", "_PATCHED_GYM_MAKE_VEC",
                             "_PATCHED_GYM_VECTOR_MAKE", "_global_gateway_pool", "_global_session_request",
                             "_global_session_config",
                             "_global_trainer_config"})
        m.attr(name) = none;
    m.attr("_global_kestrix_registry") = py::dict();
    m.attr("_session_lock") = py::module_::import("threading").attr("Lock")();
    m.attr("_global_num_workers") = 0;
    m.attr("ID_PREFIX") = ID_PREFIX;

    m.def("apply_kestrix_gym", &apply_kestrix_gym, py::arg("ws_url"), py::arg("api_key"), py::arg("worker_id"),
          py::arg("num_workers"), py::arg("num_env_runners"),
          "Patch gym (the session and the gateway pool are made with the first environment); the trainer "
          "configuration, or None when gym is already patched.");
    m.def("gateway_pool", &gateway_pool, "The gateway pool; the first call opens its session.");
    m.def("detach_kestrix_gym", &detach_kestrix_gym, "Give gym its own make functions and register back.");
    m.def("patch_gym_functions", &patch_gym_functions, py::arg("config"),
          "Keep gym's make functions and install the remote ones.");
    m.def("custom_make", &custom_make, py::arg("id"), "gym.make served by an env runner; made locally on failure.");
    m.def("custom_make_vec", &custom_make_vec, py::arg("id"), py::arg("num_envs") = 1,
          "gym.make_vec served by an env runner; made locally on failure.");
    m.def("_register_hook", &register_hook, py::arg("id"), py::arg("entry_point") = none,
          "gym.register: the id is registered with gymnasium and made through the gateway.");
    m.def("_kestrix_register", &kestrix_register, py::arg("env_id"), py::arg("entry_point"), py::arg("config"),
          "Register env_id with gymnasium under a forwarding entry point and remember its entry text.");
    m.def("_forward_entry_point", &forward_entry_point, py::arg("env_id"), py::arg("original"),
          "The entry point of a hooked id: the gateway while patched, the registered entry point otherwise.");
    m.def("entry_text", &entry_text, py::arg("entry_point"),
          "'module:name' of a callable entry point, a text one unchanged; None for a callable without those names.");
    m.def("_make_wrapped_single", &make_wrapped_single, py::arg("id"), py::arg("wrappers"),
          "One remote sub-environment of a sync make_vec: gym.make(id, **kwargs), then each wrapper.");
    define_remote_vector_env(m);
    m.def("gateway_entry_point", &gateway_entry_point, py::arg("env_id"),
          "A gateway environment of a hooked id, made with the call's keyword arguments.");
}
