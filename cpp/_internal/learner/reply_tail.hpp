// reply_tail.hpp: what a remote environment's proxy does with its share of a reset or step reply once the results
// passed their checks, written once for every proxy (the gateway's, the process workers').
//
// In this order: whether the make's passive checker had checked this call before is read first (the wrappers'
// flags below change it); the environment's generator takes the position the simulator reports; the wrappers'
// attributes the make gave the proxy move as gymnasium's wrappers move theirs (TimeLimit's count, OrderEnforcing's
// flag); then what the environment warned of in the call on the simulator is warned here (the checker's findings
// only when it had not checked this call before). Warned last: under the user's
// filterwarnings("error") the call raises the warning with every mirror already in step with the simulator, where
// the call did happen.
#pragma once

#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/generator_mirror.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/wire.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner::reply_tail {

namespace detail {

inline void after(py::handle self, py::handle share, py::handle checked_name, void (*wrappers)(py::handle)) {
    bool checked = made_wrappers::checked_before(self, checked_name);
    generator_mirror::incoming(self, share);
    wrappers(self);
    call_warnings::issue(share, !checked);
}

}  // namespace detail

// After a reset whose share (`share`, a map) passed its checks.
inline void after_reset(py::handle self, py::handle share) {
    detail::after(self, share, KX_NAME(made_wrappers::CHECKED_RESET), &made_wrappers::after_reset);
}

// After a step whose share passed its checks.
inline void after_step(py::handle self, py::handle share) {
    detail::after(self, share, KX_NAME(made_wrappers::CHECKED_STEP), &made_wrappers::after_step);
}

// The share's info, an empty dict when it carries none.
inline py::object info_of(py::handle share) {
    if (!PyDict_Check(share.ptr())) return share.attr("get")(KX_NAME(wire::KEY_INFO), py::dict());
    PyObject* info = PyDict_GetItemWithError(share.ptr(), KX_NAME(wire::KEY_INFO).ptr());  // borrowed
    if (info) return py::reinterpret_borrow<py::object>(info);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::dict();
}

}  // namespace kx::learner::reply_tail
