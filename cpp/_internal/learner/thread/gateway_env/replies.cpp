// replies.cpp: what a reply carries in place of a result (a runner's error, a server's notice), as texts fit for
// an exception and a console line.
//
// Both come from the network: control characters are stripped and the texts cut, so a hostile
// reply can neither drive the terminal nor print megabytes.
#include <cstring>

#include "_internal/learner/learner.hpp"
#include "_internal/learner/remote_error.hpp"
#include "_internal/learner/remote_origin.hpp"
#include "env.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gateway_env {

py::str remote_error_text(py::handle error) {
    if (PyDict_Check(error.ptr())) {
        py::object exception = py::reinterpret_borrow<py::dict>(error).attr("get")(wire::KEY_ERROR_EXCEPTION);
        py::object message = py::reinterpret_borrow<py::dict>(error).attr("get")(wire::KEY_ERROR_MESSAGE);
        if (!message.is_none() || !exception.is_none()) {
            py::str name = exception.is_none() ? py::str("error") : kx::printable(exception, REMOTE_NAME_LIMIT);
            if (message.is_none()) return name;
            return py::str("{}: {}").format(name, kx::printable(message, REMOTE_TEXT_LIMIT));
        }
    }
    return kx::printable(error, REMOTE_TEXT_LIMIT);
}

namespace {

// The call a step or reset error class stands for, or nullptr (a make's error keeps its class's texts).
const char* call_kind(const char* error_class_name) {
    if (std::strcmp(error_class_name, err::EnvStepError) == 0) return wire::KIND_STEP;
    if (std::strcmp(error_class_name, err::EnvResetError) == 0) return wire::KIND_RESET;
    return nullptr;
}

}  // namespace

void raise_remote(const char* error_class_name, py::handle error) {
    py::object exc = learner::error_class(error_class_name)(py::str(REMOTE_RAISED) + remote_error_text(error));
    exc.attr(learner::REMOTE_ERROR_MARK) = true;
    exc.attr(learner::REMOTE_TYPE_ATTR) = learner::origin_type(error);
    if (const char* kind = call_kind(error_class_name)) learner::explain_remote_failure(exc, error, kind);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::str notice_text(py::handle reason) { return kx::printable(reason, REMOTE_TEXT_LIMIT); }

}  // namespace kx::gateway_env
