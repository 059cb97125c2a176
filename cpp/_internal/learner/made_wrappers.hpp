// made_wrappers.hpp: the attributes of the wrappers gymnasium's make adds, held by the proxy of a remote environment,
// and which writes the proxy takes.
//
// gymnasium's make wraps a local environment in TimeLimit, OrderEnforcing and PassiveEnvChecker, and
// training code reads their attributes (env._max_episode_steps, get_wrapper_attr("_elapsed_steps")).
// A remote make applies those wrappers on the simulator and hands training code one proxy: the proxy
// holds their attributes itself, with the values they take locally, and keeps the ones that change
// (steps since the reset, whether it was reset, stepped, closed) as the wrappers would. Only a
// proxy a make described holds them; the others (vector groups, RLlib's) pay one lookup per call.
//
// The proxy gym.make returns stands for the environment and its make's wrappers at once (env.unwrapped
// is a view that sends writes to the proxy, unwrapped_view.hpp), so a write to it cannot tell env.x = v
// from env.unwrapped.x = v. It takes the
// writes that act here as they would locally (its own attributes: spec, metadata, spaces), and refuses
// those that locally would reach the environment or the make's wrappers on the simulator: accepted,
// they would read back here and change nothing there.
#pragma once

#include <string>

#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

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
// A write to a name the proxy does not hold (env.unwrapped.gravity = 100.0, set_wrapper_attr, a vector
// environment's set_attr, env.my_note = 1): locally it lands on the environment, whose step reads it (how
// dynamics are randomised between episodes), or keeps a value of the caller's own beside it. Here it would land
// on the proxy, read back, and leave the environment on the simulator as it was: a training run would go on
// with the defaults without a word. Refused instead, the remedy for a value of the caller's own first (the
// write of a new name is most often that), then the ways a value reaches the environment itself.
inline constexpr const char* NOT_WRITTEN =
    "{0} of a remote environment cannot be written from the trainer: the environment's own attributes stay with "
    "its class on the simulator, which this write does not reach (it would read back here and change nothing "
    "there). Keep a value of your own on a gym.Wrapper of yours around the environment (class Notes(gym.Wrapper): "
    "...; env = Notes(gym.make(id)); env.{0} = ...), whose attributes take writes as locally. A value the "
    "environment itself reads goes to the make instead (gym.make(id, {0}=...) reaches the environment's "
    "constructor when it takes that argument, and reset(options={{...}}) reaches its reset), or to an id whose "
    "entry point makes the environment with it (gym.register(id, entry_point=\"my_module:make_env\"), imported on "
    "the simulator when its KESTRIX_ALLOWED_ENTRY_POINTS admits the module)";
// np_random is held by the proxy itself (generator_mirror.hpp): a write is taken as locally, and the generator
// written goes to the environment on the simulator with its next call.

// Set by give() on a proxy a make described: the names of the wrapper attributes its make gave it (a
// frozenset, empty when the make added no wrapper). Only those names follow the wrappers' life and refuse
// writes; the same names written on a proxy whose make added no such wrapper are the caller's own, taken as
// locally (where they land on an outer wrapper that ignores them). Its presence also marks the proxy as
// standing for the environment itself, whose other attributes a write cannot reach (NOT_WRITTEN).
inline constexpr const char* GIVEN_ATTR = "_kx_made_wrapper_attrs";

namespace detail {

// Writes past the proxy's __setattr__, which refuses training code's writes to these names.
inline void put(py::handle env, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(env.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// True when `env` holds `name` in its own __dict__ (one lookup, no exception when it does not).
inline bool holds(py::handle env, py::handle name) { return kx::own_entry(env, name) != nullptr; }

// The frozenset GIVEN_ATTR of a proxy a make described (borrowed), or nullptr.
inline PyObject* given_names(py::handle env) {
    PyObject* given = kx::own_entry(env, KX_NAME(GIVEN_ATTR));
    return given && PyAnySet_Check(given) ? given : nullptr;
}

inline bool contains(PyObject* names, py::handle name) {
    int k = PySet_Contains(names, name.ptr());
    if (k < 0) throw py::error_already_set();
    return k == 1;
}

// True when the make gave `env` the wrapper attribute `name`.
inline bool given(py::handle env, py::handle name) {
    PyObject* names = given_names(env);
    return names && contains(names, name);
}

inline void set_true_if_given(py::handle env, py::handle name) {
    if (given(env, name) && PyObject_GenericSetAttr(env.ptr(), name.ptr(), Py_True) < 0) throw py::error_already_set();
}

inline bool is_writable_name(py::handle name) {
    for (const char* writable : WRITABLE) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), writable) == 0) return true;
    }
    return false;
}

