// relay.cpp: VorelRelay's send_relay and receive_relay over slice frames.
#include "relay.hpp"

#include "relay_calls.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/ws.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

// Bound to the module when it loads; settings such as MAX_PARTIAL_BYTES and collaborators such as
// pack_slices are looked up through it at each call, so a changed setting is seen by the next
// call.
kx::ModuleGlobals g_module;

namespace {
Fixed g_fixed;
}  // namespace

const Fixed& fixed() { return g_fixed; }

// Needs g_module bound and its codec collaborator registered first. The values are read once, so a
// later change to the codec's SLICE_SEPARATOR is not seen. keep_forever holds json.loads and the
// logger so the raw handles in Fixed stay valid.
void load_fixed(py::module_& m) {
    g_fixed.sep_text = py::str(g_module("codec").attr("SLICE_SEPARATOR")).cast<std::string>();
    g_fixed.json_loads = kx::keep_forever(py::module_::import("json").attr("loads"));
    g_fixed.logger = kx::keep_forever(py::module_::import("logging").attr("getLogger")(m.attr("__name__")));
}

// An exact dict is read through the C API on borrowed references. A dict subclass goes through
// contains and item lookup, so its overrides apply. Anything else needs a get method. The tag is
// always converted with str and the ref is kept as it is: {"tag": 7} is sent under ref "0" and tag
// "7".
RefTag ref_and_tag(py::handle data) {
    py::object ref = py::reinterpret_borrow<py::object>(KX_NAME(DEFAULT_REF));
    py::object tag = py::reinterpret_borrow<py::object>(KX_NAME(DEFAULT_TAG));
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* v = PyDict_GetItemWithError(data.ptr(), KX_NAME(wire::KEY_REF).ptr());  // borrowed
        // A null result with no error set only means the key is absent. An error raised while
        // looking up the key is passed on.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v) ref = py::reinterpret_borrow<py::object>(v);
        v = PyDict_GetItemWithError(data.ptr(), KX_NAME(TAG_KEY).ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v) tag = py::str(py::handle(v));
    } else if (PyDict_Check(data.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(data);
        if (d.contains(wire::KEY_REF)) ref = d[wire::KEY_REF];
        if (d.contains(TAG_KEY)) tag = py::str(d[TAG_KEY]);
    } else {
        ref = data.attr("get")(wire::KEY_REF, DEFAULT_REF);
        tag = py::str(data.attr("get")(TAG_KEY, DEFAULT_TAG));
    }
    return {ref, tag};
}

py::list slice_frames(py::handle data) {
    RefTag rt = ref_and_tag(data);
    // Packed and cut in one pass: the packed text is written straight into the frames.
    return g_module("pack_slices")(data, rt.ref, rt.tag);
}

// Each slice's send is awaited before the next one starts, so slices go out in order. If a send
// fails partway, the earlier slices are already written and the rest are never sent.
Coro<> send_relay(py::object self, py::object data) {
    py::list pieces = slice_frames(data);
    py::object ws = self.attr(KX_NAME("ws"));
    for (auto piece : pieces) {
        py::object frame = py::reinterpret_borrow<py::object>(piece);
        co_await ws_send(ws, std::move(frame));
    }
    co_return py::none();
}

namespace {

// The answer to a relay notice; best effort: only a cancellation leaves.
Coro<> answer_notice(py::object self) {
    py::dict answer;
    answer[NOTICE_ANSWER_FIELD] = true;
    // settle takes any outcome of send_control. Only a cancellation is raised again, so a failed
    // answer still lets receive_relay return the notice.
    kx::Outcome<py::object> sent =
        co_await kx::settle(self.attr("send_control")(KIND_NOTICE_ANSWER, py::arg("data") = answer));
    if (sent.cancelled()) sent.rethrow();
    co_return py::none();
}

void warn(const std::vector<std::string>& notes) {
    // The note is passed as an argument to "%s", so a percent sign in a network text is not read
    // as a format directive.
    for (const std::string& note : notes) fixed().logger.attr("warning")("%s", note);
}

}  // namespace

Coro<> receive_relay(py::object self) {
    py::object ws = self.attr(KX_NAME("ws"));
    if (ws.is_none()) throw py::type_error("receive_relay needs an open connection");
    ws_tap(ws);
    py::object recv = ws.attr(KX_NAME("recv"));
    // The reassembly table belongs to this call: slices of messages unfinished when it returns are dropped.
    FrameReader reader;
    // Skip events keep the loop reading: an unusable control text, a bad slice number, or a slice
    // that completes nothing. A None frame ends the call with None.
    for (;;) {
        py::object frame = co_await kx::next_frame(recv, /*any_close=*/false);
        if (frame.is_none()) co_return py::none();
        FrameEvent event = reader.feed(frame);
        warn(reader.take_notes());
        switch (event.kind) {
            case FrameEvent::Kind::Skip:
                continue;
            case FrameEvent::Kind::Message:
                co_return event.value;
            case FrameEvent::Kind::Notice:
                // The notice is answered before it is returned, so the caller sees it only after
                // the answer was attempted.
                co_await answer_notice(self);
                co_return event.value;
        }
    }
}

void publish_relay_calls(py::module_& m, py::object cls) {
    // The members as the class holds them, unbound; held for good, as the class is.
    kx::keep_forever(cls);
    static RelayCalls calls{cls.ptr(), kx::class_member(cls, KX_NAME("send_relay")),
                            kx::class_member(cls, KX_NAME("receive_relay")), &send_relay, &receive_relay};
    m.attr(RELAY_CALLS_ATTR) = py::capsule(&calls, RELAY_CALLS_CAPSULE);
}

void define_relay(py::module_& m) {
    py::object cls = kx::make_class("VorelRelay", m.attr("__name__"), py::make_tuple(m.attr("VorelControl")));
    cls.attr("__doc__") = "A VorelControl whose traffic is relay messages cut into slice frames.";
    kx::def_coro_method(cls, "send_relay", &send_relay, py::arg("data"),
                        "Send one relay message as slice frames, each send awaited in turn.");
    kx::def_coro_method(cls, "receive_relay", &receive_relay,
                        "Return the next relay message, reassembled from its slices; None when the frames end.");
    m.attr("VorelRelay") = cls;
    // This runs after both methods are defined, since class_member reads them from the finished
    // class.
    publish_relay_calls(m, cls);
}

}  // namespace kx::relay
