// call_warnings.cpp: every warning an environment raises on the simulator during a make, reset, step or close,
// kept for the reply of that call.
//
// Locally those warnings are the trainer's: its filters decide them (once, default, ignore, error), its
// catch_warnings records them, its console shows them. On the simulator they would print in a console
// nobody reads. So while a call runs (a window, opened by the group around its environment calls) each
// warning the simulator's warnings machinery shows is kept as a note instead of shown; the group moves the
// notes of each environment into that environment's entry of the reply (wire::KEY_WARNINGS), and the
// trainer warns them again through its own machinery (learner/call_warnings.hpp). gymnasium's own notices
// (its logger's warn, the passive env checker's findings among them) are kept the same way, marked as the
// logger's: the trainer's gymnasium.logger.min_level decides them as it does locally. Outside a window the
// simulator shows what it always showed, and gymnasium's notices stay off its console.
//
// How a warning reaches a note, at no cost to a call that warns nothing:
// - warnings.showwarning is replaced once by _show_warning, which keeps what the window's thread shows
//   and hands everything else to the showwarning it replaced. An environment's own
//   catch_warnings(record=True) puts Python's back for its block, and records as locally.
// - The simulator's filters would decide before the hook sees anything (shown once per location, ignored
//   for a DeprecationWarning), and the trainer's are the ones that must. One entry of warnings.filters is
//   ours: ("always", ..., Warning) while a window is open, a filter of a class nobody warns with
//   otherwise. Opening and closing a window flips that one entry in place: nothing is copied or
//   invalidated per call, filters the environment adds meanwhile stay (before ours, as locally theirs
//   would come first), and outside a window the simulator's own filters act as before.
//
// Hazards this file guards against:
// - A note given to the wrong environment: a call that failed after something warned leaves notes
//   behind, so every window starts with none.
// - Another thread's warning taken for the call's: only the thread that opened the window keeps notes.
// - An environment that warns on every step: at most NOTES_KEPT notes per call.
#include <exception>
#include <utility>

#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

namespace {

// The notes of the call under way: a list kept for the life of the process. Every environment call runs
// on the simulator's one loop thread with the GIL held.
PyObject* g_notes = nullptr;
// Windows open (a close within a make's window opens none of its own), and the thread that opened them.
int g_open = 0;
unsigned long g_thread = 0;
// Our entry of warnings.filters in its two states, and the showwarning ours replaced.
PyObject* g_always = nullptr;
PyObject* g_inert = nullptr;
PyObject* g_shown_before = nullptr;

PyObject* notes() {
    if (!g_notes) {
        g_notes = PyList_New(0);
        if (!g_notes) throw py::error_already_set();
    }
    return g_notes;
}

py::handle warnings_module() {
    static py::handle module = kx::keep_forever(py::module_::import("warnings"));
    return module;
}

void make_entries() {
    if (g_always) return;
    // A class of this module's own that nothing warns with: the entry that matches nothing.
    py::object never = py::module_::import("builtins")
                           .attr("type")("_NothingWarnsThis", py::make_tuple(py::handle(PyExc_Warning)), py::dict());
    g_always = py::make_tuple("always", py::none(), py::handle(PyExc_Warning), py::none(), 0).release().ptr();
    g_inert = py::make_tuple("always", py::none(), never, py::none(), 0).release().ptr();
}

// Puts our entry of warnings.filters into `state`: where it stands (first, unless filters were added
// before it), else first. A list that lost it (resetwarnings) gets it back on the next window.
void set_entry(PyObject* state) {
    py::object filters = py::reinterpret_steal<py::object>(PyObject_GetAttrString(warnings_module().ptr(), "filters"));
    if (!filters) throw py::error_already_set();
    if (!PyList_Check(filters.ptr())) return;
    Py_ssize_t n = PyList_GET_SIZE(filters.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(filters.ptr(), i);
        if (item != g_always && item != g_inert) continue;
        if (item != state) {
            Py_INCREF(state);
            if (PyList_SetItem(filters.ptr(), i, state) < 0) throw py::error_already_set();
        }
        return;
    }
    if (state != g_always) return;
    if (PyList_Insert(filters.ptr(), 0, state) < 0) throw py::error_already_set();
    kx::global("warnings", "_filters_mutated")();  // registries made before may not hide what it now shows
}

// Puts _show_warning in place of warnings.showwarning, unless it is there.
void hook_showwarning() {
    static py::handle ours =
        kx::keep_forever(py::module_::import("kestrix._internal.environment.env_host").attr("_show_warning"));
    py::object current =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(warnings_module().ptr(), "showwarning"));
    if (!current) throw py::error_already_set();
    if (current.ptr() == ours.ptr() || PyObject_RichCompareBool(current.ptr(), ours.ptr(), Py_EQ) == 1) return;
    Py_XSETREF(g_shown_before, current.release().ptr());
    if (PyObject_SetAttrString(warnings_module().ptr(), "showwarning", ours.ptr()) < 0) throw py::error_already_set();
}

bool keeping() { return g_open > 0 && PyThread_get_thread_ident() == g_thread; }

// The frame `levels` back from the current one (1: the current one); null when the stack is not that deep.
py::object frame_back(long levels) {
    PyFrameObject* borrowed = PyEval_GetFrame();
    if (!borrowed) return py::object();
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(borrowed));
    for (long level = 1; level < levels; ++level) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));  // new reference
        if (!back) return py::object();
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back));
    }
    return frame;
}

