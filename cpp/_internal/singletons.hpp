// singletons.hpp: the process's singletons (the node, the pool of env gateways, the Trainer) for other
// modules' C++, each published by its own module as a capsule: a singleton's `_instance` slot stays
// its own, and the others ask its module for the current instance.
#pragma once

#include <string>
#include <string_view>

#include "runtime/pybind.hpp"

namespace kx {

// With the GIL: a singleton's current instance, or None while there is none. Read at every call
// from its module's class as it is now, so a test's rebinding of the class or its slot counts.
// `Owner` only tells the seams apart (the kit keeps one imported pointer per seam type).
template <class Owner>
struct Current {
    py::object (*instance)();
};

namespace node {
// VorelNode's node: None before the first VorelNode.instance, and again once its shutdown has run.
using CurrentNode = Current<struct VorelNodeSlot>;
inline constexpr const char* CURRENT_NODE_CAPSULE = "kestrix._internal.node_core.current_node";
void publish_current_node(py::module_& m);
}  // namespace node

namespace pool {
// The current ThreadWorkerPool: None before the first pool, and again once the last one shut down.
using CurrentPool = Current<struct ThreadWorkerPoolSlot>;
inline constexpr const char* CURRENT_POOL_CAPSULE = "kestrix._internal.learner.thread.thread_pool.current_pool";
void publish_current_pool(py::module_& m);
}  // namespace pool

namespace trainer {
// The process's Trainer: None until a trainer starts, and again once it is forgotten.
using CurrentTrainer = Current<struct TrainerSlot>;
inline constexpr const char* CURRENT_TRAINER_CAPSULE = "kestrix._internal.learner.trainer_session.current_trainer";
void publish_current_trainer(py::module_& m);
}  // namespace trainer

// Sets `m.<attribute>` (the capsule name's last part) to the capsule of `current`, a static.
template <class Owner>
void publish_current(py::module_& m, Current<Owner>& current, const char* capsule) {
    std::string_view name(capsule);
    m.attr(std::string(name.substr(name.rfind('.') + 1)).c_str()) = py::capsule(&current, capsule);
}

}  // namespace kx
