// checker_notes.hpp: gymnasium's passive env checker's warnings about a remote environment, warned on the trainer as a
// local make warns them.
//
// The checker runs beside the environment on the simulator, where gymnasium's warnings are kept off the
// console; what it finds (an observation of the wrong dtype, a reward that is no number, a space whose
// bounds are equal) comes back in the environment's entry of the reply to its make, first reset or first
// step (wire::KEY_CHECKER_WARNINGS: [category name, text, line] each). Here each is warned again through
// warnings.warn_explicit as gymnasium's own warn would have warned it locally: the same category and
// "WARN: " text in yellow, from the checker module's file and line, into that module's registry, and only
// while gymnasium.logger.min_level lets warnings through. A user's filters, pytest's warning capture and
// Python's once-per-location rule then treat it exactly as the local one, and it is warned in the call
// that made it (the make, the reset, the step).
//
// Every note comes from the network: a category is only ever a built-in Warning class found by its name
// (nothing is imported for it), a text is made printable and cut, and at most NOTES_LIMIT are warned per
// entry; a note of any other shape is passed over.
#pragma once

#include <cstddef>

#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::learner::checker_notes {

// The module whose functions make the checker's warnings: its file, line and registry are theirs.
inline constexpr const char* CHECKER_MODULE = "gymnasium.utils.passive_env_checker";
// Longest text of one note, and most notes warned for one entry.
inline constexpr size_t NOTE_TEXT_LIMIT = 2000;
inline constexpr size_t NOTES_LIMIT = 32;
// What gymnasium's warn puts before a text, its colour, and the level it compares min_level with.
inline constexpr const char* WARN_PREFIX = "WARN: ";
inline constexpr const char* WARN_COLOUR = "yellow";
inline constexpr long WARN_LEVEL = 30;

namespace detail {

// The built-in warning class of that name, else UserWarning (the category gymnasium's warn gives by default).
inline py::object category_named(py::handle name) {
    py::object builtins = py::module_::import("builtins");
    py::object found = PyUnicode_Check(name.ptr()) ? kx::getattr_or(builtins, name, py::none()) : py::none();
    if (PyType_Check(found.ptr()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(found.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_Warning)))
        return found;
    return py::reinterpret_borrow<py::object>(PyExc_UserWarning);
}

inline void warn_one(py::handle note, const py::dict& checker_globals, const py::object& registry) {
    if (!PyList_Check(note.ptr()) && !PyTuple_Check(note.ptr())) return;
    py::sequence parts = py::reinterpret_borrow<py::sequence>(note);
    if (py::len(parts) != 3) return;
    py::object name = parts[0], text = parts[1], line = parts[2];
    if (!PyUnicode_Check(text.ptr()) || !PyLong_Check(line.ptr()) || PyBool_Check(line.ptr())) return;
    py::object message = kx::global("gymnasium.utils", "colorize")(
        py::str(WARN_PREFIX) + kx::printable(text, NOTE_TEXT_LIMIT), WARN_COLOUR);
    kx::global("warnings", "warn_explicit")(message, category_named(name), checker_globals["__file__"], line,
                                            py::arg("module") = CHECKER_MODULE, py::arg("registry") = registry,
                                            py::arg("module_globals") = checker_globals);
}

}  // namespace detail

// Warns the notes `entry` (an environment's entry of a reply) carries; one lookup when it carries none.
inline void issue(py::handle entry) {
    if (!PyDict_Check(entry.ptr())) return;
    PyObject* notes = PyDict_GetItemWithError(entry.ptr(), KX_NAME(wire::KEY_CHECKER_WARNINGS).ptr());  // borrowed
    if (!notes) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (!PyList_Check(notes) && !PyTuple_Check(notes)) return;
    py::object kept = py::reinterpret_borrow<py::object>(notes);  // the entry may go while the notes are warned
    // gymnasium's warn says nothing while its logger's level is above WARN.
    py::object level = kx::getattr_or(py::module_::import("gymnasium.logger"), "min_level", py::int_(WARN_LEVEL));
    if (py::int_(WARN_LEVEL) < level) return;
    py::dict checker_globals = py::module_::import(CHECKER_MODULE).attr("__dict__");
    py::object registry = checker_globals.attr("setdefault")("__warningregistry__", py::dict());
    size_t warned = 0;
    for (py::handle note : kept) {
        if (warned++ == NOTES_LIMIT) break;
        detail::warn_one(note, checker_globals, registry);
    }
}

}  // namespace kx::learner::checker_notes
