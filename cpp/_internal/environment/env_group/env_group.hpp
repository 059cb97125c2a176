// env_group.hpp: the simulator's MultiAgentEnv (a group of single-agent environments presented as one multi-agent
// environment).
#pragma once

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::env_group {

// Key of the whole-group flag in the terminated and truncated maps: the key RLlib's multi-agent
// interface reserves for "the episode is over" (its vector env reads terminateds["__all__"]).
inline constexpr const char* ALL_AGENTS_KEY = "__all__";
// The constructor's keyword that carries the number of agents is the make_vec request's count
// (wire::KEY_NUM_ENVS); every other keyword is accepted and unused.
// Agents when the count keyword is absent.
inline constexpr long DEFAULT_AGENTS = 1;
// Refusal of an action argument that is not a dictionary.
inline constexpr const char* NOT_A_DICT_TEXT = "MultiAgentEnv.step needs a dict of agent id to action, got ";

// The module's own namespace (`gym` is read from it at call time).
extern kx::ModuleGlobals g_module;

void define_multi_agent_env(py::module_& m);

}  // namespace kx::env_group
