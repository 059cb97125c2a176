// kestrix._internal.relay_link: VorelRelay, the control connection that carries relay messages as slice frames.
#include "runtime/pybind.hpp"

#include "relay.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(relay_link, m) {
    m.doc() = "The relay connection: packed messages sent and received as numbered slice frames.";
    kx::init_runtime();
    kx::relay::load_refs();
    py::object control = py::module_::import("kestrix._internal.control_link").attr("VorelControl");

    m.attr("WS_SLICE_SEP_TEXT") = py::str(kx::relay::refs().sep_text);
    m.attr("WS_SLICE_SEP_BIN") = py::bytes(kx::relay::refs().sep_text);

    py::object cls = kx::make_class("VorelRelay", m.attr("__name__"), py::make_tuple(control));
    cls.attr("__doc__") = "A VorelControl whose traffic is relay messages cut into slice frames.";
    kx::def_coro_method(cls, "send_relay", &kx::relay::send_relay, py::arg("data"),
                        "Send one relay message as slice frames, each send awaited in turn.");
    kx::def_coro_method(cls, "receive_relay", &kx::relay::receive_relay,
                        "Return the next relay message, reassembled from its slices; None when the frames end.");
    m.attr("VorelRelay") = cls;
}
