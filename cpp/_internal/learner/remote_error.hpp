// remote_error.hpp: what the user reads first when a remote environment's step or reset failed.
//
// A runner's error entry says what failed on the simulator. Three kinds need their own words, or
// the class's hint ("Check the actions passed to step.") sends the user after the wrong cause:
// - the environment's own exception: the headline names it (type and message);
// - a result the runner could not send (a value the codec cannot carry): the hint says so;
// - gymnasium's own check of what the call was given (gymnasium.error's classes: a bad seed, a
//   step before reset): the class's actions or seed hint is the right one and stays.
// Every text here comes from the network: names and messages are stripped and cut before use.
#pragma once

#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::learner {

// How much of the remote exception's name and message the headline repeats (the details carry the
// message whole, cut at the error texts' own limit).
inline constexpr size_t HEADLINE_NAME_LIMIT = 100;
inline constexpr size_t HEADLINE_MESSAGE_LIMIT = 200;
inline constexpr const char* ENV_RAISED_HEADLINE = "the environment raised {}";
inline constexpr const char* ENV_RAISED_HINT =
    "The error is the environment's own, raised in its {} on the simulator, whose console shows the traceback.";
inline constexpr const char* UNSENDABLE_HINT =
    "A value the environment's {} returned cannot travel to the trainer (the details name it): return numbers, "
    "texts, lists, maps and NumPy arrays or scalars.";
// How a runner names a creation failure's cause in its message: "(from NAME: " and the cause's text.
inline constexpr const char* FROM_CAUSE_PATTERN = R"(\(from ([A-Za-z_][A-Za-z0-9_.]*): )";
// Where gymnasium keeps the classes of its own checks.
inline constexpr const char* GYM_ERRORS_MODULE = "gymnasium.error";
inline constexpr const char* GYM_ERROR_BASE = "Error";

enum class RemoteFailure { EnvRaised, Unsendable, FrameworkCheck, Other };

