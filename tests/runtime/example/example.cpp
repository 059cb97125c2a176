// example.cpp: the coroutine body of Echo.round_trip. Logic lives here; module.cpp only binds it.
#include "example.hpp"

#include "runtime/errors.hpp"
#include "runtime/ws.hpp"

namespace kx::example {

ModuleGlobals g_module;

void init(py::object self, py::object conn) { self.attr("conn") = conn; }

Coro<> round_trip(py::object self, py::object payload) {
    py::object conn = self.attr("conn");
    py::dict request;
    request[KEY_TYPE] = KIND_ECHO;
    request[KEY_PAYLOAD] = payload;
    // Collaborators are globals of this module, named once in its binding table.
    py::object packed = g_module("pack_request")(request);
    co_await conn.attr("send")(packed);
    // next_frame gives None when the peer closed the connection cleanly.
    py::object frame = co_await kx::next_frame(conn.attr("recv"), false);
    if (frame.is_none()) raise(PyExc_ConnectionError, NO_REPLY);
    py::object reply = g_module("unpack_response")(frame);
    co_return reply[py::str(KEY_PAYLOAD)];
}

}  // namespace kx::example
