// makes_swapped.hpp: every name of gym.make standing for another maker while a user's factory runs.
//
// A child process of a vector environment runs the user's factory with gym.make meaning "the
// worker environment of this sub-environment". The factory may call gym.make by any of its names
// (gymnasium's own, or gymnasium.envs.registration.make, as tools that build from specs do), so
// every name is swapped, and every one is put back when the factory returns or raises: a name
// left swapped would make every later environment of the process the same sub-environment's.
#pragma once

#include <utility>
#include <vector>

#include "runtime/pybind.hpp"

namespace kx::learner {

// gymnasium's modules that hold a `make` of their own besides the top-level one.
inline constexpr const char* GYMNASIUM_MAKE_OWNERS[] = {"gymnasium.envs.registration", "gymnasium.envs"};

class MakesSwapped {
public:
    // `gym`'s make and gymnasium's other names of it stand for `maker` until this object ends (the
    // other names only where gymnasium is importable: an older gym has just the one).
    MakesSwapped(py::handle gym, py::handle maker) {
        swap(py::reinterpret_borrow<py::object>(gym), maker);
        for (const char* name : GYMNASIUM_MAKE_OWNERS) {
            PyObject* owner = PyImport_ImportModule(name);
            if (!owner) {
                PyErr_Clear();
                continue;
            }
            swap(py::reinterpret_steal<py::object>(owner), maker);
        }
    }
    ~MakesSwapped() {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            if (PyObject_SetAttrString(it->first.ptr(), "make", it->second.ptr()) < 0)
                PyErr_WriteUnraisable(it->first.ptr());
    }
    MakesSwapped(const MakesSwapped&) = delete;
    MakesSwapped& operator=(const MakesSwapped&) = delete;

private:
    void swap(py::object owner, py::handle maker) {
        py::object original = owner.attr("make");
        kept_.emplace_back(owner, original);
        owner.attr("make") = maker;
    }
    std::vector<std::pair<py::object, py::object>> kept_;
};

}  // namespace kx::learner
