// kestrix._internal.environment.env_group: the simulator's MultiAgentEnv.
#include "_internal/environment/env_group/env_group.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

PYBIND11_MODULE(env_group, m) {
    m.doc() = "A group of single-agent gymnasium environments of one id presented as one multi-agent environment.";
    kx::init_runtime();
    kx::env_group::g_module.bind(m);
    // MultiAgentEnv.__init__ reads gym from this module's namespace at each call, so whatever this
    // attribute holds supplies the make it uses.
    m.attr("gym") = py::module_::import("gymnasium");
    kx::env_group::define_multi_agent_env(m);
}
