// kestrix._internal.control_link: the WebSocket control connection VorelControl.
#include "_internal/error_names.hpp"
#include "control.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

using namespace kx::control;
namespace err = kx::err;

PYBIND11_MODULE(control_link, m) {
    m.doc() = "The WebSocket control connection: control frames, dial handshake, promotion, variable updates.";
    // Runs first, before the module's globals are bound or any name is defined on the module.
    kx::init_runtime();
    g_module.bind(m);
    // Every error class below is read from this one module.
    constexpr const char* errors = err::ERROR_MODEL_MODULE;
    // Each entry gives a local key, the module to import and the attribute read there; entries
    // marked AtFirstUse are read on first use rather than at import.
    g_module.collaborators(
        m, {
               {"Timeouts", "kestrix._internal.codec", "Timeouts"},
               {"bad_news", "kestrix._internal.console", "bad_news", kx::Bind::AtFirstUse},
               {err::KestrixAuthError, errors, err::KestrixAuthError},
               {err::InvalidApiKeyError, errors, err::InvalidApiKeyError},
               {err::GlobalRedirectionError, errors, err::GlobalRedirectionError},
               {err::ServerReachFailedError, errors, err::ServerReachFailedError},
               {err::TrainerSessionOpenError, errors, err::TrainerSessionOpenError},
               {err::ServerUnreachableError, errors, err::ServerUnreachableError},
               {err::KestrixError, errors, err::KestrixError},
               // The node's module imports this one: read when a dial fails, not at import.
               {"address_advice", "kestrix._internal.node_core", "_address_advice", kx::Bind::AtFirstUse},
           });
    // Runs after the collaborators are declared, and before define_control and publish_texts.
    load_refs(m);
    define_control(m);
    publish_texts(m);
    m.def("check_url", &check_url, py::arg("url"),
          "Raise KestrixAuthError unless `url` is wss://, or ws:// to a loopback host.");
    // Given the outcomes of a dial's attempts, returns the name of the error class and the message
    // that dial ends in.
    m.def("_dial_verdict", &dial_verdict, py::arg("outcomes"),
          "The (error class name, message) of a dial whose attempts ended in `outcomes`.");
}
