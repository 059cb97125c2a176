// kestrix._internal.learner.gym_patch: the trainer role's gym integration (session, pool, make functions,
// registrations).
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
               {"gym_registration", "gymnasium.envs.registration"},
               {"gym_spaces", "gymnasium.spaces"},
               {"gym_vector", "gymnasium.vector"},
               {"batch_space", "gymnasium.vector.utils", "batch_space"},
               {"Trainer", "kestrix._internal.learner.trainer_session", "Trainer"},
               {"VorelException", "kestrix._internal.error_relay", "VorelException"},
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
    define_patch_state(m);

    m.def("apply_kestrix_gym", &apply_kestrix_gym, py::arg("ws_url"), py::arg("api_key"), py::arg("worker_id"),
          py::arg("num_workers") = py::none(), py::arg("num_env_runners") = py::none(),
          "Patch gym (the session and the gateway pool are made with the first environment); the trainer "
          "configuration, or None when gym is already patched. Counts left open take the server's grants, "
          "and the environments then share one env runner: one request per vector step.");
    m.def("trainer_config", &trainer_config,
          "The trainer configuration that apply_kestrix_gym made (url, api_key, worker_id), or None while unpatched.");
    m.def("kestrix_registry", &kestrix_registry,
          "The ids registered through the gym hook, mapped to their entry points (read it anew: detach replaces it).");
    m.def("gateway_pool", &gateway_pool, "The gateway pool; the first call opens its session.");
    m.def("detach_kestrix_gym", &detach_kestrix_gym, "Give gym its own make functions and register back.");
    m.def("patch_gym_functions", &patch_gym_functions, py::arg("config"),
          "Keep gym's make functions and install the remote ones.");
    m.def("custom_make", &custom_make, py::arg("id"), "gym.make served by an env runner; made locally on failure.");
    m.def("custom_make_vec", &custom_make_vec, py::arg("id"), py::arg("num_envs") = 1,
          "gym.make_vec served by an env runner; made locally on failure.");
    m.def("_register_hook", &register_hook, py::arg("id"), py::arg("entry_point") = py::none(),
          "gym.register: the id is registered with gymnasium and made through the gateway.");
    m.def("_kestrix_register", &kestrix_register, py::arg("env_id"), py::arg("entry_point"), py::arg("config"),
          "Register env_id with gymnasium under a forwarding entry point and remember its entry text.");
    m.def("_forward_entry_point", &forward_entry_point, py::arg("env_id"), py::arg("original"),
          "The entry point of a hooked id: the gateway while patched, the registered entry point otherwise.");
    m.def("_registered_entry_point", &registered_entry_point, py::arg("id"),
          "The entry point that travels with a remote make of id; None when there is none.");
    m.def("entry_text", &entry_text, py::arg("entry_point"),
          "'module:name' of a callable entry point, a text one unchanged; None for a callable without those names.");
    m.def("_make_wrapped_single", &make_wrapped_single, py::arg("id"), py::arg("wrappers"),
          "One remote sub-environment of a sync make_vec: gym.make(id, **kwargs), then each wrapper.");
    define_remote_vector_env(m);
    define_sync_vector(m);
    m.def("_async_child_env", &async_child_env, py::arg("plan"), py::arg("index"), py::arg("factory"),
          "An AsyncVectorEnv sub-environment: the factory run with gym.make standing for a GymWorker on its runner.");
    m.def("_async_child_make", &async_child_make, py::arg("state"), py::arg("id"),
          "gym.make inside an AsyncVectorEnv factory: a GymWorker on the sub-environment's env runner.");
    m.def("_open_own_session", &open_own_session_py, py::arg("config"), py::arg("children"), py::arg("kind"),
          py::arg("label"), "A session of `children` env runners under a worker id of its own (label and count).");
    m.def("_end_own_session", &end_own_session_py, py::arg("session"), py::arg("not_ended"),
          "End a session opened by _open_own_session, bounded and never raised.");
    m.def("_remote_make_keywords", &remote_make_keywords, py::arg("id"),
          "The keywords of a remote make of id: make_option and entry_point, as gym.make sends them.");
    m.def("_raise_where_gymnasium_decides", &raise_where_gymnasium_decides, py::arg("id"),
          "Raise gymnasium's own error for a deprecated or missing version of a name registered here.");
    m.def("_made_here", &made_here, py::arg("id"),
          "True for an id whose code the simulator's operator does not admit: every make of it is local.");
    m.def("_refused_by_operator", &refused_by_operator, py::arg("exc"),
          "True when exc's chain holds the simulator operator's refusal of an environment's code.");
    m.def("_make_vec_here_from_now_on", &make_vec_here_from_now_on, py::arg("id"), py::arg("exc"),
          "Make id locally from now on; the fallback line is printed once per id (False when it was already).");
    m.def("_remote_make_plan", &remote_make_plan, py::arg("id"),
          "(env id, id, create_gym_env keywords) of a remote make of id (an id text or an EnvSpec), as gym.make "
          "makes it; None when gymnasium makes it itself.");
    m.def("_describe", &describe_py, py::arg("env"), py::arg("id"),
          "Give a remote environment the EnvSpec and render_mode gymnasium's make gives a local one.");
    m.def("_gymnasium_make", &gymnasium_make, "gymnasium's own make, also while the patch sits on its names.");
    m.def("gateway_entry_point", &gateway_entry_point, py::arg("env_id"),
          "A gateway environment of a hooked id, made with the call's keyword arguments.");
}
