// safe_print and the news printers: one flushed line per message, coloured only when wanted.
//
// The terminal decision is made again for every message: output may be
// redirected at any time, and the two colour variables are read afresh.
// A line for a stream closed for good is dropped, never raised: a console
// that went away must not end what was printing to it.
#include "_internal/console/console.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

// Set once when the module is imported; leaked on purpose, like every Python object cached in a static.
PyObject* sys_module = nullptr;
PyObject* os_environ = nullptr;

constexpr const char* SEPARATOR = " ";
// Used when standard output names no encoding of its own.
constexpr const char* FALLBACK_ENCODING = "utf-8";
// Replaces what the console cannot show with '?', both ways: never raises.
constexpr const char* ENCODING_ERRORS = "replace";

// FORCE_COLOR: any value but zeros asks for colour. CLICOLOR_FORCE: a 1 in it does.
constexpr const char* FORCE_COLOUR_VAR = "FORCE_COLOR";
constexpr const char* CLI_COLOUR_FORCE_VAR = "CLICOLOR_FORCE";

void print_once(const py::str& message, const py::dict& kwargs) { kx::console::g_module("_print")(message, **kwargs); }

// Whether a failed print met a stream that takes no more lines, ever: a pipe whose reader has gone (`| head` ended,
// the console or log collector reading it killed), or a stream closed in this process. A line for it is dropped:
// raised to the caller, an env runner's progress line would end the runner, and a request's failure line the
// request, while the stream they were written to can show nothing any more.
bool closed_stream(const py::error_already_set& e, const py::dict& kwargs) {
    if (e.matches(PyExc_BrokenPipeError)) return true;
    if (!e.matches(PyExc_ValueError)) return false;  // what a closed file's write raises
    py::object target = kwargs.contains("file") ? py::object(kwargs["file"]) : py::object(py::none());
    if (target.is_none()) target = kx::getattr_or(py::handle(sys_module), "stdout", py::none());
    try {
        return !target.is_none() && kx::truthy(kx::getattr_or(target, "closed", py::bool_(false)));
    } catch (py::error_already_set& probe) {
        if (!probe.matches(PyExc_Exception)) throw;
        return false;  // a stream that cannot say: the print's own failure stands
    }
}

// The last print of a message: its failure reaches the caller, unless the stream is closed for good.
void print_or_drop(const py::str& message, const py::dict& kwargs) {
    try {
        print_once(message, kwargs);
    } catch (py::error_already_set& e) {
        if (!closed_stream(e, kwargs)) throw;
    }
}

// The encoding of the stream installed as standard output now, or the fallback.
py::object stdout_encoding() {
    py::object stdout_ = kx::getattr_or(py::handle(sys_module), "stdout", py::none());
    py::object encoding = kx::getattr_or(stdout_, "encoding", py::none());
    if (encoding.is_none() || !kx::truthy(encoding)) return py::str(FALLBACK_ENCODING);
    return encoding;
}

// colorama only switches a Windows console into escape-code mode. From 0.4.6 that is
// just_fix_windows_console(), which does nothing elsewhere and never wraps sys.stdout.
// Older releases have only init(), whose wrapper strips escape codes from any stream that
// is not a terminal, and with them the colour FORCE_COLOR or CLICOLOR_FORCE asks for; so
// the fallback tells it never to strip (a Windows console still gets its conversion).
void init_colorama() {
    py::object colorama;
    try {
        colorama = py::module_::import("colorama");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;  // optional: the escape codes work without it everywhere but old Windows consoles
    }
    py::object fix = kx::getattr_or(colorama, "just_fix_windows_console", py::none());
    if (!fix.is_none()) {
        fix();
    } else {
        colorama.attr("init")(py::arg("strip") = false);
    }
}

void print_in_colour(const py::str& colour, const py::args& args, const py::kwargs& kwargs) {
    py::dict kw = kx::console::with_flush(kwargs);
    py::str message = kx::console::join_message(args);
    py::object tty = kx::console::g_module("_is_tty")();
    py::object text = message;
    if (kx::truthy(tty) && PyUnicode_GetLength(colour.ptr()) > 0)
        text = colour + message + kx::console::g_module("RESET");
    kx::console::g_module("safe_print")(text, **kw);
}

}  // namespace

