// kestrix._internal.control_link: the WebSocket control connection VorelControl.
#include "runtime/pybind.hpp"

#include "control.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"

namespace {

using namespace kx::control;

// Replaces method `name` of `cls` by VorelHandler(error_class=..., error_message=...)(method).
void wear_handler(py::object cls, const char* name, const char* error_class_name, const char* error_message) {
    py::object handler = py::module_::import("kestrix._internal.error_relay").attr("VorelHandler");
    py::object method = cls.attr("__dict__")[name];
    py::setattr(cls, name,
                handler(py::arg("error_class") = error_class(error_class_name),
                        py::arg("error_message") = error_message)(method));
}

py::object property(py::cpp_function getter) {
    return py::module_::import("builtins").attr("property")(getter);
}

}  // namespace

PYBIND11_MODULE(control_link, m) {
    m.doc() = "The WebSocket control connection: control frames, dial handshake, promotion, variable updates.";
    kx::init_runtime();
    load_refs();
    py::object timeouts = py::module_::import("kestrix._internal.codec").attr("Timeouts");
    py::object none = py::none();

    py::object cls = kx::make_class("VorelControl", m.attr("__name__"));
    cls.attr("__doc__") = "Client end of one WebSocket connection carrying JSON control frames.";
    kx::def_method(cls, "__init__", &init, py::arg("api_key"));
    kx::def_coro_method(cls, "dial", &dial, py::arg("url"), py::arg("role"), py::arg("client_tag") = none,
                        py::kw_only(), py::arg("timeout") = timeouts.attr("handshake_timeout"),
                        "Open the connection with the identity headers and follow redirects; returns the admitted address.");
    kx::def_coro_method(cls, "promote", &promote, py::arg("role"), py::kw_only(), py::arg("payload") = none,
                        py::arg("wanted") = none, py::arg("timeout") = timeouts.attr("request_timeout"),
                        "Take `role` on this connection and keep the wanted grants in role_keys.");
    kx::def_coro_method(cls, "send_control", &send_control, py::arg("kind"), py::pos_only(), py::kw_only(),
                        py::arg("payload") = none, py::arg("data") = none, py::arg("extra") = none,
                        py::arg("target") = none, py::arg("message") = none, "Write one control frame.");
    kx::def_coro_method(cls, "push_update_async", &push_update_async, py::kw_only(), py::arg("update"),
                        "Send one var_update frame from the connection's loop.");
    kx::def_method(cls, "push_update", &push_update, py::kw_only(), py::arg("update"),
                   "Hand a var_update to the connection's loop from any thread, without waiting.");
    kx::def_coro_method(cls, "receive_control", &receive_control, py::arg("kinds") = none,
                        py::arg("timeout") = none,
                        "Wait for a control frame of one of `kinds`; returns (kind, data), or None at a normal close.");
    cls.attr("closed") = property(py::cpp_function(&closed));
    cls.attr("opened") = property(py::cpp_function(&opened));
    kx::def_coro_method(cls, "close", &kx::control::close, py::arg("code") = 1000, py::arg("reason") = "",
                        "Close the connection (closing handshake, then wait for closure).");
    kx::def_coro_method(cls, "__aenter__", &aenter);
    kx::def_coro_method(cls, "__aexit__", &aexit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));

    wear_handler(cls, "dial", "ServerUnreachableError", "Could not connect to the coordination server.");
    wear_handler(cls, "promote", "ServerReachFailedError", "The coordination server did not grant the connection's role.");
    wear_handler(cls, "push_update", "ServerReachFailedError", "Could not send the shared-variable update.");
    m.attr("VorelControl") = cls;

    m.attr("DIAL_ATTEMPTS") = DIAL_ATTEMPTS;
    m.attr("TRAINER_ROLE") = TRAINER_ROLE;
    m.def("check_url", &check_url, py::arg("url"),
          "Raise KestrixAuthError unless `url` is wss://, or ws:// to a loopback host.");
}
