// ws_tap.cpp: a websockets asyncio client connection's incoming frames read here, without the
// library's per-frame Python (its generator parser, frame object checks and event list), for the
// frames a relay connection lives on: complete, unmasked text and binary frames.
//
// Hazards this file guards against:
// - Two readers of one byte stream: the tap starts only while the library's parser stands between
//   two frames with nothing buffered, and ends by handing the library every byte from a frame
//   boundary on; from then on the library reads the connection alone, as if it had read all of it.
// - Protocol duties the library keeps: pings and pongs are handed to it whole (it answers pings
//   and settles its keepalive), and close frames, fragments, reserved bits, masked or oversize
//   frames and the end of the stream end the tap, so closing handshakes, size limits and
//   ConnectionClosed stay the library's own.
// - A frame read here reaches the connection's message queue exactly as the parser would have put
//   it (a Frame of the same opcode and bytes), so recv(), its decoding, its flow control (pausing
//   the socket when messages pile up) and its errors are unchanged.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "frame_header.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "tap.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

namespace {

struct TapLib {
    PyObject* client_connection;  // websockets.asyncio.client.ClientConnection
    PyObject* open;               // websockets.protocol.State.OPEN
    PyObject* frame;              // websockets.frames.Frame
    PyObject* op_text;            // websockets.frames.Opcode.TEXT
    PyObject* op_binary;          // websockets.frames.Opcode.BINARY
    PyObject* at_eof_code;        // the code of StreamReader.at_eof: where the parser waits between frames
    PyObject* parse_code;         // the code of Protocol.parse: the parser's frame loop
    // The connection class's own handlers, called unbound with the connection.
    PyObject* data_received_fn;
    PyObject* eof_received_fn;
    PyObject* connection_lost_fn;
};

const TapLib& tap_lib() {
    static const TapLib l = [] {
        auto keep = [](py::object o) { return keep_forever(std::move(o)).ptr(); };
        py::object cls = py::module_::import("websockets.asyncio.client").attr("ClientConnection");
        py::module_ frames = py::module_::import("websockets.frames");
        py::module_ protocol = py::module_::import("websockets.protocol");
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        auto method = [&](const char* name) {
            PyObject* fn = _PyType_Lookup(type, py::str(name).ptr());
            if (!fn) throw py::attribute_error(name);
            return keep(py::reinterpret_borrow<py::object>(fn));
        };
        TapLib t{};
        t.client_connection = keep(cls);
        t.open = keep(protocol.attr("State").attr("OPEN"));
        t.frame = keep(frames.attr("Frame"));
        t.op_text = keep(frames.attr("Opcode").attr("TEXT"));
        t.op_binary = keep(frames.attr("Opcode").attr("BINARY"));
        py::object reader_class = py::module_::import("websockets.streams").attr("StreamReader");
        t.at_eof_code = keep(reader_class.attr("at_eof").attr("__code__"));
        t.parse_code = keep(protocol.attr("Protocol").attr("parse").attr("__code__"));
        t.data_received_fn = method("data_received");
        t.eof_received_fn = method("eof_received");
        t.connection_lost_fn = method("connection_lost");
        return t;
    }();
    return l;
}

// Where a connection keeps its tap, beside its handlers in its instance dict: found again when a
// consumer arms, and dropped with the handlers when the tap ends.
constexpr const char* TAP_ENTRY = "_kx_relay_tap";
constexpr const char* TAP_CAPSULE = "kestrix._internal.relay_link.tap";

}  // namespace

bool protocol_open(PyObject* ws) {
    const TapLib& l = tap_lib();
    py::object protocol = read_private(ws, KX_NAME("protocol"));
    if (!protocol) return false;
    py::object state = read_private(protocol, KX_NAME("state"));
    return state && state.ptr() == l.open;
}

bool queue_empty(PyObject* ws) {
    py::object messages = read_private(ws, KX_NAME("recv_messages"));
    py::object frames = messages ? read_private(messages, KX_NAME("frames")) : py::object();
    if (!frames) return false;
    Py_ssize_t n = PyObject_Length(frames.ptr());
    if (n < 0) PyErr_Clear();
    return n == 0;
}

