// entry_check.hpp: does one step or reset entry of a runner's reply fit the spaces its make returned?
//
// A runner's reply is outside input: a simulator with a bug, or one played by an attacker, can send
// an observation of another shape, text where numbers belong, or flags that are not flags. Handed
// on, such values reach the rollout buffer and corrupt training far from the cause. Every step and
// reset entry is therefore checked before training code sees it: the array spaces (Box,
// MultiBinary, MultiDiscrete) by shape and by holding numbers, Discrete by an integer in its range,
// Dict and Tuple member by member, the reward as a number, terminated and truncated as
// boolean-like; a vector group's reward and flags as arrays of its size. Spaces this check does not
// read (Text, Graph, Sequence, custom ones) pass unread.
//
// What passes is what a local environment may return and train on: gymnasium never holds a step's
// observation to its space, and Stable-Baselines3 casts whatever numbers it gets into its buffers.
// So an array space accepts any numeric dtype (a float64 or int64 array for a float32 Box: NumPy
// builds float64 from Python floats) and nested lists or tuples of numbers of its shape; the value
// is handed on as the environment returned it. Text, another shape and missing fields are refused.
//
// Cost: the rule tree is built once, from the spaces, when the environment is made; a check of an
// array is a few type tests and a shape comparison on its header, with no Python call.
//
// Use from C++ (the gateway proxy, the process worker):
//     kx::entry_check::EntryCheck check(observation_space, num_envs_or_minus_1);  // at make
//     std::string wrong = check.step_problem(entry);                              // per step
//     if (!wrong.empty()) ... raise REFUSED_ERROR with REFUSED_CAUSE + wrong: the env is lost ...
// Keep one on a Python object with `as_capsule` and get it back with `from_capsule`.
#pragma once

#include <pybind11/numpy.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::entry_check {

// Longest rendering of a received value inside a problem text: a hostile value must not make a
// megabyte-long error line.
inline constexpr Py_ssize_t VALUE_TEXT_LIMIT = 60;

// What a refused result raises: its environment is lost (an EnvRunnerCrashedError), under texts that
// say the trainer refused the value rather than blame a simulator that may be running fine.
inline constexpr const char* REFUSED_ERROR = kx::err::EnvResultRefusedError;
// Put before what is wrong with a refused result (a problem text of EntryCheck).
inline constexpr const char* REFUSED_CAUSE = "the trainer refused its result, which does not fit its spaces: ";
// A reward that is no number (a multi-objective environment's vector of rewards) comes from the environment's own
// code, so its class's hint (check the values, make the environment again) cannot help: every make returns it
// again. The way round is a scalar reward made where the environment runs.
inline constexpr const char* REWARD_NOT_A_NUMBER_HINT =
    "A reward must be a number (Stable-Baselines3, RLlib and gymnasium's vector environments take one per step), "
    "and this environment's is not: a vector reward, as multi-objective environments give, is not served. "
    "Scalarise it on the simulator: register an id whose entry point makes the environment wrapped in a wrapper "
    "that returns a number (gymnasium's TransformReward, mo-gymnasium's LinearReward), in a module the "
    "simulator's KESTRIX_ALLOWED_ENTRY_POINTS admits, and make that id.";

