// kestrix._internal.learner.thread.thread_pool: ThreadWorkerPool and ThreadEnvManager, the trainer process's gateways.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/singletons.hpp"
#include "pool.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(thread_pool, m) {
    using namespace kx::pool;
    m.doc() = "ThreadWorkerPool (one gateway per worker, env runners assigned round robin) and ThreadEnvManager.";
    kx::init_runtime();
    g_module.bind(m);
    py::object none = py::none();
    g_module.collaborators(
        m, {
               {"EnvGateway", "kestrix._internal.learner.thread.gateway_loop", "EnvGateway"},
               {"GroupedGymEnvWrapper", "kestrix._internal.learner.thread.gateway_env", "GroupedGymEnvWrapper"},
               {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
           });

    py::object pool = kx::make_class("ThreadWorkerPool", m.attr("__name__"));
    pool.attr("__doc__") = "The trainer process's env gateways: one per worker, env runners spread over them.";
    kx::def_method(pool, "__init__", &init, py::arg("cfg"));
    kx::def_method(pool, "_init_runners", &init_runners, "Build the gateways and register every env runner.");
    kx::def_method(pool, "assign_gym_worker", &assign_gym_worker,
                   "The next (gateway, env-runner index, env number), round robin over the env runners.");
    kx::def_method(pool, "shutdown", &shutdown, py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("escalate") = false,
                   "Shut every gateway down and disable the latest manager's environments; once.");
    kx::def_method(pool, "__enter__", &enter);
    kx::def_method(pool, "__exit__", &kx::pool::exit);
    kx::wear_handler(pool, "__init__", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "_init_runners", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "assign_gym_worker", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "shutdown", kx::err::ShutdownCrashedError, nullptr);
    m.attr("ThreadWorkerPool") = pool;
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
    publish_current_pool(m);

    py::object manager = kx::make_class("ThreadEnvManager", m.attr("__name__"));
    manager.attr("__doc__") = "Makes environments on the gateways its pool assigns and keeps a weak record of them.";
    kx::def_method(manager, "__init__", &manager_init, py::arg("pool"));
    kx::def_method(manager, "create_gym_env", &create_gym_env, py::arg("env_id"), py::arg("num_envs") = none,
                   "Make one remote environment (a vector group when num_envs is given).");
    kx::def_method(manager, "shutdown_wrappers", &shutdown_wrappers,
                   "Disable every live environment this manager made (no close is sent).");
    kx::wear_handler(manager, "__init__", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(manager, "create_gym_env", kx::err::GymWorkerStartupError, nullptr, true);
    m.attr("ThreadEnvManager") = manager;

    // At exit, a pool left current is shut down (each pool's own hook usually got there first).
    m.def("_shutdown_leftover_pool", &shutdown_leftover_pool, "Shut down ThreadWorkerPool._instance, if any.");
    kx::global("atexit", "register")(m.attr("_shutdown_leftover_pool"));
}