// A frame's module name (its globals' __name__), None when it has none.
py::object module_of(py::handle frame) {
    auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
    PyObject* name = PyDict_Check(globals.ptr()) ? PyDict_GetItemWithError(globals.ptr(), KX_NAME("__name__").ptr())
                                                 : nullptr;  // borrowed
    if (!name && PyErr_Occurred()) throw py::error_already_set();
    return name && PyUnicode_Check(name) ? py::reinterpret_borrow<py::object>(name) : py::object(py::none());
}

py::object filename_of(py::handle frame) {
    py::object code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    return code.attr("co_filename");
}

// The module whose code warned from `filename` at `lineno`: the nearest frame on the stack that stands
// there (the warning's own, found under the warnings module's frames), None when none does.
py::object module_warned_from(py::handle filename, py::handle lineno) {
    py::object frame = frame_back(1);
    long line = PyLong_AsLong(lineno.ptr());
    if (line == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::none();
    }
    for (int depth = 0; frame && depth < FRAMES_SEARCHED; ++depth) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        if (PyFrame_GetLineNumber(f) == line && filename_of(frame).equal(filename)) return module_of(frame);
        PyFrameObject* back = PyFrame_GetBack(f);  // new reference
        frame = back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back)) : py::object();
    }
    return py::none();
}

// How a note names a category: a built-in class by its name, any other as "module:qualified name".
py::object category_name(py::handle category) {
    if (!PyType_Check(category.ptr())) return py::str("UserWarning");
    py::object module = kx::getattr_or(category, "__module__", py::none());
    py::object name = kx::getattr_or(category, "__qualname__", kx::getattr_or(category, "__name__", py::none()));
    if (!PyUnicode_Check(name.ptr())) return py::str("UserWarning");
    if (!PyUnicode_Check(module.ptr()) || py::str(module).equal(py::str("builtins"))) return name;
    return py::str(module) + py::str(":") + py::str(name);
}

void keep(py::object category, py::object text, py::object filename, py::object lineno, py::object module,
          bool logger) {
    if (PyList_GET_SIZE(notes()) >= static_cast<Py_ssize_t>(NOTES_KEPT)) return;
    py::list note;
    note.append(category_name(category));
    note.append(text);
    note.append(filename);
    note.append(lineno);
    note.append(module);
    note.append(py::bool_(logger));
    if (PyList_Append(notes(), note.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

CallWarnings::CallWarnings() {
    if (g_open++ > 0) return;
    try {
        g_thread = PyThread_get_thread_ident();
        drop_call_warnings();
        make_entries();
        hook_showwarning();
        set_entry(g_always);
    } catch (...) {
        --g_open;
        throw;
    }
}

CallWarnings::~CallWarnings() {
    if (--g_open > 0) return;
    // Runs while a failure may be leaving: whatever is pending stays pending, and nothing leaves a destructor.
    py::error_scope pending;
    try {
        set_entry(g_inert);
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
}

void show_warning(py::object message, py::object category, py::object filename, py::object lineno, py::object file,
                  py::object line) {
    if (keeping() && file.is_none()) {
        keep(category, py::str(message), filename, lineno, module_warned_from(filename, lineno), false);
        return;
    }
    py::object before = g_shown_before ? py::reinterpret_borrow<py::object>(g_shown_before)
                                       : kx::global("warnings", "_showwarning_orig");
    before(message, category, filename, lineno, file, line);
}

void gym_warn(py::object msg, py::args args, py::kwargs kwargs) {
    if (!keeping()) return;
    py::object category = kwargs.contains("category") ? py::object(kwargs["category"]) : py::object(py::none());
    long stacklevel = kwargs.contains("stacklevel") ? py::int_(kwargs["stacklevel"]).cast<long>() : 1;
    // The text gymnasium's warn makes of it (msg % args), before its "WARN: " and colour, which the trainer adds.
    PyObject* text = PyNumber_Remainder(msg.ptr(), args.ptr());
    if (!text) throw py::error_already_set();
    py::object frame = frame_back(stacklevel);
    py::object filename = py::str("sys"), module = py::none();
    py::object line = py::int_(1);
    if (frame) {
        filename = filename_of(frame);
        module = module_of(frame);
        line = py::int_(PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    }
    keep(category.is_none() ? py::reinterpret_borrow<py::object>(PyExc_UserWarning) : category,
         py::reinterpret_steal<py::object>(text), filename, line, module, true);
}

void drop_call_warnings() {
    PyObject* kept = notes();
    if (PyList_GET_SIZE(kept) > 0 && PyList_SetSlice(kept, 0, PY_SSIZE_T_MAX, nullptr) < 0)
        throw py::error_already_set();
}

py::object take_call_warnings() {
    PyObject* kept = notes();
    if (PyList_GET_SIZE(kept) == 0) return py::none();
    py::object taken = py::reinterpret_steal<py::object>(PyList_GetSlice(kept, 0, PY_SSIZE_T_MAX));
    if (!taken) throw py::error_already_set();
    drop_call_warnings();
    return taken;
}

void attach_call_warnings(py::handle entry) {
    if (PyList_GET_SIZE(notes()) == 0) return;
    py::object taken = take_call_warnings();
    if (PyDict_Check(entry.ptr()) && PyDict_SetItem(entry.ptr(), KX_NAME(wire::KEY_WARNINGS).ptr(), taken.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace kx::env_host
