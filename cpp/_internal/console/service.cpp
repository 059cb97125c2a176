// The server's service status line and the short form of trainer and session ids.
//
// Every field of a service line comes from the coordination server. A server
// must not be able to drive the user's terminal (move the cursor, retitle the
// window, hide text), so control characters are stripped from each field
// before it is printed; the colour codes are ours alone.
#include <string>

#include "_internal/console/console.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace {

// "session-<id>" / "trainer-<id>" (also with _ or :), searched anywhere in the text.
constexpr const char* SESSION_PATTERN = R"(\bsession[-_:](?P<id>[0-9A-Za-z]+))";
constexpr const char* TRAINER_PATTERN = R"(\btrainer[-_:](?P<id>[0-9A-Za-z]+))";
constexpr const char* ID_GROUP = "id";
constexpr long DEFAULT_TAIL = 8;

// Levels follow the logging scale: below WARNING green, WARNING mid, ERROR and up red.
constexpr long GREEN_LIMIT = 30;
constexpr long MID_LIMIT = 40;
constexpr const char* MID_COLOUR = "\033[38;5;208m";  // orange, distinct from WARN_COLOUR

// The status line: the service, then its level.
constexpr const char* SERVICE_LINE = "[service {} | level {}]";
constexpr const char* SUFFIX_LEAD = " ";
constexpr const char* REMARK_LABEL = "  details:";

// The text form of a server-supplied value with C0, DEL and C1 control characters removed.
py::str printable(py::handle value) {
    py::str text = kx::console::text_form(value);
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::u32string kept;
    kept.reserve(static_cast<size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            changed = true;
            continue;
        }
        kept.push_back(c);
    }
    if (!changed) return text;
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool less_than(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

namespace kx::console {

void add_service(py::module_& m) {
    py::module_ re = py::module_::import("re");
    m.attr("re") = re;
    m.attr("_SESSION_RE") = re.attr("compile")(SESSION_PATTERN);
    m.attr("_TRAINER_RE") = re.attr("compile")(TRAINER_PATTERN);
    m.def("extract_trainer_id", &extract_trainer_id,
          "The id in a 'session-<id>' or 'trainer-<id>' text, else its last `tail` characters.", py::arg("text"),
          py::kw_only(), py::arg("tail") = DEFAULT_TAIL);
    m.def("_status_colour", &_status_colour, "GREEN, the middle colour or RED for a service level.", py::arg("level"));
    m.def("service_info", &service_info,
          "Print a service's status line, coloured by its level, and an optional details line.", py::arg("service"),
          py::arg("level"), py::arg("suffix") = py::none(), py::arg("remark") = py::none());
}

}  // namespace kx::console

py::object extract_trainer_id(py::object text, py::object tail) {
    for (const char* pattern : {"_SESSION_RE", "_TRAINER_RE"}) {
        py::object match = kx::console::g_module(pattern).attr("search")(text);
        if (!match.is_none()) return match.attr("group")(ID_GROUP);
    }
    // text[-tail:]
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(tail.ptr()));
    if (!start) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), nullptr, nullptr));
    if (!slice) throw py::error_already_set();
    return text[slice];
}

py::object _status_colour(py::object level) {
    if (less_than(level, GREEN_LIMIT)) return kx::console::g_module("GREEN");
    if (less_than(level, MID_LIMIT)) return py::str(MID_COLOUR);
    return kx::console::g_module("RED");
}

void service_info(py::object service, py::object level, py::object suffix, py::object remark) {
    py::object number;
    try {
        number = py::int_(level);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        number = py::int_(0);
    }
    py::object printer = kx::console::g_module("_colour_printer")(_status_colour(number));
    py::str line = py::str(SERVICE_LINE).format(printable(service), printable(level));
    if (kx::truthy(suffix)) line = line + py::str(SUFFIX_LEAD) + printable(suffix);
    printer(line);
    if (kx::truthy(remark)) printer(REMARK_LABEL, printable(remark));
}
