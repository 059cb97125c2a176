// call_warnings.hpp: the warnings a remote environment's call raised on the simulator, warned on the trainer as a
// local call warns them.
//
// The simulator keeps every warning an environment's make, reset, step or close raises (its own warnings.warn,
// gymnasium's make and its passive env checker, a space's constructor) and sends it in that environment's entry
// of the reply (wire::KEY_WARNINGS: [category, text, filename, lineno, module, logger] each). Here each is warned
// again through warnings.warn_explicit, in the call that raised it: the user's filters, catch_warnings,
// pytest's capture and the once-per-location registries then treat it as the local one, and under
// filterwarnings("error") the call raises the warning itself. gymnasium's logger's warnings (logger true) get
// the "WARN: " text in yellow that its warn gives them, and only while gymnasium.logger.min_level lets
// warnings through, as locally.
//
// Where it is warned from: a module this process holds under the same name and file name is the one that
// warned (gymnasium's own, an environment package installed on both sides): its file, its registry, and its
// loader for the source line, exactly as locally. Any other keeps the simulator's file name and a registry of
// its own here, per module.
//
// Every note comes from the network: a category is only ever a Warning class this process holds already, a
// built-in one by its name or one of a module it imported (nothing the note names is imported; any other is
// warned as UserWarning with its name before the text), texts
// are made printable and cut, at most NOTES_LIMIT are warned per entry, a note of any other shape is passed
// over, a registry here forgets what it kept past REGISTRY_LIMIT entries, and a file name whose source line
// Python's linecache could not read in bounded time and memory (a device, a pipe, a relative name it would
// look up on this side's path) is shown in angle brackets, which linecache never opens.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::learner::call_warnings {

// The module whose functions make the passive env checker's warnings: warned once per environment made.
inline constexpr const char* CHECKER_MODULE = "gymnasium.utils.passive_env_checker";
// Longest text of one note; longest category, module or file name; most notes warned for one entry.
inline constexpr size_t NOTE_TEXT_LIMIT = 2000;
inline constexpr size_t NAME_LIMIT = 500;
inline constexpr size_t NOTES_LIMIT = 32;
// Entries a registry kept here holds before it starts again (a remote module warning ever new texts under
// the "default" action would grow it without end), and modules given one before they all start again.
inline constexpr Py_ssize_t REGISTRY_LIMIT = 4096;
inline constexpr Py_ssize_t REGISTRIES_KEPT = 256;
// Largest file of this machine that a remote warning's source line is read from.
inline constexpr long long SOURCE_SIZE_LIMIT = 16LL << 20;
// What gymnasium's warn puts before a text, its colour, and the level it compares min_level with.
inline constexpr const char* WARN_PREFIX = "WARN: ";
inline constexpr const char* WARN_COLOUR = "yellow";
inline constexpr long WARN_LEVEL = 30;
// The text of a warning whose category this process does not hold (warned as UserWarning): its name first.
inline constexpr const char* UNKNOWN_CATEGORY_TEXT = "{}: {}";

namespace detail {

inline bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

inline bool is_warning_class(py::handle found) {
    return PyType_Check(found.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(found.ptr()),
                                                         reinterpret_cast<PyTypeObject*>(PyExc_Warning));
}

// The warning class a note names, as this process holds it: a built-in one by its name; "module:qualname" only
// from a module this process imported already, read from the module's and the classes' own namespaces (no
// import, no attribute hook runs). Null when this process holds no such class.
inline py::object held_category(const py::str& name) {
    py::list parts = name.attr("split")(":");
    if (py::len(parts) == 1) {
        py::object found = kx::getattr_or(py::module_::import("builtins"), name, py::none());
        return is_warning_class(found) ? found : py::object();
    }
    if (py::len(parts) != 2) return py::object();
    py::object module = kx::global("sys", "modules").attr("get")(parts[0]);
    if (!PyModule_Check(module.ptr())) return py::object();
    py::object space = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
    py::object found = py::none();
    for (py::handle piece : py::list(py::str(parts[1]).attr("split")("."))) {
        if (!PyDict_Check(space.ptr())) return py::object();
        found = py::reinterpret_borrow<py::dict>(space).attr("get")(piece);
        if (!PyType_Check(found.ptr())) return py::object();
        space = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(found.ptr())->tp_dict);
    }
    return is_warning_class(found) ? found : py::object();
}