namespace detail {

inline const py::detail::npy_api& npy() { return py::detail::npy_api::get(); }

// NumPy's scalar base types, looked up once per module and deliberately leaked like every cached
// Python object (they must outlive interpreter finalisation's module teardown).
struct NumpyTypes {
    PyTypeObject* number;
    PyTypeObject* integer;
    PyTypeObject* bool_;
};

inline const NumpyTypes& numpy_types() {
    static const NumpyTypes t = [] {
        py::module_ np = py::module_::import("numpy");
        auto type = [&](const char* name) {
            return reinterpret_cast<PyTypeObject*>(py::object(np.attr(name)).release().ptr());
        };
        return NumpyTypes{type("number"), type("integer"), type("bool_")};
    }();
    return t;
}

inline bool is_array(py::handle v) { return npy().PyArray_Check_(v.ptr()); }

inline const py::detail::PyArray_Proxy* array(py::handle v) { return py::detail::array_proxy(v.ptr()); }

inline char dtype_kind(const py::detail::PyArray_Proxy* a) {
    return py::reinterpret_borrow<py::dtype>(a->descr).kind();
}

inline std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// repr(v), cut; never fails (a value whose repr raises is named by its type).
inline std::string shown(py::handle v) {
    PyObject* r = PyObject_Repr(v.ptr());
    if (!r) {
        PyErr_Clear();
        return "<" + type_name(v) + ">";
    }
    py::str s = py::reinterpret_steal<py::str>(r);
    if (PyUnicode_GET_LENGTH(s.ptr()) > VALUE_TEXT_LIMIT)
        s = py::str(s[py::slice(0, VALUE_TEXT_LIMIT, 1)]) + py::str("...");
    const char* utf8 = PyUnicode_AsUTF8(s.ptr());
    if (!utf8) {
        PyErr_Clear();
        return "<" + type_name(v) + ">";
    }
    return utf8;
}

inline std::string shape_text(const Py_ssize_t* dims, size_t nd) {
    std::string s = "(";
    for (size_t i = 0; i < nd; ++i) {
        s += std::to_string(dims[i]);
        if (nd == 1 || i + 1 < nd) s += ",";
        if (i + 1 < nd) s += " ";
    }
    return s + ")";
}

// Dtype kinds that hold numbers: bool, signed and unsigned integers, floats (NumPy's kind codes).
inline constexpr const char* NUMERIC_KINDS = "biuf";

inline bool is_numeric_kind(char k) {
    for (const char* p = NUMERIC_KINDS; *p; ++p)
        if (*p == k) return true;
    return false;
}

inline bool is_sequence(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// A number as a reward is: Python's int, float (bool among the ints), or a NumPy number or bool
// scalar, or a 0-d array of those.
inline bool is_number(py::handle v) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    const NumpyTypes& t = numpy_types();
    if (PyObject_TypeCheck(v.ptr(), t.number) || PyObject_TypeCheck(v.ptr(), t.bool_)) return true;
    if (is_array(v)) {
        auto* a = array(v);
        char k = dtype_kind(a);
        return a->nd == 0 && is_numeric_kind(k);
    }
    return false;
}

// A flag: Python's bool or int, NumPy's bool or integer scalar, or a 0-d array of those.
inline bool is_flag(py::handle v) {
    if (PyLong_Check(v.ptr())) return true;  // bool is an int
    const NumpyTypes& t = numpy_types();
    if (PyObject_TypeCheck(v.ptr(), t.bool_) || PyObject_TypeCheck(v.ptr(), t.integer)) return true;
    if (is_array(v)) {
        auto* a = array(v);
        char k = dtype_kind(a);
        return a->nd == 0 && (k == 'b' || k == 'i' || k == 'u');
    }
    return false;
}

// What is wrong with a single environment's reward that is no number: its type, and an array's shape.
inline std::string reward_problem(py::handle reward) {
    std::string what = std::string(wire::KEY_REWARD) + " is " + type_name(reward);
    if (is_array(reward)) {
        auto* a = array(reward);
        what += " of shape " + shape_text(a->dimensions, static_cast<size_t>(a->nd));
    }
    return what + " " + shown(reward) + ", not a number";
}

// "" when v is a 1-d array of n elements whose dtype kind is among `kinds`; else the problem.
inline std::string vector_problem(const char* what, py::handle v, Py_ssize_t n, const char* kinds,
                                  const char* kind_text) {
    if (!is_array(v))
        return std::string(what) + " is " + type_name(v) + ", not an array of " + std::to_string(n) + " " + kind_text;
    auto* a = array(v);
    if (a->nd != 1 || a->dimensions[0] != n)
        return std::string(what) + " has shape " + shape_text(a->dimensions, static_cast<size_t>(a->nd)) + ", not (" +
               std::to_string(n) + ",)";
    char k = dtype_kind(a);
    for (const char* p = kinds; *p; ++p)
        if (*p == k) return {};
    return std::string(what) + " has dtype " + py::str(py::handle(a->descr)).cast<std::string>() + ", not " + kind_text;
}

}  // namespace detail

