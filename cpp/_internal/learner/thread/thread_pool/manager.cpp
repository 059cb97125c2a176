// manager.cpp: ThreadEnvManager: makes a GroupedGymEnvWrapper on the gateway the pool assigns, and disables its
// wrappers.
//
// The weak set of wrappers is filled by threads that make environments while the pool's shutdown
// may be reading it on another thread; a lock of the manager's own keeps the two apart.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "pool.hpp"
#include "runtime/errors.hpp"
#include "runtime/held.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::pool {

// Registers itself as the pool's env_manager, replacing any earlier manager, so the pool's
// shutdown disables only this manager's wrappers. The WeakSet holds no wrapper alive: a wrapper
// dropped elsewhere leaves the record by itself.
void manager_init(py::object self, py::object pool) {
    self.attr("pool") = pool;
    pool.attr("env_manager") = self;
    self.attr("wrappers") = kx::global("weakref", "WeakSet")();
    self.attr("_lock") = kx::global("threading", "Lock")();
}

py::object create_gym_env(py::object self, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    py::tuple assigned = self.attr("pool").attr("assign_gym_worker")();
    // The gateway, runner index and env number always come from the pool's assignment. A caller
    // passing any of them as well would give the constructor a keyword twice, so this raises the
    // same TypeError text Python gives for that.
    for (const char* name : {KW_GATEWAY, KW_RUNNER_INDEX, KW_ENV_NUMBER}) {
        if (kwargs.contains(name)) {
            kx::raise(PyExc_TypeError,
                      std::string("create_gym_env() got multiple values for keyword argument '") + name + "'");
        }
    }
    py::object wrapper = g_module("GroupedGymEnvWrapper")(
        py::arg("gateway") = assigned[0], py::arg("runner_index") = assigned[1], py::arg("env_number") = assigned[2],
        py::arg("env_id") = env_id, py::arg("num_envs") = num_envs, **kwargs);
    {
        // The lock covers only the insertion, because shutdown_wrappers may be reading the set on
        // another thread at the same moment.
        kx::Held held(self.attr("_lock"));
        self.attr("wrappers").attr("add")(wrapper);
    }
    return wrapper;
}

void shutdown_wrappers(py::object self) {
    py::list snapshot;
    {
        kx::Held held(self.attr("_lock"));
        // Copies the set under the lock and then works outside it, so the wrapper code run below
        // never holds the manager's lock.
        snapshot = py::list(self.attr("wrappers"));
    }
    for (auto wrapper : snapshot) {
        // Emptying __dict__ drops every attribute the wrapper had (its gateway included), so
        // nothing is sent to the worker. Setting aborted afterwards can raise AttributeError on a
        // class that refuses it; that is tolerated, and any other error propagates.
        py::object(wrapper.attr("__dict__")).attr("clear")();
        try {
            wrapper.attr("aborted") = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
    }
    // Taken again to empty the record once every wrapper in the snapshot has been disabled.
    kx::Held held(self.attr("_lock"));
    self.attr("wrappers").attr("clear")();
}

void define_manager(py::module_& m) {
    py::object none = py::none();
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
}

}  // namespace kx::pool
