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
    g_module.collaborators(
        m, {
               {"EnvGateway", "kestrix._internal.learner.thread.gateway_loop", "EnvGateway"},
               {"GroupedGymEnvWrapper", "kestrix._internal.learner.thread.gateway_env", "GroupedGymEnvWrapper"},
               {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
           });
    define_pool(m);
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
    publish_current_pool(m);
    define_manager(m);
    // At exit, a pool left current is shut down (each pool's own hook usually got there first).
    m.def("_shutdown_leftover_pool", &shutdown_leftover_pool, "Shut down ThreadWorkerPool._instance, if any.");
    kx::global("atexit", "register")(m.attr("_shutdown_leftover_pool"));
}