// True when the proxy holds `name` itself: in its own __dict__ (what its construction and make set,
// the spaces and metadata among them) or on its class (spec, render_mode, methods, properties).
inline bool proxy_holds(py::handle env, py::handle name) {
    return holds(env, name) || _PyType_Lookup(Py_TYPE(env.ptr()), name.ptr()) != nullptr;
}

[[noreturn]] inline void refuse(const char* text, py::handle name) {
    py::str message = py::str(text).format(name);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(message, py::arg("name") = name);
    PyErr_SetObject(PyExc_AttributeError, exc.ptr());
    throw py::error_already_set();
}

}  // namespace detail

// Gives `env` the attributes of the wrappers a make of `env_spec` adds, as they stand right after the
// make: `steps` is the step limit in effect (None: no TimeLimit), `checker` whether the make added
// the PassiveEnvChecker.
inline void give(py::handle env, py::handle env_spec, py::handle steps, bool checker) {
    py::set names;
    auto put = [&](const char* name, py::handle value) {
        detail::put(env, name, value);
        names.add(py::str(name));
    };
    if (!steps.is_none() && !py::reinterpret_borrow<py::object>(steps).equal(py::int_(NO_TIME_LIMIT))) {
        put(MAX_EPISODE_STEPS, steps);
        put(ELAPSED_STEPS, py::none());
    }
    if (kx::truthy(kx::getattr_or(env_spec, wire::SPEC_ORDER_ENFORCE, py::bool_(true)))) {
        put(HAS_RESET, py::bool_(false));
        put(DISABLE_RENDER_ORDER, py::bool_(false));
    }
    if (checker) {
        for (const char* name : {CHECKED_RESET, CHECKED_STEP, CHECKED_RENDER, CLOSE_CALLED})
            put(name, py::bool_(false));
    }
    detail::put(env, GIVEN_ATTR, py::frozenset(names));
}

