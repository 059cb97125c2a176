// remote_values.hpp: results as the environment returned them, where the wire lost their form.
//
// MessagePack has one array type: a tuple observation arrives as a list. A Tuple space says it was a
// tuple, so the proxies give it back as one (through Dict and Tuple spaces, member by member);
// observations of other spaces are left untouched, and a proxy without a Tuple in its space pays
// one attribute read per result.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner {

// Set on a proxy whose observation space holds a Tuple space.
inline constexpr const char* TUPLE_OBS_ATTR = "_kx_tuple_obs";

inline bool is_space(py::handle space, const char* kind) {
    py::object cls = kx::global("gymnasium.spaces", kind);
    return kx::is_instance(space, cls);
}

// The space is, or holds, a Tuple space.
inline bool holds_tuple(py::handle space) {
    if (is_space(space, "Tuple")) return true;
    if (is_space(space, "Dict")) {
        for (auto item : py::reinterpret_borrow<py::dict>(space.attr("spaces")))
            if (holds_tuple(item.second)) return true;
    }
    return false;
}

// `value` with the lists that stand for the space's tuples made tuples again.
inline py::object as_returned(py::handle space, py::handle value) {
    if (is_space(space, "Tuple") && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
        py::sequence members = space.attr("spaces");
        py::sequence items = py::reinterpret_borrow<py::sequence>(value);
        if (py::len(items) != py::len(members)) return py::reinterpret_borrow<py::object>(value);
        py::tuple out(py::len(items));
        for (size_t i = 0; i < py::len(items); ++i) out[i] = as_returned(members[i], items[i]);
        return out;
    }
    if (is_space(space, "Dict") && PyDict_Check(value.ptr())) {
        py::dict members = space.attr("spaces");
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object sub = members.attr("get")(item.first);
            out[item.first] =
                sub.is_none() ? py::reinterpret_borrow<py::object>(item.second) : as_returned(sub, item.second);
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Marks `proxy` for as_returned when its observation space holds a Tuple.
inline void note_tuple_obs(py::handle proxy, py::handle space) {
    py::setattr(proxy, TUPLE_OBS_ATTR, py::bool_(holds_tuple(space)));
}

// The observation a result gives the caller.
inline py::object obs_as_returned(py::handle proxy, py::handle obs) {
    if (kx::getattr_or(proxy, KX_NAME(TUPLE_OBS_ATTR), Py_False).ptr() != Py_True)
        return py::reinterpret_borrow<py::object>(obs);
    return as_returned(proxy.attr("observation_space"), obs);
}

}  // namespace kx::learner