std::shared_ptr<Tap> tap_of(PyObject* ws) {
    PyObject* dict = PyObject_GenericGetDict(ws, nullptr);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    py::object keep_dict = py::reinterpret_steal<py::object>(dict);
    PyObject* entry = PyDict_GetItemWithError(dict, KX_NAME(TAP_ENTRY).ptr());  // borrowed
    void* held = entry ? PyCapsule_GetPointer(entry, TAP_CAPSULE) : nullptr;
    if (!held) {
        PyErr_Clear();
        return nullptr;
    }
    return *static_cast<std::shared_ptr<Tap>*>(held);
}

namespace {

void call_class(PyObject* fn, PyObject* ws, PyObject* arg) {
    PyObject* r = arg ? PyObject_CallFunctionObjArgs(fn, ws, arg, nullptr) : PyObject_CallOneArg(fn, ws);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Ends the tap: the connection's own handlers again, and the bytes from `from` on to the library.
void hand_over(Tap& t, size_t from) {
    const TapLib& l = tap_lib();
    t.active = false;
    std::string rest = t.buf.size() > from ? t.buf.substr(from) : std::string();
    t.buf.clear();
    t.buf.shrink_to_fit();
    PyObject* dict = PyObject_GenericGetDict(t.ws, nullptr);
    if (!dict) throw py::error_already_set();
    py::object keep_dict = py::reinterpret_steal<py::object>(dict);
    t.armed = false;
    for (py::handle name :
         {KX_NAME("data_received"), KX_NAME("eof_received"), KX_NAME("connection_lost"), KX_NAME(TAP_ENTRY)}) {
        if (PyDict_DelItem(dict, name.ptr()) < 0) PyErr_Clear();
    }
    if (!rest.empty()) {
        py::bytes data(rest.data(), rest.size());
        call_class(l.data_received_fn, t.ws, data.ptr());
    }
}

// Bytes consumed from the front of the buffer, however the feed ends.
struct Consumed {
    Tap& tap;
    size_t pos = 0;
    ~Consumed() {
        if (tap.active) tap.buf.erase(0, pos);
    }
};

void feed(const std::shared_ptr<Tap>& tap, py::handle data) {
    const TapLib& l = tap_lib();
    Tap& t = *tap;
    if (!t.active || !PyBytes_Check(data.ptr())) {
        if (t.active) hand_over(t, 0);
        call_class(l.data_received_fn, t.ws, data.ptr());
        return;
    }
    t.buf.append(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    Consumed done{t};
    for (;;) {
        size_t avail = t.buf.size() - done.pos;
        const auto* h = reinterpret_cast<const unsigned char*>(t.buf.data()) + done.pos;
        FrameAt f = take_frame(h, avail, t.limit);
        if (f.take == FrameTake::MORE) return;
        if (f.take == FrameTake::LIBRARY) return hand_over(t, done.pos);
        if (!f.header.arrived(avail)) return;
        unsigned opcode = f.header.opcode;
        size_t head = f.header.head;
        uint64_t length = f.header.length;
        size_t end = done.pos + head + static_cast<size_t>(length);
        if (f.take == FrameTake::MESSAGE) {
            if (!protocol_open(t.ws)) return hand_over(t, done.pos);
            std::string_view whole(reinterpret_cast<const char*>(h + head), static_cast<size_t>(length));
            if (t.armed && serve_here(t, whole, opcode == OP_TEXT)) {
                if (!t.active) return;  // the consumer's reply ended the tap: the buffer is handed over
                done.pos = end;
                continue;
            }
            py::bytes payload(reinterpret_cast<const char*>(h + head), static_cast<size_t>(length));
            py::object frame = py::reinterpret_borrow<py::object>(l.frame)(
                py::handle(opcode == OP_TEXT ? l.op_text : l.op_binary), payload);
            done.pos = end;
            py::handle ws(t.ws);
            ws.attr(KX_NAME("recv_messages")).attr(KX_NAME("put"))(frame);
        } else {
            py::bytes whole(reinterpret_cast<const char*>(h), head + static_cast<size_t>(length));
            done.pos = end;
            call_class(l.data_received_fn, t.ws, whole.ptr());
            if (!protocol_open(t.ws)) return hand_over(t, done.pos);
        }
    }
}

// The longest payload the library would read, from its message and fragment limits (None: none).
size_t payload_limit(py::handle protocol) {
    size_t limit = std::numeric_limits<size_t>::max();
    for (py::handle name : {KX_NAME("max_message_size"), KX_NAME("max_fragment_size")}) {
        py::object v = read_private(protocol, name);
        if (!v) return 0;
        if (v.is_none()) continue;
        long long n = PyLong_AsLongLong(v.ptr());
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        if (n >= 0 && static_cast<unsigned long long>(n) < limit) limit = static_cast<size_t>(n);
    }
    return limit;
}

// True when the library's parser waits between two frames with nothing buffered.
bool parser_between_frames(py::handle protocol) {
    const TapLib& l = tap_lib();
    py::object reader = read_private(protocol, KX_NAME("reader"));
    if (!reader) return false;
    py::object buffer = read_private(reader, KX_NAME("buffer"));
    py::object eof = read_private(reader, KX_NAME("eof"));
    if (!buffer || !eof || PyObject_Length(buffer.ptr()) != 0 || eof.ptr() != Py_False) {
        PyErr_Clear();
        return false;
    }
    py::object outer = read_private(protocol, KX_NAME("parser"));
    if (!outer) return false;
    py::object inner = read_private(outer, KX_NAME("gi_yieldfrom"));
    // Down the chain of delegating generators to the innermost one and the one delegating to it.
    for (int depth = 0; inner && !inner.is_none() && depth < 8; ++depth) {
        py::object next = read_private(inner, KX_NAME("gi_yieldfrom"));
        if (!next || next.is_none()) break;
        outer = inner;
        inner = next;
    }
    if (!inner || inner.is_none()) return false;
    py::object inner_code = read_private(inner, KX_NAME("gi_code"));
    py::object outer_code = read_private(outer, KX_NAME("gi_code"));
    return inner_code && outer_code && inner_code.ptr() == l.at_eof_code && outer_code.ptr() == l.parse_code;
}

}  // namespace

void ws_tap(py::handle ws) {
    if (!ws_fast_path_on()) return;
    const TapLib& l = tap_lib();
    if (Py_TYPE(ws.ptr()) != reinterpret_cast<PyTypeObject*>(l.client_connection)) return;
    PyObject* raw_dict = PyObject_GenericGetDict(ws.ptr(), nullptr);
    if (!raw_dict) {
        PyErr_Clear();
        return;
    }
    py::object dict = py::reinterpret_steal<py::object>(raw_dict);
    // Tapped already, or the handler replaced by someone else: left as it is.
    int has = PyDict_Contains(dict.ptr(), KX_NAME("data_received").ptr());
    if (has != 0) {
        if (has < 0) PyErr_Clear();
        return;
    }
    py::object protocol = read_private(ws, KX_NAME("protocol"));
    if (!protocol || !protocol_open(ws.ptr())) return;
    if (!reads_false(protocol, KX_NAME("extensions")) || !reads_false(protocol, KX_NAME("debug"))) return;
    py::object current = read_private(protocol, KX_NAME("current_size"));
    py::object failed = read_private(protocol, KX_NAME("parser_exc"));
    if (!current || !current.is_none() || !failed || !failed.is_none()) return;
    py::object transport = read_private(ws, KX_NAME("transport"));
    if (!transport || transport.is_none()) return;
    if (!transport_writable(transport)) return;
    if (!parser_between_frames(protocol)) return;
    size_t limit = payload_limit(protocol);
    if (limit == 0) return;

    auto tap = std::make_shared<Tap>();
    tap->ws = ws.ptr();
    tap->limit = limit;
    py::cpp_function on_data([tap](py::handle data) {
        std::shared_ptr<Tap> keep = tap;
        feed(keep, data);
    });
    py::cpp_function on_eof([tap]() {
        std::shared_ptr<Tap> keep = tap;
        if (keep->active) hand_over(*keep, 0);  // a partial frame left: the library's own error
        PyObject* r = PyObject_CallOneArg(tap_lib().eof_received_fn, keep->ws);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    py::cpp_function on_lost([tap](py::handle exc) {
        std::shared_ptr<Tap> keep = tap;
        if (keep->active) hand_over(*keep, 0);
        call_class(tap_lib().connection_lost_fn, keep->ws, exc.ptr());
    });
    py::capsule entry(new std::shared_ptr<Tap>(tap), TAP_CAPSULE, [](PyObject* capsule) {
        delete static_cast<std::shared_ptr<Tap>*>(PyCapsule_GetPointer(capsule, TAP_CAPSULE));
    });
    if (PyDict_SetItem(dict.ptr(), KX_NAME(TAP_ENTRY).ptr(), entry.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), KX_NAME("data_received").ptr(), on_data.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), KX_NAME("eof_received").ptr(), on_eof.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), KX_NAME("connection_lost").ptr(), on_lost.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace kx::relay
