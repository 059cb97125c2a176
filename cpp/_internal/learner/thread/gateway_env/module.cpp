// kestrix._internal.learner.thread.gateway_env: GroupedGymEnvWrapper, the gym environment handed to training code.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/made_wrappers.hpp"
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
    py::object none = py::none();
    py::object gym = import_gym();
    m.attr("gym") = gym;
    g_module.collaborators(m, {
                                  {"np", "numpy"},
                                  {"EnvGateway", "kestrix._internal.learner.thread.gateway_loop", "EnvGateway"},
                                  {"space_from_dict", "kestrix._internal.codec", "space_from_dict"},
                              });

    py::object cls = kx::make_class("GroupedGymEnvWrapper", m.attr("__name__"), py::make_tuple(gym.attr("Env")));
    cls.attr("__doc__") = "One remote gym environment (or vector group) reached through an EnvGateway.";
    // gym.Env defines these as Python functions, which def_method would try to overload: shadow them first.
    for (const char* inherited : {"step", "reset", "close", "render"}) py::setattr(cls, inherited, none);
    kx::def_method(cls, "__init__", &init, py::arg("gateway"), py::arg("runner_index"), py::arg("env_number"),
                   py::arg("env_id"), py::arg("num_envs") = none);
    kx::def_method(cls, "make_gateway_env", &make_gateway_env, py::arg("env_key"), py::arg("framework"),
                   py::arg("env_id"), py::arg("num_envs") = none, py::arg("make_option") = none,
                   py::arg("entry_point") = none,
                   "Make the environment (single or vector); (key, obs space, action space).");
    kx::def_method(cls, "_make_call", &make_call, py::arg("env_key"), py::arg("framework"), py::arg("env_id"),
                   py::arg("entry_point") = none, py::arg("make_option") = none);
    kx::def_method(cls, "_make_vec_call", &make_vec_call, py::arg("env_key"), py::arg("framework"), py::arg("env_id"),
                   py::arg("num_envs"), py::arg("entry_point") = none);
    kx::def_method(cls, "step", &step, py::arg("action"), "Step the remote environment.");
    kx::def_method(cls, "pre_step", &pre_step, py::arg("action"), "Send the step; this environment's share or None.");
    kx::def_method(cls, "post_step", &post_step, py::arg("result"), "Turn a step share into the five step results.");
    kx::def_method(cls, "reset", &reset, py::arg("seed") = none, py::arg("options") = none,
                   "Reset the remote environment.");
    kx::def_method(cls, "pre_reset", &pre_reset, py::arg("seed") = none, py::arg("options") = none,
                   "Send the reset; this environment's share or None.");
    kx::def_method(cls, "post_reset", &post_reset, py::arg("result"), "Turn a reset share into (obs, info).");
    kx::def_method(cls, "close", &kx::gateway_env::close, "Close the remote environment.");
    kx::def_method(cls, "_reopen", &reopen, "Make the closed environment again on its env runner.");
    kx::def_property(cls, kx::learner::made_wrappers::HAS_RESET_PROPERTY, &kx::learner::made_wrappers::has_reset,
                     "OrderEnforcing's has_reset, when the make added that wrapper.");
    kx::def_method(cls, "render", &kx::gateway_env::render, "Refused: frames are not served remotely.");
    kx::def_method(cls, "_abort_step", &abort_step);
    kx::def_method(cls, "_abort_reset", &abort_reset);
    kx::def_method(cls, "_get_dummy_step_results", &dummy_step_results);
    kx::def_method(cls, "_get_dummy_reset", &dummy_reset);

    kx::wear_handler(cls, "__init__", kx::err::EnvMakeError, nullptr, true);
    kx::wear_handler(cls, "step", kx::err::EnvStepError, nullptr, true);
    kx::wear_handler(cls, "pre_step", kx::err::EnvStepError, nullptr, true);
    // The post halves convert too (a vector step calls them after its own request, outside step):
    // a failure is announced where it is converted, so it has its one line on every path.
    kx::wear_handler(cls, "post_step", kx::err::EnvStepError, nullptr, true);
    kx::wear_handler(cls, "reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "pre_reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "post_reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "close", kx::err::EnvCloseError, nullptr, true);
    kx::wear_handler(cls, "_reopen", kx::err::EnvResetError, nullptr, true);
    sign(cls, "reset", "def f(self, seed=None, options=None): pass");
    sign(cls, "step", "def f(self, action): pass");
    m.attr("GroupedGymEnvWrapper") = cls;
    m.def("_step_problem", &step_problem, py::arg("wrapper"), py::arg("share"),
          "What the wrapper's reply check finds wrong with a step share, or None.");
}
