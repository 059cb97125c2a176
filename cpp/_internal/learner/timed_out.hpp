// timed_out.hpp: an environment whose reset or step got no reply in time takes no step until it is reset.
//
// A call that ran out of time may still be carried out on the simulator: a runner held up for a while (a
// simulator stopped and resumed, a slow step) answers it once it goes on, and its reply, late, is dropped.
// The environment's state there is then one the trainer never saw; stepping on would train on a transition
// that nobody returned, silently. So the environment refuses steps, saying why, until a reset puts it in a
// known state again (its env runner still holds it: the reset is served there as ever). A time-out ends
// nothing else: the other environments, on the same connection or elsewhere, step on.
#pragma once

#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::learner {

// Where an environment proxy (a gateway's, a process worker's ProcessWorker) keeps the kind of its call
// that got no reply in time (wire::KIND_STEP or wire::KIND_RESET); None while it has none.
inline constexpr const char* TIMED_OUT_ATTR = "_kx_timed_out";
// A step refused for it: the kind of the call that timed out.
inline constexpr const char* TIMED_OUT_STEP =
    "the environment's last {} got no reply in time, and may still be carried out on the simulator: its state "
    "there is unknown, so it takes no step before a reset";
inline constexpr const char* TIMED_OUT_STEP_HINT =
    "Call reset() to go on from a known state: the environment is still on its env runner and is reset there. If "
    "the simulator is slow rather than stuck, raise Timeouts.request_timeout (kestrix._internal.codec): a reset "
    "or step may take about twice it.";

// True when `error`'s chain (cause, else context) holds a time-out: the exchange's own (TimeoutError, which the
// package keeps for its time limits: a remote environment's TimeoutError never comes back as one) or the
// gateway's naming of one (WorkerRelayTimeoutError).
inline bool timed_out(py::handle error) {
    py::object named = kx::global(kx::err::ERROR_MODEL_MODULE, kx::err::WorkerRelayTimeoutError);
    auto time_out = [&](py::handle link) {
        return kx::is_instance(link, PyExc_TimeoutError) || kx::is_instance(link, named);
    };
    return !kx::find_in_chain(error, time_out).is_none();
}

// `kind` (a request's type) when it names a reset or a step, else None.
inline py::object reset_or_step(py::handle kind) {
    if (!PyUnicode_Check(kind.ptr())) return py::none();
    std::string k = py::str(kind).cast<std::string>();
    return k == wire::KIND_STEP || k == wire::KIND_RESET ? py::reinterpret_borrow<py::object>(kind)
                                                         : py::object(py::none());
}

// Raises the refusal of a step of an environment whose call `kind` timed out (`who`, when given, names the
// environment first): EnvStepError, with the remedy as its hint, not the class's hint about the actions.
[[noreturn]] inline void refuse_after_time_out(py::handle kind, const std::string& who = std::string()) {
    std::string text = py::str(TIMED_OUT_STEP).format(kind).cast<std::string>();
    if (!who.empty()) text = who + ": " + text;
    py::object error = kx::global(kx::err::ERROR_MODEL_MODULE, kx::err::EnvStepError)(text);
    py::setattr(error, error_model::OWN_HINT_ATTR, py::str(TIMED_OUT_STEP_HINT));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace kx::learner