// What one space asks of a value, built once from the space.
struct Rule {
    enum Kind { Any, Array, Discrete, Dict, Tuple } kind = Any;
    // Array: the space's shape, and its dtype (named in a refusal).
    std::vector<Py_ssize_t> shape;
    py::object dtype;
    // Discrete: start <= value < start + n.
    long long start = 0, n = 0;
    // Dict (keys) and Tuple (positions): one rule per member.
    std::vector<std::pair<py::object, Rule>> members;

    static Rule of(py::handle space) {
        Rule r;
        py::module_ spaces;
        try {
            spaces = py::module_::import("gymnasium.spaces");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return r;  // no gymnasium: nothing to read the space with
        }
        auto is = [&](const char* cls) {
            int k = PyObject_IsInstance(space.ptr(), spaces.attr(cls).ptr());
            if (k < 0) throw py::error_already_set();
            return k == 1;
        };
        if (is("Box") || is("MultiBinary") || is("MultiDiscrete")) {
            py::object shape = space.attr("shape");
            py::object dtype = space.attr("dtype");
            if (shape.is_none() || dtype.is_none()) return r;
            r.kind = Array;
            for (py::handle d : shape) r.shape.push_back(d.cast<Py_ssize_t>());
            r.dtype = py::module_::import("numpy").attr("dtype")(dtype);
        } else if (is("Discrete")) {
            r.kind = Discrete;
            r.start = py::int_(space.attr("start")).cast<long long>();
            r.n = py::int_(space.attr("n")).cast<long long>();
        } else if (is("Dict")) {
            r.kind = Dict;
            py::object subspaces = space.attr("spaces");
            for (py::handle key : subspaces) {
                r.members.emplace_back(py::reinterpret_borrow<py::object>(key), of(subspaces[key]));
            }
        } else if (is("Tuple")) {
            r.kind = Tuple;
            Py_ssize_t i = 0;
            for (py::handle sub : space.attr("spaces")) r.members.emplace_back(py::int_(i++), of(sub));
        }
        return r;
    }

    // "" when `v` fits; else what is wrong, naming the value as `what`.
    std::string problem(py::handle v, const std::string& what) const {
        using namespace detail;
        switch (kind) {
            case Any:
                return {};
            case Array:
                return array_problem(v, what);
            case Discrete: {
                bool integral = PyLong_Check(v.ptr()) || PyObject_TypeCheck(v.ptr(), numpy_types().integer);
                if (!integral && is_array(v)) {
                    auto* a = array(v);
                    char k = dtype_kind(a);
                    integral = a->nd == 0 && (k == 'i' || k == 'u');
                }
                if (!integral) return what + " is " + type_name(v) + " " + shown(v) + ", not an integer";
                PyObject* index = PyNumber_Index(v.ptr());
                if (!index) throw py::error_already_set();
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(index, &overflow);
                Py_DECREF(index);
                if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow || x < start || x >= start + n)
                    return what + " is " + shown(v) + ", outside the space's " + std::to_string(start) + ".." +
                           std::to_string(start + n - 1);
                return {};
            }
            case Dict: {
                if (!PyDict_Check(v.ptr())) return what + " is " + type_name(v) + ", not a dict";
                for (const auto& [key, rule] : members) {
                    PyObject* member = PyDict_GetItemWithError(v.ptr(), key.ptr());  // borrowed
                    if (!member) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        return what + " lacks the key " + shown(key);
                    }
                    std::string wrong = rule.problem(member, what + "[" + shown(key) + "]");
                    if (!wrong.empty()) return wrong;
                }
                return {};
            }
            case Tuple: {
                if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr()))
                    return what + " is " + type_name(v) + ", not a tuple";
                if (static_cast<size_t>(PySequence_Fast_GET_SIZE(v.ptr())) != members.size())
                    return what + " has " + std::to_string(PySequence_Fast_GET_SIZE(v.ptr())) +
                           " members where the space has " + std::to_string(members.size());
                for (size_t i = 0; i < members.size(); ++i) {
                    std::string wrong = members[i].second.problem(PySequence_Fast_GET_ITEM(v.ptr(), i),
                                                                  what + "[" + std::to_string(i) + "]");
                    if (!wrong.empty()) return wrong;
                }
                return {};
            }
        }
        return {};
    }

