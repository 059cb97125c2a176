// kestrix._internal.learner.thread.gateway_env: GroupedGymEnvWrapper, the gym environment handed to training code.
#include "_internal/error_names.hpp"
#include "_internal/learner/thread/gateway_loop/link.hpp"
#include "env.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(gateway_env, m) {
    using namespace kx::gateway_env;
    m.doc() =
        "GroupedGymEnvWrapper: a gym environment whose make, reset, step and close travel through an env gateway.";
    kx::init_runtime();
    g_module.bind(m);
    py::object gym = import_gym();
    m.attr("gym") = gym;
    g_module.collaborators(m, {
                                  {"np", "numpy"},
                                  {"EnvGateway", "kestrix._internal.learner.thread.gateway_loop", "EnvGateway"},
                                  {"space_from_dict", "kestrix._internal.codec", "space_from_dict"},
                              });
    define_env(m);
    // The gateway's link, looked up now: a close at interpreter exit (a vector environment's
    // finalizer) reads it when imports no longer work.
    kx::gateway::link();
    m.def("_step_problem", &step_problem, py::arg("wrapper"), py::arg("share"),
          "What the wrapper's reply check finds wrong with a step share, or None.");
}
