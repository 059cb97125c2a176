// tap_lend.cpp: a tapped connection's socket lent to a borrower on another thread and given back: the
// loop-side halves of borrow.hpp.
//
// Hazards this file guards against:
// - Two readers of one byte stream: the socket is lent only while the tap has nothing buffered and
//   the connection's message queue is empty, with the loop's reading paused until it comes back.
// - Bytes the borrower read past its last frame: given to the connection before its reading resumes,
//   so nothing the socket still holds can overtake them.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "borrow.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "tap.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

namespace {

// The descriptor of ws's socket when it may be lent now: its frames read here and none of them
// buffered, the connection plainly open with nothing queued or being written, and its reading not
// paused by the library's flow control; -1 otherwise. *transport_out is the asyncio transport.
int lendable_fd(PyObject* ws, size_t* payload_limit, py::object* transport_out) {
    if (!ws_fast_path_on()) return -1;
    std::shared_ptr<Tap> t = tap_of(ws);
    if (!t || !t->active || !t->buf.empty() || !protocol_open(ws) || !queue_empty(ws)) return -1;
    py::object transport = read_private(ws, KX_NAME("transport"));
    if (!transport || transport.is_none() || !transport_writable(transport)) return -1;
    if (transport.attr("get_write_buffer_size")().cast<long long>() != 0) return -1;
    if (!kx::truthy(transport.attr("is_reading")())) return -1;  // paused by the library's flow control
    if (t->fd < 0) {
        py::object sock = transport.attr("get_extra_info")("socket");
        if (sock.is_none()) return -1;
        t->fd = sock.attr("fileno")().cast<int>();
    }
    int fd = t->fd;
    if (fd < 0) return -1;
    *payload_limit = t->limit;
    *transport_out = std::move(transport);
    return fd;
}

// The bytes a borrower read past what it took, to the connection as if its loop had read them just then.
void feed(PyObject* ws, std::string_view rest) {
    if (rest.empty()) return;
    py::bytes data(rest.data(), rest.size());
    try {
        py::handle(ws).attr(KX_NAME("data_received"))(data);
    } catch (py::error_already_set& e) {
        // The stream ended while the socket was lent (the library failed the connection and
        // its transport saw the end): bytes for it are moot, and no one's failure.
        if (!e.matches(PyExc_EOFError)) throw;
    }
}

}  // namespace

int lend_socket(PyObject* ws, size_t* payload_limit) {
    try {
        py::object transport;
        int fd = lendable_fd(ws, payload_limit, &transport);
        if (fd < 0) return -1;
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return -1;
        try {
            transport.attr("pause_reading")();
        } catch (py::error_already_set&) {
            ::close(copy);
            throw;
        }
        return copy;
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return -1;
    }
}

int lend_idle_socket(PyObject* ws, size_t* payload_limit) {
    try {
        py::object transport;
        return lendable_fd(ws, payload_limit, &transport);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return -1;
    }
}

void give_idle_socket_back(PyObject* ws, std::string_view rest) {
    try {
        feed(ws, rest);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("giving a lent relay socket back to its connection");
    }
}

void give_socket_back(PyObject* ws, std::string_view rest) {
    try {
        // The bytes first, then reading: resume_reading only registers the reader, so nothing the
        // socket holds can overtake them.
        feed(ws, rest);
        py::object transport = read_private(ws, KX_NAME("transport"));
        if (transport && !transport.is_none()) transport.attr("resume_reading")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("giving a lent relay socket back to its connection");
    }
}

}  // namespace kx::relay
