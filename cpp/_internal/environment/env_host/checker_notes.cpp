// checker_notes.cpp: what gymnasium's passive env checker finds on the simulator, kept for the reply of the call it
// checked.
//
// The simulator keeps gymnasium's notices off its console (runner_link puts _checker_warn in place of
// gymnasium.logger.warn): a trainer's id overriding a registration, a deprecation, are nobody's business
// there. The passive checker's findings are the trainer's: locally they are warnings on the trainer (an
// observation of the wrong dtype, a reward that is no number), and a remote make must not swallow them. So
// a warning whose frame lies in the checker's module is kept as a note ([category name, text, line]); the
// group moves the notes of each environment's call into that environment's entry of the reply
// (wire::KEY_CHECKER_WARNINGS), and the trainer warns them again (learner/checker_notes.hpp).
//
// Hazards this file guards against:
// - A note given to the wrong environment: a call that failed after the checker warned leaves notes behind,
//   so every request starts with none.
// - A cost on every step: the checker checks only a new environment's make, first reset and first step;
//   afterwards a call pays one length check of an empty list.
// - An environment that calls the checker's functions itself on every step: at most NOTES_KEPT notes per call.
#include <utility>

#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

namespace {

// The notes of the call under way: a list kept for the life of the process. Every environment call runs
// on the simulator's one loop thread with the GIL held.
PyObject* g_notes = nullptr;

PyObject* notes() {
    if (!g_notes) {
        g_notes = PyList_New(0);
        if (!g_notes) throw py::error_already_set();
    }
    return g_notes;
}

// The module whose frame warned at `stacklevel` (gymnasium's meaning: 1 is the caller of warn), and the line
// it warned from; None when the stack is not that deep.
std::pair<py::object, int> warned_from(long stacklevel) {
    PyFrameObject* borrowed = PyEval_GetFrame();
    if (!borrowed) return {py::none(), 0};
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(borrowed));
    for (long level = 1; level < stacklevel; ++level) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));  // new reference
        if (!back) return {py::none(), 0};
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back));
    }
    auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
    PyObject* name = PyDict_Check(globals.ptr()) ? PyDict_GetItemWithError(globals.ptr(), KX_NAME("__name__").ptr())
                                                 : nullptr;  // borrowed
    if (!name && PyErr_Occurred()) throw py::error_already_set();
    return {name ? py::reinterpret_borrow<py::object>(name) : py::object(py::none()), PyFrame_GetLineNumber(f)};
}

}  // namespace

void checker_warn(py::object msg, py::args args, py::kwargs kwargs) {
    py::object category = kwargs.contains("category") ? py::object(kwargs["category"]) : py::object(py::none());
    long stacklevel = kwargs.contains("stacklevel") ? py::int_(kwargs["stacklevel"]).cast<long>() : 1;
    auto [module, line] = warned_from(stacklevel);
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_CompareWithASCIIString(module.ptr(), CHECKER_MODULE) != 0) return;
    if (PyList_GET_SIZE(notes()) >= static_cast<Py_ssize_t>(NOTES_KEPT)) return;
    // The text gymnasium's warn makes of it (msg % args), before its "WARN: " and colour, which the trainer adds.
    PyObject* text = PyNumber_Remainder(msg.ptr(), args.ptr());
    if (!text) throw py::error_already_set();
    py::object name = category.is_none() ? py::object(py::str("UserWarning"))
                                         : kx::getattr_or(category, "__name__", py::str("UserWarning"));
    py::list note;
    note.append(name);
    note.append(py::reinterpret_steal<py::object>(text));
    note.append(py::int_(line));
    if (PyList_Append(notes(), note.ptr()) < 0) throw py::error_already_set();
}

void drop_checker_notes() {
    PyObject* kept = notes();
    if (PyList_GET_SIZE(kept) > 0 && PyList_SetSlice(kept, 0, PY_SSIZE_T_MAX, nullptr) < 0)
        throw py::error_already_set();
}

void attach_checker_notes(py::handle entry) {
    PyObject* kept = notes();
    if (PyList_GET_SIZE(kept) == 0) return;
    py::object taken = py::reinterpret_steal<py::object>(PyList_GetSlice(kept, 0, PY_SSIZE_T_MAX));
    if (!taken) throw py::error_already_set();
    drop_checker_notes();
    if (PyDict_Check(entry.ptr()) &&
        PyDict_SetItem(entry.ptr(), KX_NAME(wire::KEY_CHECKER_WARNINGS).ptr(), taken.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace kx::env_host
