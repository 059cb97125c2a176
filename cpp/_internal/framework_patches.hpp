// framework_patches.hpp: the frameworks kestrix patches, one row each. Start-up applies them in the
// table's order; the teardown undoes them in the reverse order, so that a patch built on an earlier
// one (Stable-Baselines3 on gymnasium) is gone before the one it stands on.
//
// A new framework is one row here plus its patch module's apply and detach functions.
#pragma once

#include <iterator>

#include "_internal/error_names.hpp"
#include "runtime/pybind.hpp"

namespace kx::patches {

// What a patch's apply function is called with.
enum class ApplyWith {
    // (ws_url, api_key, worker_id, num_workers=, num_env_runners=); returns the session configuration
    // that later patches build on.
    TrainerAndCounts,
    // (the configuration the gymnasium patch returned).
    GymConfig,
    // (ws_url, api_key, worker_id).
    Trainer,
};

struct FrameworkPatch {
    const char* framework;  // as the console names it
    // Availability: imported (then `probe_attr` read from it) to learn whether the framework is
    // installed; null for a framework the package depends on, which is always there. `installed`
    // names it in the line printed when its import is broken.
    const char* probe_module;
    const char* probe_attr;
    const char* installed;
    // Start-up's module attribute that holds the probe's answer (null when there is no probe).
    const char* available_flag;
    // The framework's modules the patch's apply reaches beyond the probe (comma-separated): a trainer
    // loads them before it patches, so that a framework that fails to load (its release does not
    // import beside the installed gymnasium) turns off its own integration, not the start.
    const char* loads;
    // The patch module, the global name start-up binds it under, and its public functions.
    const char* module_global;
    const char* module;
    const char* apply;
    ApplyWith apply_with;
    const char* detach;
    // Printed when the apply fails, with the report sent through the node ("patch", event, the text
    // with why in its place).
    const char* error_class;
    const char* failed_event;
    const char* failed_text;
};

inline constexpr const char* PATCH_CATEGORY = "patch";

inline constexpr FrameworkPatch FRAMEWORK_PATCHES[] = {
    {"gymnasium", nullptr, nullptr, nullptr, nullptr, nullptr, "gym_patch", "kestrix._internal.learner.gym_patch",
     "apply_kestrix_gym", ApplyWith::TrainerAndCounts, "detach_kestrix_gym", kx::err::GymnasiumPatchError,
     "gym_patch_failed", "Patching gymnasium failed: {}"},
    {"Stable-Baselines3", "stable_baselines3", nullptr, "Stable-Baselines3", "_SB3_AVAILABLE",
     "stable_baselines3.common.monitor,stable_baselines3.common.vec_env.dummy_vec_env,"
     "stable_baselines3.common.vec_env.subproc_vec_env,stable_baselines3.common.vec_env.util",
     "sb3_patch", "kestrix._internal.learner.sb3_patch", "apply_kestrix_sb3", ApplyWith::GymConfig,
     "detach_kestrix_sb3", kx::err::StableBaselines3PatchError, "sb3_patch_failed",
     "Patching Stable-Baselines3 failed: {}"},
    {"RLlib", "ray.rllib", "algorithms", "Ray RLlib", "_RAY_AVAILABLE",
     "ray.tune,ray.tune.registry,ray.rllib.env.multi_agent_env,ray.rllib.algorithms.algorithm_config,"
     "ray.rllib.algorithms.algorithm",
     "rllib_patch", "kestrix._internal.learner.rllib_patch", "apply_kestrix_rllib", ApplyWith::Trainer,
     "detach_kestrix_rllib", kx::err::RayRLlibPatchError, "rllib_patch_failed", "Patching RLlib failed: {}"},
};
inline constexpr std::size_t FRAMEWORK_PATCH_COUNT = std::size(FRAMEWORK_PATCHES);

// What the apply functions are called with: the trainer's values, and the configuration the first
// patch returns (filled in as the rows are applied).
struct ApplyValues {
    py::object ws_url;
    py::object api_key;
    py::object worker_id;
    py::object num_workers;
    py::object num_env_runners;
    py::object gym_config = py::none();
};

// Calls the row's apply function of `patch_module` with what its row says it takes.
inline void apply_patch(const FrameworkPatch& row, py::handle patch_module, ApplyValues& values) {
    py::object apply = patch_module.attr(row.apply);
    switch (row.apply_with) {
        case ApplyWith::TrainerAndCounts:
            values.gym_config =
                apply(values.ws_url, values.api_key, values.worker_id, py::arg("num_workers") = values.num_workers,
                      py::arg("num_env_runners") = values.num_env_runners);
            return;
        case ApplyWith::GymConfig:
            apply(values.gym_config);
            return;
        case ApplyWith::Trainer:
            apply(values.ws_url, values.api_key, values.worker_id);
            return;
    }
}

// The module `name` when this process has loaded it, else None; nothing is imported.
inline py::object loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();           // borrowed
    PyObject* found = PyDict_GetItemString(modules, name);  // borrowed
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// The row's patch module when its patch may have been applied in this process: the module is
// loaded and so is its framework. A patch whose module or framework was never loaded was never
// applied, and nothing is loaded to find that out.
inline py::object applied_patch_module(const FrameworkPatch& row) {
    if (row.probe_module && loaded_module(row.probe_module).is_none()) return py::none();
    return loaded_module(row.module);
}

}  // namespace kx::patches
