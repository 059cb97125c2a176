// A converted exception that is also the remote failure's own class.
//
// A remote make that failed with gymnasium's DependencyNotInstalled must be caught by the `except`
// that catches it locally: gymnasium's own helpers skip the ids whose dependency is missing so, and
// training code catches NameNotFound or ImportError around a make. The converted exception of such
// a failure gets a class with two bases, VorelException and the remote class, made once per remote
// class; everything VorelException carries (its text, title, summary, hint) stays as it is.
//
// Only classes the trainer already holds qualify: an exception class of builtins or one of
// gymnasium.error's own, found by the name the runner's reply carries. Nothing the reply names is
// ever imported. Left out on purpose, because the package's own waits, pipes and loops read them as
// their own control flow and a remote environment's failure must never pass for one of them: OSError
// and its kin (TimeoutError, ConnectionError: a time-out or a lost connection, which retries), EOFError
// (a lost child), StopIteration and StopAsyncIteration (an exhausted iterator or coroutine).
//
// The class is named "VorelException[<remote class>]" in this module, and the module's __getattr__
// makes it again from that name: it pickles by reference (an AsyncVectorEnv's error queue, SB3's
// pipes, Ray) into a process that never made it.
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/error_relay/error_relay.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

using kx::error_relay::g_module;

// Where the classes made are kept by remote class name (None: that name gets none).
constexpr const char* CACHE = "_remote_kinds";
constexpr const char* NAME_OPEN = "[";
constexpr const char* NAME_CLOSE = "]";
// A remote class name longer than this is no class the trainer holds.
constexpr Py_ssize_t NAME_LIMIT = 100;
constexpr const char* GYM_ERRORS_MODULE = "gymnasium.error";

bool is_subclass(py::handle cls, PyObject* base) {
    int r = PyObject_IsSubclass(cls.ptr(), base);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool left_out(py::handle cls) {
    return is_subclass(cls, PyExc_OSError) || is_subclass(cls, PyExc_EOFError) ||
           is_subclass(cls, PyExc_StopIteration) || is_subclass(cls, PyExc_StopAsyncIteration);
}

// gymnasium.error when it is loaded already (a trainer that patched gym has it); never imported here.
py::object gym_errors() {
    py::object modules = kx::global("sys", "modules");
    return modules.attr("get")(GYM_ERRORS_MODULE, py::none());
}

// The remote failure's class on this side, or None.
py::object remote_class(py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) > NAME_LIMIT ||
        !kx::truthy(name.attr("isidentifier")()))
        return py::none();
    py::object cls = kx::getattr_or(py::module_::import("builtins"), name, py::none());
    if (cls.is_none()) {
        py::object errors = gym_errors();
        if (!errors.is_none()) cls = kx::getattr_or(errors, name, py::none());
        // One of gymnasium's own classes, not a name that module merely imported.
        if (!cls.is_none() && !kx::getattr_or(cls, "__module__", py::none()).equal(py::str(GYM_ERRORS_MODULE)))
            return py::none();
    }
    if (!PyType_Check(cls.ptr()) || !is_subclass(cls, PyExc_Exception) || left_out(cls)) return py::none();
    return cls;
}

// VorelException and `remote` as one class, or None where the two cannot be one (a class whose
// constructor wants arguments of its own, as UnicodeDecodeError does, or whose layout clashes).
py::object combine(py::handle remote, const std::string& name) {
    py::object vorel = g_module(kx::err::VorelException);
    try {
        py::object cls =
            kx::make_class(name.c_str(), g_module("__name__"), py::make_tuple(vorel, remote), py::dict(), name.c_str());
        cls("title", "summary", "hint", "full_message");  // built the way the conversion builds it
        return cls;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

std::string class_name(py::handle remote_name) {
    return std::string(kx::err::VorelException) + NAME_OPEN + remote_name.cast<std::string>() + NAME_CLOSE;
}

// The class for a remote class name (cached), or None.
py::object combined(py::handle remote_name) {
    py::dict cache = g_module(CACHE);
    if (cache.contains(remote_name)) return cache[remote_name];
    py::object remote = remote_class(remote_name);
    py::object cls = remote.is_none() ? py::object(py::none()) : combine(remote, class_name(remote_name));
    // Only names that resolve are kept: the cache stays bounded by the classes this process holds.
    if (!remote.is_none()) cache[remote_name] = cls;
    return cls;
}

}  // namespace

namespace kx::error_relay {

py::object converted_class(py::handle remote_name) {
    py::object vorel = g_module(kx::err::VorelException);
    if (remote_name.is_none()) return vorel;
    py::object cls = combined(remote_name);
    return cls.is_none() ? vorel : cls;
}

}  // namespace kx::error_relay

py::object __getattr__(py::str name) {
    std::string text = name.cast<std::string>();
    std::string head = std::string(kx::err::VorelException) + NAME_OPEN;
    if (text.size() > head.size() + 1 && text.compare(0, head.size(), head) == 0 && text.back() == NAME_CLOSE[0]) {
        py::str remote_name(text.substr(head.size(), text.size() - head.size() - 1));
        py::object cls = combined(remote_name);
        if (!cls.is_none()) return cls;
    }
    throw py::attribute_error("module '" + py::str(g_module("__name__")).cast<std::string>() + "' has no attribute '" +
                              text + "'");
}
