// kestrix._internal.relay_link: VorelRelay, the control connection that carries relay messages as slice frames.
#include "runtime/pybind.hpp"

#include "relay.hpp"
#include "runtime/coro.hpp"
#include "runtime/pyclass.hpp"

namespace {

using namespace kx::relay;

// The fixed wire texts, under the names the server's constants module compares them with.
void export_wire_texts(py::module_& m) {
    m.attr("WS_SLICE_SEP_TEXT") = py::str(refs().sep_text);
    m.attr("WS_SLICE_SEP_BIN") = py::bytes(refs().sep_text);
    m.attr("REF_KEY") = REF_KEY;
    m.attr("TAG_KEY") = TAG_KEY;
    m.attr("DEFAULT_REF") = DEFAULT_REF;
    m.attr("DEFAULT_TAG") = DEFAULT_TAG;
    m.attr("NOTICE_CODE_KEY") = NOTICE_CODE_KEY;
    m.attr("NOTICE_CODE") = NOTICE_CODE;
    m.attr("KIND_NOTICE_ANSWER") = KIND_NOTICE_ANSWER;
    py::dict answer;
    answer[NOTICE_ANSWER_FIELD] = true;
    m.attr("NOTICE_ANSWER_DATA") = answer;
    m.attr("RELAY_ENCODING") = RELAY_ENCODING;
    m.attr("ROLE_RUNNER_RELAY") = ROLE_RUNNER_RELAY;
    m.attr("ROLE_WORKER_RELAY") = ROLE_WORKER_RELAY;
}

}  // namespace

PYBIND11_MODULE(relay_link, m) {
    m.doc() = "The relay connection: packed messages sent and received as numbered slice frames.";
    kx::init_runtime();
    load_refs(m);
    py::object control = py::module_::import("kestrix._internal.control_link").attr("VorelControl");

    export_wire_texts(m);
    // What the unfinished messages of one connection may hold together, in bytes (None: no cap);
    // read at every receive_relay. Past it the oldest are dropped, with a warning on this module's logger.
    m.attr("MAX_PARTIAL_BYTES") = py::int_(DEFAULT_MAX_PARTIAL_BYTES);

    py::object cls = kx::make_class("VorelRelay", m.attr("__name__"), py::make_tuple(control));
    cls.attr("__doc__") = "A VorelControl whose traffic is relay messages cut into slice frames.";
    kx::def_coro_method(cls, "send_relay", &send_relay, py::arg("data"),
                        "Send one relay message as slice frames, each send awaited in turn.");
    kx::def_coro_method(cls, "receive_relay", &receive_relay,
                        "Return the next relay message, reassembled from its slices; None when the frames end.");
    m.attr("VorelRelay") = cls;

    publish_direct(m, cls);

    m.def("_read_frames", &read_frames, py::arg("frames"),
          "Read `frames` as one receive_relay would, without a connection: ([(kind, value)], [note]).");
}