private:
    // An array space's value: an array of numbers of the space's shape, in any numeric dtype (a
    // float32 Box meets float64 and int64 arrays from ordinary environment code); nested lists or
    // tuples of numbers of that shape; or, for a scalar space, a plain number.
    std::string array_problem(py::handle v, const std::string& what) const {
        using namespace detail;
        if (is_array(v)) return numeric_array_problem(array(v), what, 0);
        if (shape.empty() && is_number(v)) return {};
        if (is_sequence(v) && !shape.empty()) return nested_problem(v, what, 0);
        return what + " is " + type_name(v) + " " + shown(v) + ", not an array of shape " +
               shape_text(shape.data(), shape.size());
    }

    // An array standing for the space's dimensions from `dim` on.
    std::string numeric_array_problem(const py::detail::PyArray_Proxy* a, const std::string& what, size_t dim) const {
        using namespace detail;
        const size_t rest = shape.size() - dim;
        bool same_shape = static_cast<size_t>(a->nd) == rest;
        for (size_t i = 0; same_shape && i < rest; ++i) same_shape = a->dimensions[i] == shape[dim + i];
        if (!same_shape)
            return what + " has shape " + shape_text(a->dimensions, static_cast<size_t>(a->nd)) +
                   " where the space has " + shape_text(shape.data() + dim, rest);
        if (is_numeric_kind(dtype_kind(a))) return {};
        return what + " has dtype " + py::str(py::handle(a->descr)).cast<std::string>() + " where the space has " +
               py::str(dtype).cast<std::string>() + ": not numbers";
    }

    // A list or tuple standing for the space's dimensions from `dim` on: its length is that
    // dimension, and each item stands for the next (a number at the last).
    std::string nested_problem(py::handle v, const std::string& what, size_t dim) const {
        using namespace detail;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v.ptr());
        if (n != shape[dim])
            return what + " is a " + type_name(v) + " of " + std::to_string(n) + " items where the space has shape " +
                   shape_text(shape.data() + dim, shape.size() - dim);
        const bool last = dim + 1 == shape.size();
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle item = PySequence_Fast_GET_ITEM(v.ptr(), i);
            std::string wrong;
            if (last) {
                if (!is_number(item))
                    wrong = what + "[" + std::to_string(i) + "] is " + type_name(item) + " " + shown(item) +
                            ", not a number";
            } else if (is_array(item)) {
                wrong = numeric_array_problem(array(item), what + "[" + std::to_string(i) + "]", dim + 1);
            } else if (is_sequence(item)) {
                wrong = nested_problem(item, what + "[" + std::to_string(i) + "]", dim + 1);
            } else {
                wrong = what + "[" + std::to_string(i) + "] is " + type_name(item) + " " + shown(item) +
                        ", not a sequence of shape " + shape_text(shape.data() + dim + 1, shape.size() - dim - 1);
            }
            if (!wrong.empty()) return wrong;
        }
        return {};
    }
};

class EntryCheck {
public:
    // `observation_space`: the space the make returned (a vector group's batched space);
    // `num_envs`: the group's size, or -1 for a single environment.
    EntryCheck(py::handle observation_space, Py_ssize_t num_envs)
        : obs_(Rule::of(observation_space)), num_envs_(num_envs) {}

    // What is wrong with a step entry, or "" when it fits its spaces.
    std::string step_problem(py::handle entry) const {
        using namespace detail;
        if (!PyDict_Check(entry.ptr())) return "the result is " + type_name(entry) + ", not a dict";
        PyObject *obs, *reward, *terminated, *truncated;
        std::string missing = fetch(entry, {{wire::KEY_OBS, &obs},
                                            {wire::KEY_REWARD, &reward},
                                            {wire::KEY_TERMINATED, &terminated},
                                            {wire::KEY_TRUNCATED, &truncated}});
        if (!missing.empty()) return missing;
        std::string wrong = obs_.problem(obs, wire::KEY_OBS);
        if (!wrong.empty()) return wrong;
        if (num_envs_ < 0) {
            if (!is_number(reward)) return reward_problem(reward);
            if (!is_flag(terminated))
                return std::string(wire::KEY_TERMINATED) + " is " + type_name(terminated) + " " + shown(terminated) +
                       ", not a boolean";
            if (!is_flag(truncated))
                return std::string(wire::KEY_TRUNCATED) + " is " + type_name(truncated) + " " + shown(truncated) +
                       ", not a boolean";
            return {};
        }
        wrong = vector_problem(wire::KEY_REWARD, reward, num_envs_, NUMERIC_KINDS, "numbers");
        if (wrong.empty()) wrong = vector_problem(wire::KEY_TERMINATED, terminated, num_envs_, "biu", "booleans");
        if (wrong.empty()) wrong = vector_problem(wire::KEY_TRUNCATED, truncated, num_envs_, "biu", "booleans");
        return wrong;
    }