// The exception's name is one of gymnasium's own error classes.
inline bool is_gym_error_name(py::handle name) {
    py::object errors;
    try {
        errors = py::module_::import(GYM_ERRORS_MODULE);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // no gymnasium here: nothing to tell apart
    }
    py::object cls = kx::getattr_or(errors, name, py::none());
    if (!PyType_Check(cls.ptr())) return false;
    int sub = PyObject_IsSubclass(cls.ptr(), errors.attr(GYM_ERROR_BASE).ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

inline RemoteFailure classify_remote_failure(py::handle error) {
    if (!PyDict_Check(error.ptr())) return RemoteFailure::Other;
    py::dict d = py::reinterpret_borrow<py::dict>(error);
    py::object name = d.attr("get")(wire::KEY_ERROR_EXCEPTION);
    py::object trace = d.attr("get")(wire::KEY_ERROR_TRACEBACK);
    if (!PyUnicode_Check(name.ptr())) return RemoteFailure::Other;
    bool raised = PyUnicode_Check(trace.ptr()) && PyUnicode_GET_LENGTH(trace.ptr()) > 0;
    if (!raised) {
        // A refusal of the runner's own: a result it could not send, or a request it could not read.
        return name.equal(py::str(wire::UNSENDABLE_EXCEPTION)) ? RemoteFailure::Unsendable : RemoteFailure::Other;
    }
    return is_gym_error_name(name) ? RemoteFailure::FrameworkCheck : RemoteFailure::EnvRaised;
}

// The name of the exception class that started a runner's error entry: the last "(from NAME: " of
// its message (the runner names a creation failure's cause so), else its own exception name; None
// when the entry has neither.
inline py::object remote_origin_name(py::handle error) {
    if (!PyDict_Check(error.ptr())) return py::none();
    py::dict d = py::reinterpret_borrow<py::dict>(error);
    py::object name = d.attr("get")(wire::KEY_ERROR_EXCEPTION);
    py::object message = d.attr("get")(wire::KEY_ERROR_MESSAGE);
    if (PyUnicode_Check(message.ptr())) {
        py::object found = kx::global("re", "findall")(FROM_CAUSE_PATTERN, message);
        if (py::len(found) > 0) return found[py::int_(-1)];
    }
    return PyUnicode_Check(name.ptr()) ? name : py::object(py::none());
}

// A runner's refusal that no simulator would lift, which the trainer answers by making the environment
// itself: the operator does not admit the environment's code, a space of it cannot be written as a
// space dict, or the simulator registers its id otherwise than the trainer.
inline bool made_here_instead(py::handle error) {
    if (!PyDict_Check(error.ptr())) return false;
    py::object message = py::reinterpret_borrow<py::dict>(error).attr("get")(wire::KEY_ERROR_MESSAGE);
    if (!PyUnicode_Check(message.ptr())) return false;
    for (const char* mark : wire::MADE_HERE_MARKS) {
        int found = PySequence_Contains(message.ptr(), py::str(mark).ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return true;
    }
    return false;
}

// What Python's TypeError says of a constructor that takes no render_mode.
inline constexpr const char* RENDER_MODE_REFUSED = "unexpected keyword argument 'render_mode'";

// A make whose environment's constructor takes no render_mode (the runner names the cause TypeError, as
// gymnasium's make raises it locally): the keyword libraries try first and catch the TypeError of
// (Stable-Baselines3's make_vec_env makes the id again without it), so the failure is theirs to catch and,
// as a local make's, has no console line; one for each environment would report failures of a make that
// then succeeds. Any other keyword refused keeps its line.
inline bool render_mode_refused_by_make(py::handle error) {
    if (!PyDict_Check(error.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(error);
    py::object kind = d.attr("get")(wire::KEY_ERROR_KIND);
    if (!kind.equal(py::str(wire::KIND_MAKE)) && !kind.equal(py::str(wire::KIND_MAKE_VEC))) return false;
    py::object message = d.attr("get")(wire::KEY_ERROR_MESSAGE);
    if (!remote_origin_name(error).equal(py::str("TypeError")) || !PyUnicode_Check(message.ptr())) return false;
    int found = PySequence_Contains(message.ptr(), py::str(RENDER_MODE_REFUSED).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The message of the exception remote_origin_name names: the text after the last "(from NAME: " of
// the entry's message (without the closing parenthesis), else that message whole; printable and cut.
// None when the entry carries no message. The message is outside input of any length: it is scanned
// once (no pattern that backtracks over it), and only then cut.
inline py::object remote_origin_message(py::handle error) {
    if (!PyDict_Check(error.ptr())) return py::none();
    py::object message = py::reinterpret_borrow<py::dict>(error).attr("get")(wire::KEY_ERROR_MESSAGE);
    if (!PyUnicode_Check(message.ptr())) return py::none();
    py::object last = py::none();
    for (py::handle found : kx::global("re", "finditer")(FROM_CAUSE_PATTERN, message))
        last = py::reinterpret_borrow<py::object>(found);
    py::str text = py::reinterpret_borrow<py::str>(message);
    if (!last.is_none()) {
        text = py::str(text[py::slice(last.attr("end")().cast<Py_ssize_t>(), PyUnicode_GET_LENGTH(text.ptr()), 1)]);
        if (kx::truthy(text.attr("endswith")(")")))
            text = py::str(text[py::slice(0, PyUnicode_GET_LENGTH(text.ptr()) - 1, 1)]);
    }
    return py::str(kx::printable_text(text, static_cast<size_t>(error_model::TEXT_LIMIT)));
}

// The remote exception is gymnasium's own lookup error (no such id, namespace or version there): the
// make that meets it raises it, or gymnasium's lookup error here for a name this trainer does not know
// either, as a local make raises it, without a line of its own.
inline bool lookup_failure(py::handle origin) {
    if (!PyUnicode_Check(origin.ptr()) || !is_gym_error_name(origin)) return false;
    py::object errors = py::module_::import(GYM_ERRORS_MODULE);
    py::object cls = errors.attr(origin);
    for (const char* lookup : {"UnregisteredEnv", "DeprecatedEnv"}) {
        int sub = PyObject_IsSubclass(cls.ptr(), errors.attr(lookup).ptr());
        if (sub < 0) throw py::error_already_set();
        if (sub == 1) return true;
    }
    return false;
}

// The remote exception says that a package is missing where it was raised: on the simulator.
inline bool missing_package(py::handle origin) {
    if (!PyUnicode_Check(origin.ptr())) return false;
    std::string name = origin.cast<std::string>();
    return name == "DependencyNotInstalled" || name == "ModuleNotFoundError" || name == "ImportError";
}
inline constexpr const char* MISSING_ON_SIMULATOR_HINT =
    "Install the package the details name on the simulator: the environment is made there, whatever the trainer "
    "has installed.";

// A make the simulator refused for one of its caps (wire::SIMULATOR_CAP): the error leads with the refusal, which
// names the cap and its setting, and its hint says what to change, in place of the class's hint about the id and
// its arguments. The refusal from its sentence's start: the runner puts its own words before it.
inline constexpr size_t CAP_HEADLINE_LIMIT = 300;
inline constexpr const char* CAP_REFUSAL_HINT =
    "The environment id and its arguments are fine: ask for fewer environments (fewer in one make, or spread over "
    "more env runners with num_env_runners, closing those no longer used), or raise the setting the refusal names "
    "where the simulator runs.";
inline py::object cap_refusal(py::handle error) {
    py::object message = remote_origin_message(error);
    if (!PyUnicode_Check(message.ptr())) return py::none();
    std::string text = message.cast<std::string>();
    size_t cap = text.find(wire::SIMULATOR_CAP);
    if (cap == std::string::npos) return py::none();
    size_t start = text.rfind(": ", cap);
    start = start == std::string::npos ? 0 : start + 2;
    return py::str(kx::printable_text(py::str(text.substr(start)), CAP_HEADLINE_LIMIT));
}

// Marks `exc`, raised on the trainer for a runner's error entry `error`, with the remote class's
// name and message, so that the error the user catches is also an instance of that class where the
// trainer holds one (a remote NameNotFound is caught by `except NameNotFound`, as locally) and reads
// as it does locally.
inline void mark_remote_type(py::handle exc, py::handle error) {
    py::object origin = remote_origin_name(error);
    py::setattr(exc, error_model::REMOTE_TYPE_ATTR, origin);
    if (made_here_instead(error) || lookup_failure(origin))
        py::setattr(exc, error_model::MADE_HERE_INSTEAD_ATTR, py::bool_(true));
    if (missing_package(origin)) py::setattr(exc, error_model::OWN_HINT_ATTR, py::str(MISSING_ON_SIMULATOR_HINT));
    py::object cap = cap_refusal(error);
    if (!cap.is_none()) {
        py::setattr(exc, error_model::OWN_HEADLINE_ATTR, cap);
        py::setattr(exc, error_model::OWN_HINT_ATTR, py::str(CAP_REFUSAL_HINT));
    }
    if (render_mode_refused_by_make(error)) py::setattr(exc, error_model::CALLERS_TO_CATCH_ATTR, py::bool_(true));
    py::setattr(exc, error_model::REMOTE_MESSAGE_ATTR, remote_origin_message(error));
}

// Gives `exc`, the error raised on the trainer for a runner's error entry `error` of a `kind`
// (step, reset) call, the headline and hint the lookup shows for it (error_model.hpp).
inline void explain_remote_failure(py::handle exc, py::handle error, const char* kind) {
    switch (classify_remote_failure(error)) {
        case RemoteFailure::EnvRaised: {
            py::dict d = py::reinterpret_borrow<py::dict>(error);
            std::string what = kx::printable_text(d.attr("get")(wire::KEY_ERROR_EXCEPTION), HEADLINE_NAME_LIMIT);
            py::object message = d.attr("get")(wire::KEY_ERROR_MESSAGE);
            if (!message.is_none()) what += ": " + kx::printable_text(message, HEADLINE_MESSAGE_LIMIT);
            py::setattr(exc, error_model::OWN_HEADLINE_ATTR, py::str(ENV_RAISED_HEADLINE).format(what));
            py::setattr(exc, error_model::OWN_HINT_ATTR, py::str(ENV_RAISED_HINT).format(kind));
            break;
        }
        case RemoteFailure::Unsendable:
            py::setattr(exc, error_model::OWN_HINT_ATTR, py::str(UNSENDABLE_HINT).format(kind));
            break;
        default:
            break;  // the class's own texts hold
    }
}

}  // namespace kx::learner
