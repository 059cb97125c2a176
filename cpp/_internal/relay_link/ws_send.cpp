// ws_send.cpp: one message written on a websockets asyncio client connection as one frame, without
// the library's per-message Python (its send coroutine, send context, frame object and serializer).
//
// Hazards this file guards against:
// - A frame written beside the library's own writes would interleave with them: the fast write
//   is taken only while the connection is OPEN and nothing of the library's is queued, pending or
//   in progress (a fragmented send, a close handshake, paused writes); everything else is the
//   library's send.
// - A client must mask every frame with a fresh, unpredictable key: masks come from the kernel's
//   random source, drawn in batches, and a forked child never reuses its parent's batch.
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "frame_header.hpp"
#include "runtime/coro.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/ws_mask.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

namespace {

// --- masks -------------------------------------------------------------------------------------

// Touched with the GIL held only.
struct MaskPool {
    unsigned char bytes[WS_MASK_POOL_BYTES];
    size_t used = WS_MASK_POOL_BYTES;  // all used: the next mask draws a new batch
};
MaskPool g_masks;

void forget_masks() { g_masks.used = WS_MASK_POOL_BYTES; }

// Four fresh random bytes; false when the kernel gave none (the caller then leaves the message to
// the library).
bool next_mask(unsigned char out[4]) {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, &forget_masks) == 0; }();
    if (!registered) return false;
    if (g_masks.used + 4 > WS_MASK_POOL_BYTES) {
        size_t got = 0;
        while (got < WS_MASK_POOL_BYTES) {
#if defined(__linux__)
            ssize_t n = getrandom(g_masks.bytes + got, WS_MASK_POOL_BYTES - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got += static_cast<size_t>(n);
#else
            // getentropy (macOS, the BSDs) fills at most 256 bytes a call.
            size_t n = WS_MASK_POOL_BYTES - got < 256 ? WS_MASK_POOL_BYTES - got : 256;
            if (getentropy(g_masks.bytes + got, n) != 0) return false;
            got += n;
#endif
        }
        g_masks.used = 0;
    }
    std::memcpy(out, g_masks.bytes + g_masks.used, 4);
    // Used bytes are wiped: a mask is never handed out twice, even after a fault in this file.
    std::memset(g_masks.bytes + g_masks.used, 0, 4);
    g_masks.used += 4;
    return true;
}

// --- the library's names and values ---------------------------------------------------------------

struct Lib {
    PyObject* client_connection;  // websockets.asyncio.client.ClientConnection
    PyObject* open;               // websockets.protocol.State.OPEN
    PyObject* client;             // websockets.protocol.Side.CLIENT
};

const Lib& lib() {
    static const Lib l = [] {
        py::module_ protocol = py::module_::import("websockets.protocol");
        return Lib{keep_forever(py::module_::import("websockets.asyncio.client").attr("ClientConnection")).ptr(),
                   keep_forever(protocol.attr("State").attr("OPEN")).ptr(),
                   keep_forever(protocol.attr("Side").attr("CLIENT")).ptr()};
    }();
    return l;
}

}  // namespace

py::object writable_transport(PyObject* ws) {
    if (!ws_fast_path_on()) return {};
    const Lib& l = lib();
    if (Py_TYPE(ws) != reinterpret_cast<PyTypeObject*>(l.client_connection)) return {};
    py::object in_progress = read_private(ws, KX_NAME("send_in_progress"));
    if (!in_progress || !in_progress.is_none()) return {};
    if (!reads_false(ws, KX_NAME("paused"))) return {};
    py::object protocol = read_private(ws, KX_NAME("protocol"));
    if (!protocol) return {};
    py::object state = read_private(protocol, KX_NAME("state"));
    if (!state || state.ptr() != l.open) return {};
    py::object side = read_private(protocol, KX_NAME("side"));
    if (!side || side.ptr() != l.client) return {};
    if (!reads_false(protocol, KX_NAME("expect_continuation_frame"))) return {};
    if (!reads_false(protocol, KX_NAME("extensions"))) return {};
    if (!reads_false(protocol, KX_NAME("debug"))) return {};
    if (!reads_false(protocol, KX_NAME("writes"))) return {};
    py::object transport = read_private(ws, KX_NAME("transport"));
    if (!transport) return {};
    if (!transport_writable(transport)) return {};
    return transport;
}

namespace {

// The whole masked frame (FIN set, no reserved bits) of `size` payload bytes, or an empty object
// with no error set when no mask could be drawn.
py::object masked_frame(unsigned char opcode, const char* data, size_t size) {
    unsigned char mask[4];
    if (!next_mask(mask)) return {};
    size_t head = size < LENGTH_16 ? 2 : size < LENGTH_16_LIMIT ? 4 : 10;
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head + 4 + size));
    if (!raw) throw py::error_already_set();
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw));
    out[0] = static_cast<unsigned char>(FIN | opcode);
    if (size < LENGTH_16) {
        out[1] = static_cast<unsigned char>(MASKED | size);
    } else if (size < LENGTH_16_LIMIT) {
        out[1] = MASKED | LENGTH_16;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
    } else {
        out[1] = MASKED | LENGTH_64;
        uint64_t length = size;
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    }
    std::memcpy(out + head, mask, 4);
    masked_copy(out + head + 4, reinterpret_cast<const unsigned char*>(data), size, mask);
    return py::reinterpret_steal<py::object>(raw);
}

}  // namespace

py::object frame_of(PyObject* message) {
    if (PyUnicode_CheckExact(message)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(message, &size);
        if (!data) {  // not encodable: the library's send raises its own error
            PyErr_Clear();
            return {};
        }
        return masked_frame(OP_TEXT, data, static_cast<size_t>(size));
    }
    if (PyBytes_CheckExact(message))
        return masked_frame(OP_BINARY, PyBytes_AS_STRING(message), static_cast<size_t>(PyBytes_GET_SIZE(message)));
    return {};
}

Coro<> ws_send(py::object ws, py::object message) {
    py::object transport = writable_transport(ws.ptr());
    py::object frame = transport ? frame_of(message.ptr()) : py::object();
    if (!frame) co_return co_await ws.attr(KX_NAME("send"))(message);

    // The write fails only on a broken transport: the library's answer is to note the cause,
    // abort the transport and raise the connection's ConnectionClosed once it is lost.
    std::exception_ptr write_error;
    py::object cause;
    try {
        transport.attr(KX_NAME("write"))(frame);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        write_error = std::current_exception();
        cause = e.value();
    }
    if (write_error) {
        ws.attr(KX_NAME("set_connection_exc"))(cause);
        transport.attr(KX_NAME("abort"))();
        co_await py::module_::import("asyncio").attr("shield")(ws.attr(KX_NAME("connection_lost_waiter")));
        py::object closed = ws.attr(KX_NAME("close_exc"));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(closed.ptr())), closed.ptr());
        throw py::error_already_set();
    }
    // Flow control as the library's send ends: wait while the transport's buffer is over its mark.
    bool paused = !reads_false(ws, KX_NAME("paused"));
    if (paused || transport.attr(KX_NAME("is_closing"))().cast<bool>()) co_await ws.attr(KX_NAME("drain"))();
    co_return py::none();
}

}  // namespace kx::relay
