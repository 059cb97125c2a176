// made_wrappers.hpp: the attributes of the wrappers gymnasium's make adds, held by the proxy of a remote environment.
//
// gymnasium's make wraps a local environment in TimeLimit, OrderEnforcing and PassiveEnvChecker, and
// training code reads their attributes (env._max_episode_steps, get_wrapper_attr("_elapsed_steps")).
// A remote make applies those wrappers on the simulator and hands training code one proxy: the proxy
// holds their attributes itself, with the values they take locally, and keeps the ones that change
// (steps since the reset, whether it was reset, stepped, closed) as the wrappers would. Only a
// proxy a make described holds them; the others (vector groups, RLlib's) pay one lookup per call.
#pragma once

#include <string>

#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner::made_wrappers {

// TimeLimit's step limit and steps since the last reset (None before the first).
inline constexpr const char* MAX_EPISODE_STEPS = "_max_episode_steps";
inline constexpr const char* ELAPSED_STEPS = "_elapsed_steps";
// OrderEnforcing's: reset since made, and its render setting.
inline constexpr const char* HAS_RESET = "_has_reset";
inline constexpr const char* DISABLE_RENDER_ORDER = "_disable_render_order_enforcing";
// PassiveEnvChecker's: its first reset, step and render checked, and close called.
inline constexpr const char* CHECKED_RESET = "checked_reset";
inline constexpr const char* CHECKED_STEP = "checked_step";
inline constexpr const char* CHECKED_RENDER = "checked_render";
inline constexpr const char* CLOSE_CALLED = "close_called";
// gymnasium's max_episode_steps that asks for no TimeLimit at all.
inline constexpr long NO_TIME_LIMIT = -1;
// Every attribute above: training code may write them (set_wrapper_attr("_max_episode_steps", 5)).
inline constexpr const char* WRITABLE[] = {MAX_EPISODE_STEPS, ELAPSED_STEPS, HAS_RESET,      DISABLE_RENDER_ORDER,
                                           CHECKED_RESET,     CHECKED_STEP,  CHECKED_RENDER, CLOSE_CALLED};
// A write to one of them after the make. The wrappers themselves run on the simulator, which a write
// on the trainer never reaches: accepted, it would read back and change nothing (the simulator's
// TimeLimit would go on truncating at the make's step limit), so it is refused, saying where the
// step limit is given instead.
inline constexpr const char* WRITE_REFUSED =
    "{} of a remote environment cannot be changed after its make: the TimeLimit, OrderEnforcing and "
    "PassiveEnvChecker wrappers that gym.make adds run beside the environment on its simulator, which this write "
    "does not reach. Give the step limit to the make instead: gym.make(id, max_episode_steps=N)";

namespace detail {

// Writes past the proxy's __setattr__, which refuses training code's writes to these names.
inline void put(py::handle env, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(env.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// True when `env` holds `name` in its own __dict__ (one lookup, no exception when it does not).
inline bool holds(py::handle env, py::handle name) {
    PyObject** dict = _PyObject_GetDictPtr(env.ptr());
    if (!dict || !*dict) return false;
    if (PyDict_GetItemWithError(*dict, name.ptr())) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

inline void set_true_if_held(py::handle env, py::handle name) {
    if (holds(env, name) && PyObject_GenericSetAttr(env.ptr(), name.ptr(), Py_True) < 0) throw py::error_already_set();
}

}  // namespace detail

// Gives `env` the attributes of the wrappers a make of `env_spec` adds, as they stand right after the
// make: `steps` is the step limit in effect (None: no TimeLimit), `checker` whether the make added
// the PassiveEnvChecker.
inline void give(py::handle env, py::handle env_spec, py::handle steps, bool checker) {
    if (!steps.is_none() && !py::reinterpret_borrow<py::object>(steps).equal(py::int_(NO_TIME_LIMIT))) {
        detail::put(env, MAX_EPISODE_STEPS, steps);
        detail::put(env, ELAPSED_STEPS, py::none());
    }
    if (kx::truthy(kx::getattr_or(env_spec, "order_enforce", py::bool_(true)))) {
        detail::put(env, HAS_RESET, py::bool_(false));
        detail::put(env, DISABLE_RENDER_ORDER, py::bool_(false));
    }
    if (checker) {
        for (const char* name : {CHECKED_RESET, CHECKED_STEP, CHECKED_RENDER, CLOSE_CALLED})
            detail::put(env, name, py::bool_(false));
    }
}

// The proxies' __setattr__: a write to a wrapper attribute the proxy holds (its make added that
// wrapper) is refused with WRITE_REFUSED; every other write is object's own. A proxy whose make
// added no TimeLimit takes a _max_episode_steps as locally, where it lands on a wrapper that does
// nothing with it either.
inline void set_attribute(py::object env, py::object name, py::object value) {
    if (PyUnicode_Check(name.ptr()) && detail::holds(env, name)) {
        for (const char* writable : WRITABLE) {
            if (PyUnicode_CompareWithASCIIString(name.ptr(), writable) == 0)
                throw py::attribute_error(py::str(WRITE_REFUSED).format(name).cast<std::string>());
        }
    }
    if (PyObject_GenericSetAttr(env.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// After a reset that returned its results.
inline void after_reset(py::handle env) {
    if (detail::holds(env, KX_NAME(ELAPSED_STEPS))) detail::put(env, ELAPSED_STEPS, py::int_(0));
    detail::set_true_if_held(env, KX_NAME(HAS_RESET));
    detail::set_true_if_held(env, KX_NAME(CHECKED_RESET));
}

// After a step that returned its results: one lookup for a proxy no make described.
inline void after_step(py::handle env) {
    PyObject** dict = _PyObject_GetDictPtr(env.ptr());
    if (!dict || !*dict) return;
    py::handle elapsed_name = KX_NAME(ELAPSED_STEPS);
    PyObject* elapsed = PyDict_GetItemWithError(*dict, elapsed_name.ptr());  // borrowed
    if (!elapsed) {
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (elapsed != Py_None) {
        py::object next = py::reinterpret_borrow<py::object>(elapsed) + py::int_(1);
        if (PyDict_SetItem(*dict, elapsed_name.ptr(), next.ptr()) < 0) throw py::error_already_set();
    }
    py::handle checked_name = KX_NAME(CHECKED_STEP);
    PyObject* checked = PyDict_GetItemWithError(*dict, checked_name.ptr());
    if (!checked && PyErr_Occurred()) throw py::error_already_set();
    if (checked && checked != Py_True && PyDict_SetItem(*dict, checked_name.ptr(), Py_True) < 0)
        throw py::error_already_set();
}

// After close.
inline void after_close(py::handle env) { detail::set_true_if_held(env, KX_NAME(CLOSE_CALLED)); }

// OrderEnforcing's has_reset property, on the classes of the proxies: the proxy's _has_reset, and
// the AttributeError of an environment without OrderEnforcing when its make added none.
inline constexpr const char* HAS_RESET_PROPERTY = "has_reset";
inline py::object has_reset(py::object env) {
    PyObject** dict = _PyObject_GetDictPtr(env.ptr());
    PyObject* value = dict && *dict ? PyDict_GetItemWithError(*dict, KX_NAME(HAS_RESET).ptr()) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::attribute_error("'" + std::string(Py_TYPE(env.ptr())->tp_name) + "' object has no attribute '" +
                              HAS_RESET_PROPERTY + "'");
}

}  // namespace kx::learner::made_wrappers