// The proxies' __setattr__. On a proxy a make described: a write to a wrapper attribute its make gave
// it is refused with WRITE_REFUSED, one to a name the proxy does not hold with NOT_WRITTEN (the environment's own
// attribute, on the simulator), save the wrapper attributes' names, which a make without those wrappers takes as
// locally. Every other write is object's own: the proxy's own attributes, and every write to a proxy no make described
// (a vector group, RLlib's) or one a teardown emptied.
inline void set_attribute(py::object env, py::object name, py::object value) {
    if (PyUnicode_Check(name.ptr())) {
        if (PyObject* given = detail::given_names(env)) {
            if (detail::contains(given, name)) detail::refuse(WRITE_REFUSED, name);
            if (!detail::proxy_holds(env, name) && !detail::is_writable_name(name)) detail::refuse(NOT_WRITTEN, name);
        }
    }
    if (PyObject_GenericSetAttr(env.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The proxies' set_wrapper_attr, as gym.Env's for a proxy no make described. On one a make described, the
// proxy is the innermost environment of every wrapper of the caller's around it, whose set_wrapper_attr asks
// it with force=False whether the name is there: locally the environment's own attributes are, and take the
// write. Here a name the proxy does not hold is refused (NOT_WRITTEN) rather than answered False, which would
// put the value on the caller's outermost wrapper and leave the environment as it was; a wrapper attribute's
// name the make gave no wrapper for is answered as a local make without that wrapper answers it.
inline bool set_wrapper_attribute(py::object env, py::object name, py::object value, bool force) {
    PyObject* given = PyUnicode_Check(name.ptr()) ? detail::given_names(env) : nullptr;
    if (!given) {
        if (!force && !py::hasattr(env, name)) return false;
        py::setattr(env, name, value);
        return true;
    }
    if (!detail::contains(given, name) && !detail::proxy_holds(env, name)) {
        if (!detail::is_writable_name(name)) detail::refuse(NOT_WRITTEN, name);
        if (!force) return false;
    }
    set_attribute(env, name, value);
    return true;
}

// True when the make gave `env` the checker attribute `key` (KX_NAME of CHECKED_RESET or CHECKED_STEP) and
// it is true already: the PassiveEnvChecker checked that call before, and says nothing of it again. A
// remote environment made again after close (its checker new on the simulator) says it twice otherwise.
inline bool checked_before(py::handle env, py::handle key) {
    if (!detail::given(env, key)) return false;
    PyObject* value = PyDict_GetItemWithError(*_PyObject_GetDictPtr(env.ptr()), key.ptr());  // borrowed
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value == Py_True;
}

// After a reset that returned its results.
inline void after_reset(py::handle env) {
    PyObject* given = detail::given_names(env);
    if (!given) return;
    if (detail::contains(given, KX_NAME(ELAPSED_STEPS))) detail::put(env, ELAPSED_STEPS, py::int_(0));
    for (py::handle name : {KX_NAME(HAS_RESET), KX_NAME(CHECKED_RESET)}) {
        if (detail::contains(given, name) && PyObject_GenericSetAttr(env.ptr(), name.ptr(), Py_True) < 0)
            throw py::error_already_set();
    }
}

// After a step that returned its results: one lookup for a proxy no make described.
inline void after_step(py::handle env) {
    PyObject* given = detail::given_names(env);
    if (!given) return;
    PyObject* dict = *_PyObject_GetDictPtr(env.ptr());
    py::handle elapsed_name = KX_NAME(ELAPSED_STEPS);
    if (detail::contains(given, elapsed_name)) {
        PyObject* elapsed = PyDict_GetItemWithError(dict, elapsed_name.ptr());  // borrowed
        if (!elapsed && PyErr_Occurred()) throw py::error_already_set();
        if (elapsed && elapsed != Py_None) {
            py::object next = py::reinterpret_borrow<py::object>(elapsed) + py::int_(1);
            if (PyDict_SetItem(dict, elapsed_name.ptr(), next.ptr()) < 0) throw py::error_already_set();
        }
    }
    py::handle checked_name = KX_NAME(CHECKED_STEP);
    if (detail::contains(given, checked_name) && PyDict_SetItem(dict, checked_name.ptr(), Py_True) < 0)
        throw py::error_already_set();
}

// After close.
inline void after_close(py::handle env) { detail::set_true_if_given(env, KX_NAME(CLOSE_CALLED)); }

// OrderEnforcing's has_reset property, on the classes of the proxies: the proxy's _has_reset, and
// the AttributeError of an environment without OrderEnforcing when its make added none.
inline constexpr const char* HAS_RESET_PROPERTY = "has_reset";
inline py::object has_reset(py::object env) {
    PyObject** dict = _PyObject_GetDictPtr(env.ptr());
    PyObject* value = dict && *dict && detail::given(env, KX_NAME(HAS_RESET))
                          ? PyDict_GetItemWithError(*dict, KX_NAME(HAS_RESET).ptr())
                          : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::attribute_error("'" + std::string(Py_TYPE(env.ptr())->tp_name) + "' object has no attribute '" +
                              HAS_RESET_PROPERTY + "'");
}

// Binds the attribute rules above on a proxy class: __setattr__, set_wrapper_attr and has_reset.
inline void bind(py::handle cls) {
    kx::def_property(cls, HAS_RESET_PROPERTY, &has_reset,
                     "OrderEnforcing's has_reset, when the make added that wrapper.");
    kx::def_method(cls, "__setattr__", &set_attribute, py::arg("name"), py::arg("value"),
                   "Refuses writes that would not reach the environment on the simulator (AttributeError).");
    kx::def_method(cls, "set_wrapper_attr", &set_wrapper_attribute, py::arg("name"), py::arg("value"), py::kw_only(),
                   py::arg("force") = true,
                   "As gym.Env's, refusing a write that would not reach the environment on the simulator.");
}

}  // namespace kx::learner::made_wrappers
