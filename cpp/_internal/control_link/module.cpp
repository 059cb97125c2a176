// kestrix._internal.control_link: the WebSocket control connection VorelControl.
#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "control.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

using namespace kx::control;
namespace err = kx::err;

PYBIND11_MODULE(control_link, m) {
    m.doc() = "The WebSocket control connection: control frames, dial handshake, promotion, variable updates.";
    kx::init_runtime();
    g_module.bind(m);
    constexpr const char* errors = "kestrix._internal.error_model";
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
    load_refs(m);
    py::object timeouts = m.attr("Timeouts");
    py::object none = py::none();

    py::object cls = kx::make_class("VorelControl", m.attr("__name__"));
    cls.attr("__doc__") = "Client end of one WebSocket connection carrying JSON control frames.";
    kx::def_method(cls, "__init__", &init, py::arg("api_key"));
    kx::def_coro_method(cls, "dial", &dial, py::arg("url"), py::arg("role"), py::arg("client_tag") = none,
                        py::kw_only(), py::arg("timeout") = timeouts.attr("handshake_timeout"),
                        "Open the connection with the identity headers and follow redirects; returns the admitted "
                        "address. timeout: seconds, None or 0 for no limit.");
    kx::def_coro_method(cls, "promote", &promote, py::arg("role"), py::kw_only(), py::arg("payload") = none,
                        py::arg("wanted") = none, py::arg("timeout") = timeouts.attr("request_timeout"),
                        "Take `role` on this connection and keep the wanted grants in role_keys. "
                        "timeout: seconds, None or 0 for no limit.");
    kx::def_coro_method(cls, "send_control", &send_control, py::arg("kind"), py::pos_only(), py::kw_only(),
                        py::arg("payload") = none, py::arg("data") = none, py::arg("extra") = none,
                        py::arg("target") = none, py::arg("message") = none, "Write one control frame.");
    kx::def_coro_method(cls, "push_update_async", &push_update_async, py::kw_only(), py::arg("update"),
                        "Send one var_update frame from the connection's loop.");
    kx::def_method(cls, "push_update", &push_update, py::kw_only(), py::arg("update"),
                   "Hand a var_update to the connection's loop from any thread, without waiting.");
    kx::def_coro_method(cls, "receive_control", &receive_control, py::arg("kinds") = none, py::arg("timeout") = none,
                        "Wait for a control frame of one of `kinds`; returns (kind, data), or None at a normal "
                        "close. timeout: seconds, None or 0 for no limit.");
    kx::def_property(cls, "closed", &closed,
                     "True when no open connection is held (a connection still opening "
                     "is neither closed nor open).");
    kx::def_property(cls, "opened", &opened, "True while the connection is open.");
    kx::def_coro_method(cls, "close", &kx::control::close, py::arg("code") = NORMAL_CLOSE_CODE, py::arg("reason") = "",
                        "Close the connection (closing handshake, then wait for closure).");
    kx::def_coro_method(cls, "__aenter__", &aenter);
    kx::def_coro_method(cls, "__aexit__", &aexit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));

    kx::wear_handler(cls, "dial", err::ServerUnreachableError, "Could not connect to the coordination server.");
    kx::wear_handler(cls, "promote", err::ServerReachFailedError,
                     "The coordination server did not grant the connection's role.");
    kx::wear_handler(cls, "push_update", err::ServerReachFailedError, "Could not send the shared-variable update.");
    m.attr("VorelControl") = cls;

    m.attr("DIAL_ATTEMPTS") = DIAL_ATTEMPTS;
    m.attr(KEEPALIVE_INTERVAL_NAME) = KEEPALIVE_INTERVAL;
    m.attr(KEEPALIVE_TIMEOUT_NAME) = KEEPALIVE_TIMEOUT;
    m.attr(CLOSE_TIMEOUT_NAME) = CLOSE_TIMEOUT;
    // The fixed wire texts, under the names the server's constants module compares them with.
    kx::export_texts(
        m, {
               {"KEY_HEADER", KEY_HEADER},
               {"ROLE_HEADER", ROLE_HEADER},
               {"CLIENT_TAG_HEADER", CLIENT_TAG_HEADER},
               {"DEFAULT_CLIENT_TAG", DEFAULT_CLIENT_TAG},
               {"TRAINER_ROLE", kx::wire::TRAINER_ROLE},
               {"SIMULATOR_ROLE", kx::wire::SIMULATOR_ROLE},
               {"HELLO_ROLES", py::frozenset(py::make_tuple(kx::wire::TRAINER_ROLE, kx::wire::SIMULATOR_ROLE))},
               {"GRANT_MAX_WORKERS", kx::wire::GRANT_MAX_WORKERS},
               {"GRANT_MAX_ENV_RUNNERS", kx::wire::GRANT_MAX_ENV_RUNNERS},
               {"KIND_HELLO", KIND_HELLO},
               {"KIND_ACCEPT", KIND_ACCEPT},
               {"KIND_REDIRECT", KIND_REDIRECT},
               {"KIND_REJECT", KIND_REJECT},
               {"KIND_STATUS", KIND_STATUS},
               {"KIND_VAR_UPDATE", KIND_VAR_UPDATE},
               {"VAR_UPDATE_KEY", VAR_UPDATE_KEY},
               {"REDIRECT_CLOSE_CODE", REDIRECT_CLOSE_CODE},
               {"REDIRECT_CLOSE_REASON", REDIRECT_CLOSE_REASON},
               {"STATUS_UNKNOWN_KEY", STATUS_UNKNOWN_KEY},
               {"STATUS_NO_ROLE", STATUS_NO_ROLE},
               {"STATUS_PHASE_WAIT", STATUS_PHASE_WAIT},
               {"STATUS_CAUSE_TIMEOUT", STATUS_CAUSE_TIMEOUT},
               {"STATUS_PHASE_CHECK", STATUS_PHASE_CHECK},
               {"STATUS_CAUSE_MISSING_KEYS", STATUS_CAUSE_MISSING_KEYS},
           });
    m.def("check_url", &check_url, py::arg("url"),
          "Raise KestrixAuthError unless `url` is wss://, or ws:// to a loopback host.");
    m.def("_dial_verdict", &dial_verdict, py::arg("outcomes"),
          "The (error class name, message) of a dial whose attempts ended in `outcomes`.");
}