    // What is wrong with a reset entry, or "" when it fits.
    std::string reset_problem(py::handle entry) const {
        if (!PyDict_Check(entry.ptr())) return "the result is " + detail::type_name(entry) + ", not a dict";
        PyObject* obs;
        std::string missing = fetch(entry, {{wire::KEY_OBS, &obs}});
        if (!missing.empty()) return missing;
        return obs_.problem(obs, wire::KEY_OBS);
    }

    // What is wrong with one observation, or "".
    std::string obs_problem(py::handle obs) const { return obs_.problem(obs, wire::KEY_OBS); }

    // Kept on a Python object: the capsule owns the check.
    py::capsule as_capsule() const {
        return py::capsule(new EntryCheck(*this), CAPSULE_NAME,
                           [](PyObject* c) { delete static_cast<EntryCheck*>(PyCapsule_GetPointer(c, CAPSULE_NAME)); });
    }

    // The check a capsule of `as_capsule` holds, or null for anything else.
    static const EntryCheck* from_capsule(py::handle capsule) {
        if (!PyCapsule_IsValid(capsule.ptr(), CAPSULE_NAME)) return nullptr;
        return static_cast<const EntryCheck*>(PyCapsule_GetPointer(capsule.ptr(), CAPSULE_NAME));
    }

private:
    static constexpr const char* CAPSULE_NAME = "kestrix.entry_check";

    // The key as an interned str, made once (a per-step str would cost its allocation and hash).
    static PyObject* key_object(const char* key) {
        if (key == wire::KEY_OBS) return KX_NAME(wire::KEY_OBS).ptr();
        if (key == wire::KEY_REWARD) return KX_NAME(wire::KEY_REWARD).ptr();
        if (key == wire::KEY_TERMINATED) return KX_NAME(wire::KEY_TERMINATED).ptr();
        return KX_NAME(wire::KEY_TRUNCATED).ptr();
    }

    // Borrows each key's value from the dict; "" when all are there, else which are missing.
    static std::string fetch(py::handle entry, std::initializer_list<std::pair<const char*, PyObject**>> wanted) {
        std::string missing;
        for (const auto& [key, slot] : wanted) {
            PyObject* k = key_object(key);
            if (!k) throw py::error_already_set();
            *slot = PyDict_GetItemWithError(entry.ptr(), k);  // borrowed
            if (!*slot && PyErr_Occurred()) throw py::error_already_set();
            if (!*slot) missing += (missing.empty() ? "" : ", ") + std::string(key);
        }
        return missing.empty() ? missing : "the result lacks " + missing;
    }

    Rule obs_;
    Py_ssize_t num_envs_;
};

// The hint a refusal of `problem` (an EntryCheck text, or an agent's: "agent 'a': ...") gives in place of its
// class's: a reward that is an array where a number belongs; nullptr for the class's own.
inline const char* refusal_hint(const std::string& problem) {
    const std::string reward = std::string(wire::KEY_REWARD) + " ";
    size_t at = problem.compare(0, reward.size(), reward) == 0 ? 0 : problem.find(": " + reward);
    if (at == std::string::npos) return nullptr;
    return problem.find(" shape ", at) != std::string::npos ? REWARD_NOT_A_NUMBER_HINT : nullptr;
}

// Raises `error_class(message)` for a refused result whose problem is `problem`, with refusal_hint's hint as its own.
[[noreturn]] inline void raise_refused(py::handle error_class, const std::string& message, const std::string& problem) {
    py::object error = error_class(message);
    if (const char* hint = refusal_hint(problem)) py::setattr(error, error_model::OWN_HINT_ATTR, py::str(hint));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace kx::entry_check
