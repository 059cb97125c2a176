// multi_agent.cpp: MultiAgentEnv: N environments of one id as agents "0".."N-1", stepped by agent-keyed maps.
//
// Done flags: an agent counts once however it ended. The whole group is over when every agent has
// terminated or been truncated (|terminated ∪ truncated| == N); summing the two set sizes would
// count an agent that reported both twice, reading "over" too early and "not over" after the last
// agent finished. The truncated flag is RLlib's: every agent truncated.
#include <algorithm>
#include <string>

#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/env_group/env_group.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::env_group {

kx::ModuleGlobals g_module;

namespace {

py::handle builtins_attr(const char* name) { return kx::keep_forever(py::module_::import("builtins").attr(name)); }

// The agent count from the constructor's keywords: `num_envs`, 1 when absent; range() refuses
// a count that is not an integer with the interpreter's TypeError, as the count is used there.
Py_ssize_t agent_count(py::dict& kwargs) {
    py::object count = kwargs.attr("pop")(wire::KEY_NUM_ENVS, py::int_(DEFAULT_AGENTS));
    static py::handle range = builtins_attr("range");
    return static_cast<Py_ssize_t>(py::len(range(count)));
}

void init(py::object self, py::object env_id, py::kwargs kwargs) {
    py::dict options(kwargs);
    Py_ssize_t n = agent_count(options);
    py::object make = g_module("gym").attr("make");
    py::list envs;
    for (Py_ssize_t i = 0; i < n; ++i) envs.append(make(env_id));
    py::list agent_ids;
    py::dict agent_index;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::str aid(std::to_string(i));
        agent_ids.append(aid);
        agent_index[aid] = py::int_(i);
    }
    py::dict observation_space, action_space;
    for (Py_ssize_t i = 0; i < n; ++i) observation_space[agent_ids[i]] = envs[i].attr("observation_space");
    for (Py_ssize_t i = 0; i < n; ++i) action_space[agent_ids[i]] = envs[i].attr("action_space");
    self.attr("envs") = envs;
    self.attr("agent_ids") = agent_ids;
    self.attr("agent_index") = agent_index;
    // Copies (py::list of a list would be the same list): close empties agent_ids, not these.
    self.attr("agents") = agent_ids.attr("copy")();
    // RLlib's multi-agent interface reads the agents it may ever see and the per-agent spaces
    // under these names; they are the same objects as the group's own.
    self.attr("possible_agents") = agent_ids.attr("copy")();
    self.attr("observation_space") = observation_space;
    self.attr("action_space") = action_space;
    self.attr("observation_spaces") = observation_space;
    self.attr("action_spaces") = action_space;
    self.attr("terminated_agents") = py::set();
    self.attr("truncated_agents") = py::set();
}

py::object make(py::object cls, py::object env_id, py::kwargs kwargs) { return cls(env_id, **kwargs); }

// make_vec(cls, env_id, num_envs, **kwargs), its arguments parsed here: a count given both by
// position and as the keyword `num_envs` must fail with the interpreter's own text for a keyword
// given twice, not with the binding layer's list of signatures.
py::object make_vec(py::args args, py::kwargs kwargs) {
    if (py::len(args) == 0) kx::raise(PyExc_TypeError, "make_vec() needs the class it is called on");
    py::object cls = args[0];
    std::string owner = py::str(cls.attr("__qualname__"));
    py::dict options(kwargs);
    auto take = [&](size_t position, const char* name) -> py::object {
        bool keyword = options.contains(name);
        if (py::len(args) > position) {
            if (keyword)
                kx::raise(PyExc_TypeError, owner + "() got multiple values for keyword argument '" + name + "'");
            return args[position];
        }
        if (!keyword) kx::raise(PyExc_TypeError, owner + ".make_vec() missing required argument: '" + name + "'");
        return options.attr("pop")(name);
    };
    if (py::len(args) > 3) {
        kx::raise(PyExc_TypeError, owner + ".make_vec() takes 3 positional arguments but " +
                                       std::to_string(py::len(args)) + " were given");
    }
    py::object env_id = take(1, "env_id");
    py::object num_envs = take(2, wire::KEY_NUM_ENVS);
    options[wire::KEY_NUM_ENVS] = num_envs;
    return cls(env_id, **options);
}