// True when linecache may read `filename` here for a source line: a name it never opens, no such file, or a
// regular file of bounded size, named absolutely (a relative name is looked up on this side's sys.path).
inline bool readable_here(const py::str& filename) {
    std::string name = filename.cast<std::string>();
    if (name.size() >= 2 && name.front() == '<' && name.back() == '>') return true;
    if (!kx::truthy(kx::global("os.path", "isabs")(filename))) return false;
    py::object status;
    try {
        status = kx::global("os", "stat")(filename);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return true;
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
    return kx::truthy(kx::global("stat", "S_ISREG")(status.attr("st_mode"))) &&
           py::int_(status.attr("st_size")).cast<long long>() <= SOURCE_SIZE_LIMIT;
}

inline py::object basename(py::handle path) { return kx::global("os.path", "basename")(path); }

// Where a warning of `module` raised in `filename` is warned from here: (filename, registry, module globals).
inline py::tuple place_of(const py::object& module, const py::str& filename) {
    if (is_text(module) && !py::str(module).equal(py::str("__main__"))) {
        py::object held = kx::global("sys", "modules").attr("get")(module);
        py::object file = held.is_none() ? py::object(py::none()) : kx::getattr_or(held, "__file__", py::none());
        if (is_text(file) && basename(file).equal(basename(filename))) {
            py::dict globals = held.attr("__dict__");
            return py::make_tuple(file, globals.attr("setdefault")("__warningregistry__", py::dict()), globals);
        }
    }
    static py::handle registries = kx::keep_forever(py::dict());
    py::dict kept = py::reinterpret_borrow<py::dict>(registries);
    if (PyDict_GET_SIZE(kept.ptr()) >= REGISTRIES_KEPT) kept.clear();
    py::object key = is_text(module) ? module : py::object(filename);
    py::object registry = kept.attr("setdefault")(key, py::dict());
    py::object shown = readable_here(filename) ? py::object(filename) : py::object(py::str("<{}>").format(filename));
    return py::make_tuple(shown, registry, py::none());
}

// gymnasium's warn says nothing while its logger's level is above WARN.
inline bool logger_warns() {
    py::object level = kx::getattr_or(py::module_::import("gymnasium.logger"), "min_level", py::int_(WARN_LEVEL));
    return !(py::int_(WARN_LEVEL) < level);
}

inline void warn_one(py::handle note, bool with_checker) {
    if (!PyList_Check(note.ptr()) && !PyTuple_Check(note.ptr())) return;
    py::sequence parts = py::reinterpret_borrow<py::sequence>(note);
    if (py::len(parts) != 6) return;
    py::object name = parts[0], text = parts[1], filename = parts[2], line = parts[3], module = parts[4];
    bool logger = kx::truthy(parts[5]);
    if (!is_text(name) || !is_text(text) || !is_text(filename) || !PyLong_Check(line.ptr()) ||
        PyBool_Check(line.ptr()) || !(module.is_none() || is_text(module)))
        return;
    if (is_text(module) && !with_checker && py::str(module).equal(py::str(CHECKER_MODULE))) return;
    if (logger && !logger_warns()) return;
    long lineno = PyLong_AsLong(line.ptr());
    if (lineno == -1 && PyErr_Occurred()) PyErr_Clear();
    if (lineno < 0 || lineno > INT_MAX) lineno = 0;
    py::str message = kx::printable(text, NOTE_TEXT_LIMIT, true);
    py::object category = held_category(py::str(name));
    if (!category) {
        category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
        py::str shown_name = kx::printable(py::str(name).attr("replace")(":", "."), NAME_LIMIT);
        message = py::str(UNKNOWN_CATEGORY_TEXT).format(shown_name, message);
    }
    if (logger)
        message = py::str(kx::global("gymnasium.utils", "colorize")(py::str(WARN_PREFIX) + message, WARN_COLOUR));
    py::object shown_module = is_text(module) ? py::object(kx::printable(module, NAME_LIMIT)) : py::object(py::none());
    py::tuple place = place_of(shown_module, kx::printable(filename, NAME_LIMIT));
    py::object registry = place[1];
    if (PyDict_Check(registry.ptr()) && PyDict_GET_SIZE(registry.ptr()) > REGISTRY_LIMIT)
        py::reinterpret_borrow<py::dict>(registry).clear();
    kx::global("warnings", "warn_explicit")(message, category, place[0], py::int_(lineno),
                                            py::arg("module") = shown_module, py::arg("registry") = registry,
                                            py::arg("module_globals") = place[2]);
}

}  // namespace detail

// Warns the notes `entry` (an environment's entry of a reply, or a close's answer) carries, in their order; one
// lookup when it carries none. `with_checker` false passes over the passive env checker's: it checked this call
// of the environment before (the environment was made again after close), and locally says nothing twice.
inline void issue(py::handle entry, bool with_checker = true) {
    if (!PyDict_Check(entry.ptr())) return;
    PyObject* notes = PyDict_GetItemWithError(entry.ptr(), KX_NAME(wire::KEY_WARNINGS).ptr());  // borrowed
    if (!notes) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (!PyList_Check(notes) && !PyTuple_Check(notes)) return;
    py::object kept = py::reinterpret_borrow<py::object>(notes);  // the entry may go while the notes are warned
    size_t warned = 0;
    for (py::handle note : kept) {
        if (warned++ == NOTES_LIMIT) break;
        detail::warn_one(note, with_checker);
    }
}

}  // namespace kx::learner::call_warnings
