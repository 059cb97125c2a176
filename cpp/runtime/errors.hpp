// errors.hpp: raising Python exceptions from C++ with the chaining we choose, and the one walk down a chain.
#pragma once

#include <vector>

#include "runtime/pybind.hpp"

namespace kx {

// Raises `exc` (an exception instance, or a class to instantiate with no
// arguments) with `context` as its __context__. Python's own raise would chain
// the exception being handled instead; the error is restored as it stands.
[[noreturn]] inline void raise_with_context(py::object exc, py::object context) {
    if (PyExceptionClass_Check(exc.ptr())) exc = exc();
    if (!PyExceptionInstance_Check(exc.ptr())) throw py::type_error("raise_with_context needs an exception");
    if (context && !context.is_none()) PyException_SetContext(exc.ptr(), context.release().ptr());
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(type, exc.release().ptr(), tb);
    throw py::error_already_set();
}

// Raises the Python exception `type(message)`.
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// How many links of an exception's chain the package reads: more than any stack of wrappings it and the
// frameworks put over a failure (a framework's error over a conversion over a relay's failure over the
// Communicator's over a time-out), and a bound on a chain that a __context__ set by hand makes circular.
inline constexpr int CHAIN_LIMIT = 16;

// Which link follows one without a __cause__:
// - Raised: its __context__ (everything that happened, a `raise ... from None` included);
// - Shown: its __context__ unless suppressed (what a traceback prints);
// - Contexts: its __context__ always, its __cause__ never (the chain Python's own raise extends).
enum class Chain { Raised, Shown, Contexts };

// The link after `exc` in its chain (its __cause__, else its __context__, as `follow` says); None at the end and
// for anything that is no exception.
inline py::object next_link(py::handle exc, Chain follow = Chain::Raised) {
    PyObject* at = exc.ptr();
    if (!at || !PyExceptionInstance_Check(at)) return py::none();
    if (follow != Chain::Contexts) {
        if (PyObject* cause = PyException_GetCause(at)) return py::reinterpret_steal<py::object>(cause);
        if (follow == Chain::Shown && reinterpret_cast<PyBaseExceptionObject*>(at)->suppress_context) return py::none();
    }
    PyObject* context = PyException_GetContext(at);
    return context ? py::reinterpret_steal<py::object>(context) : py::object(py::none());
}

// `exc` and the links below it, first to last: at most CHAIN_LIMIT, and none twice (a circular chain ends where
// it comes back). Empty for None.
inline std::vector<py::object> chain_links(py::handle exc, Chain follow = Chain::Raised) {
    std::vector<py::object> links;
    py::object at = py::reinterpret_borrow<py::object>(exc);
    while (at && !at.is_none() && links.size() < static_cast<size_t>(CHAIN_LIMIT)) {
        for (const py::object& seen : links)
            if (seen.is(at)) return links;
        links.push_back(at);
        at = next_link(at, follow);
    }
    return links;
}

// The first link of exc's chain (exc itself included) for which `found(link)` is true; None when none is.
template <class Found>
py::object find_in_chain(py::handle exc, Found&& found, Chain follow = Chain::Raised) {
    for (const py::object& link : chain_links(exc, follow))
        if (found(link)) return link;
    return py::none();
}

}  // namespace kx