namespace kx::console {

kx::ModuleGlobals g_module;

py::str join_message(const py::args& args) {
    py::list parts;
    for (py::handle a : args) parts.append(py::str(a));
    return py::str(SEPARATOR).attr("join")(parts);
}

py::dict with_flush(const py::kwargs& kwargs) {
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    if (!kw) throw py::error_already_set();
    if (!kw.contains("flush")) kw["flush"] = true;
    return kw;
}

py::str text_form(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void add_news(py::module_& m) {
    sys_module = kx::keep_forever(py::module_::import("sys")).ptr();
    os_environ = kx::keep_forever(py::object(py::module_::import("os").attr("environ"))).ptr();
    m.attr("_print") = py::module_::import("builtins").attr("print");
    m.def("safe_print", &safe_print,
          "Print the arguments as one line through _print, flushed by default; "
          "text the console cannot encode is replaced instead of raising, and a line for a stream "
          "closed for good (a pipe whose reader has gone) is dropped.");
    kx::export_texts(m, {
                            {"GREEN", "\033[32m"},
                            {"RED", "\033[31m"},
                            {"BLUE", "\033[34m"},
                            {"WARN_COLOUR", "\033[33m"},
                            {"INFO_COLOUR", "\033[36m"},
                            {"RESET", "\033[0m"},
                            {"NONE", ""},
                        });
    m.def("_is_tty", &_is_tty,
          "Whether coloured output is wanted now: standard output is a terminal, "
          "or FORCE_COLOR or CLICOLOR_FORCE asks for colour.");
    m.def("_colour_printer", &_colour_printer, "Make a printer that writes in the given colour.", py::arg("colour"));
    const char* printers[][2] = {{"good_news", "GREEN"},       {"bad_news", "RED"},    {"warn_news", "WARN_COLOUR"},
                                 {"info_news", "INFO_COLOUR"}, {"patch_news", "BLUE"}, {"no_news", "NONE"}};
    for (auto& p : printers) m.attr(p[0]) = _colour_printer(m.attr(p[1]));

    init_colorama();
}

}  // namespace kx::console

void safe_print(py::args args, py::kwargs kwargs) {
    py::dict kw = kx::console::with_flush(kwargs);
    py::str message = kx::console::join_message(args);
    try {
        print_once(message, kw);
        return;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_UnicodeEncodeError)) {
            // Fall through to the re-encoding below, outside the handler.
        } else if (e.matches(PyExc_Exception)) {
            print_or_drop(message, kw);  // one retry; its failure reaches the caller unless the stream is closed
            return;
        } else {
            throw;  // KeyboardInterrupt, SystemExit and their kin pass unchanged
        }
    }
    py::object encoding = stdout_encoding();
    py::object raw = message.attr("encode")(encoding, ENCODING_ERRORS);
    py::str text = raw.attr("decode")(stdout_encoding(), ENCODING_ERRORS);
    print_or_drop(text, kw);
}

py::object _is_tty() {
    // A missing stream (pythonw, a closed console), a closed one (whose isatty raises)
    // or one without isatty is simply not a terminal; colour can still be asked for
    // through the environment.
    py::object stdout_ = kx::getattr_or(py::handle(sys_module), "stdout", py::none());
    bool gone = stdout_.is_none() || kx::truthy(kx::getattr_or(stdout_, "closed", py::bool_(false)));
    py::object isatty = gone ? py::none() : kx::getattr_or(stdout_, "isatty", py::none());
    if (!isatty.is_none() && kx::truthy(isatty())) return py::bool_(true);
    py::handle env(os_environ);
    py::object forced = env.attr("get")(FORCE_COLOUR_VAR, "").attr("strip")("0");
    if (kx::truthy(forced)) return forced;
    return py::bool_(kx::truthy(py::str(env.attr("get")(CLI_COLOUR_FORCE_VAR, "")).attr("__contains__")("1")));
}

py::object _colour_printer(py::str colour) {
    // The colour is captured now; RESET, _is_tty and safe_print are read per call.
    return py::cpp_function([colour](py::args args, py::kwargs kwargs) { print_in_colour(colour, args, kwargs); },
                            py::name("_printer"), py::doc("Print the arguments as one line, coloured on a terminal."));
}