// Each agent gets its own seed (seed + its index), so seeded agents of one group do not all
// replay the same episode; no seed stays no seed.
py::tuple reset(py::object self, py::object seed, py::object options) {
    py::dict obs, infos;
    self.attr("terminated_agents") = py::set();
    self.attr("truncated_agents") = py::set();
    py::list agent_ids = self.attr("agent_ids");
    py::list envs = self.attr("envs");
    py::handle k_seed = KX_NAME("seed");
    py::handle k_options = KX_NAME("options");
    size_t n = std::min(py::len(agent_ids), py::len(envs));
    for (size_t i = 0; i < n; ++i) {
        py::object agent_seed = seed.is_none() ? seed : seed + py::int_(i);
        py::dict kw;
        kw[k_seed] = agent_seed;
        kw[k_options] = options;
        auto [o, info] = kx::env::unpack_exact<2>(envs[i].attr("reset")(**kw));
        obs[agent_ids[i]] = o;
        infos[agent_ids[i]] = info;
    }
    return py::make_tuple(obs, infos);
}

py::tuple step(py::object self, py::object action_dict) {
    py::dict obs, rewards, terminateds, truncateds, infos;
    if (!PyDict_Check(action_dict.ptr())) {
        kx::raise(PyExc_ValueError, std::string(NOT_A_DICT_TEXT) + Py_TYPE(action_dict.ptr())->tp_name);
    }
    py::dict agent_index = self.attr("agent_index");
    py::list envs = self.attr("envs");
    py::set terminated_agents = self.attr("terminated_agents");
    py::set truncated_agents = self.attr("truncated_agents");
    py::handle k_step = KX_NAME("step");
    PyObject *aid, *action;
    Py_ssize_t pos = 0;
    py::dict actions = py::reinterpret_borrow<py::dict>(action_dict);
    while (PyDict_Next(actions.ptr(), &pos, &aid, &action)) {
        py::handle agent(aid);
        PyObject* index = PyDict_GetItemWithError(agent_index.ptr(), aid);
        if (!index) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, aid);
            throw py::error_already_set();
        }
        py::object env = envs[py::reinterpret_borrow<py::object>(index)];
        PyObject* r = PyObject_CallMethodOneArg(env.ptr(), k_step.ptr(), action);
        if (!r) throw py::error_already_set();
        auto [o, reward, terminated, truncated, info] = kx::env::unpack_exact<5>(py::reinterpret_steal<py::object>(r));
        obs[agent] = o;
        rewards[agent] = reward;
        terminateds[agent] = terminated;
        truncateds[agent] = truncated;
        infos[agent] = info;
        if (kx::truthy(terminated)) terminated_agents.add(agent);
        if (kx::truthy(truncated)) truncated_agents.add(agent);
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(envs));
    Py_ssize_t done = static_cast<Py_ssize_t>(py::len(terminated_agents));
    for (auto agent : truncated_agents)
        if (!terminated_agents.contains(agent)) ++done;
    py::handle k_all = KX_NAME(ALL_AGENTS_KEY);
    terminateds[k_all] = py::bool_(done == n);
    truncateds[k_all] = py::bool_(static_cast<Py_ssize_t>(py::len(truncated_agents)) == n);
    return py::make_tuple(obs, rewards, terminateds, truncateds, infos);
}

void close(py::object self) {
    py::list envs = self.attr("envs");
    for (auto env : envs) env.attr("close")();
    envs.attr("clear")();
    // observation_spaces / action_spaces are the same maps as the two below; `agents` and
    // `possible_agents` keep naming the agents the group had.
    for (const char* name :
         {"observation_space", "action_space", "agent_ids", "agent_index", "terminated_agents", "truncated_agents"})
        self.attr(name).attr("clear")();
}

}  // namespace

void define_multi_agent_env(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "N single-agent gymnasium environments of one id as one multi-agent environment: agents '0'..'N-1', "
        "maps keyed by agent id, whole-group flags under '__all__'.");
    py::object cls = kx::make_class("MultiAgentEnv", m.attr("__name__"), py::tuple(), ns);
    py::object none = py::none();
    kx::def_method(cls, "__init__", &init, py::arg("env_id"));
    kx::def_classmethod(cls, "make", &make, py::arg("cls"), py::arg("env_id"),
                        "A group of one agent per `num_envs` keyword (default 1).");
    kx::def_classmethod(cls, "make_vec", &make_vec,
                        "make_vec(env_id, num_envs, **kwargs): a group of num_envs agents.");
    kx::def_method(cls, "reset", &reset, py::arg("seed") = none, py::arg("options") = none,
                   "Reset every agent (agent i with seed + i); returns (observations, infos) by agent id.");
    kx::def_method(cls, "step", &step, py::arg("action_dict"),
                   "Step the agents named in action_dict; returns the five maps by agent id.");
    kx::def_method(cls, "close", &close, "Close every agent's environment and empty the group.");
    m.attr("MultiAgentEnv") = cls;
}

}  // namespace kx::env_group
