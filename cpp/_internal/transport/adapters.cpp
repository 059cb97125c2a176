// adapters.cpp: the Transport protocol, the relay and control adapters, and adapt_socket.
#include "runtime/pybind.hpp"

#include <pybind11/eval.h>

#include "_internal/transport/transport.hpp"
#include "runtime/ws.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/pyclass.hpp"

#include <string>

namespace kx::transport {

namespace {

PyObject* g_module_dict = nullptr;  // the module's globals; deliberately leaked

constexpr const char* kRelayModule = "kestrix._internal.relay_link";
constexpr const char* kControlModule = "kestrix._internal.control_link";

// The connection classes, imported at call time: loading transport never loads their modules.
py::object relay_class() { return py::module_::import(kRelayModule).attr("VorelRelay"); }
py::object control_class() { return py::module_::import(kControlModule).attr("VorelControl"); }

py::object object_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
}

// The Transport protocol has no behaviour, only a shape that isinstance checks; the typing
// machinery builds it from a class statement.
constexpr const char* kTransportSource = R"(
import typing

@typing.runtime_checkable
class Transport(typing.Protocol):
    """What every connection looks like to its users: send, receive, and whether it is closed."""

    async def send(self, *args, **kwargs) -> None:
        """Write one outbound message."""

    async def receive(self):
        """Return the next inbound message."""

    @property
    def closed(self) -> bool:
        """True once the link is closed."""
)";

}  // namespace

void remember_module(py::module_& m) { g_module_dict = py::object(m.attr("__dict__")).release().ptr(); }

py::object module_global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_module_dict, name);  // borrowed
    if (!value)
        kx::raise(PyExc_AttributeError,
                  std::string("module 'kestrix._internal.transport' has no attribute '") + name + "'");
    return py::reinterpret_borrow<py::object>(value);
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

namespace adapter {

// closed: true only when the connection holds a WebSocket handle that says it is closed.
bool closed(py::object self) {
    py::object ws = getattr_or(self.attr("conn"), "ws", py::none());
    if (ws.is_none()) return false;
    // websockets' current connection objects report closing and closed through
    // `state`, not a `closed` flag: without this a lost connection reads as open
    // and is never replaced.
    return kx::ws_closed(ws);
}

// Every member the adapter lacks is the connection's. `conn` itself is read from the instance
// dict, so an adapter without one (never initialised) fails plainly instead of recursing.
py::object getattr_(py::object self, py::str name) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("conn")) {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw py::error_already_set();
    }
    return d["conn"].attr(name);
}

}  // namespace adapter

namespace relay_adapter {

void init(py::object self, py::object conn) {
    relay_class();  // loads relay_link now, so a broken install fails here and not mid-send
    self.attr("conn") = conn;
}

Coro<> send(py::object self, py::args args, py::kwargs kwargs) {
    co_await self.attr("conn").attr("send_relay")(*args, **kwargs);
    co_return py::none();
}

Coro<> receive(py::object self) { co_return co_await self.attr("conn").attr("receive_relay")(); }

}  // namespace relay_adapter

namespace control_adapter {

void init(py::object self, py::object conn) {
    control_class();
    self.attr("conn") = conn;
}

Coro<> send(py::object self, py::args args, py::kwargs kwargs) {
    co_await self.attr("conn").attr("send_control")(*args, **kwargs);
    co_return py::none();
}

// Frames of every kind, without a time limit.
Coro<> receive(py::object self) { co_return co_await self.attr("conn").attr("receive_control")(); }

}  // namespace control_adapter

namespace {

template <class Init, class Send, class Receive>
py::object make_adapter(py::module_& m, const char* name, const char* doc, Init init, Send send, Receive receive) {
    py::dict ns;
    ns["__doc__"] = py::str(doc);
    py::object cls = kx::make_class(name, m.attr("__name__"), py::make_tuple(object_type()), ns);
    kx::def_method(cls, "__init__", init, py::arg("conn"));
    kx::def_coro_method(cls, "send", send, "Write one message through the wrapped connection.");
    kx::def_coro_method(cls, "receive", receive, "The next message of the wrapped connection.");
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, "closed",
                property(py::cpp_function(&adapter::closed, py::name("closed"), py::is_method(cls),
                                          "True when the connection's WebSocket reports itself closed.")));
    kx::def_method(cls, "__getattr__", &adapter::getattr_);
    return cls;
}

}  // namespace

void define_transport(py::module_& m) {
    py::dict ns;
    ns["__name__"] = m.attr("__name__");
    py::exec(kTransportSource, ns);
    m.attr("Transport") = ns["Transport"];
}

void define_adapters(py::module_& m) {
    m.attr("_RelayAdapter") =
        make_adapter(m, "_RelayAdapter", "Transport over a VorelRelay: send_relay / receive_relay.",
                     &relay_adapter::init, &relay_adapter::send, &relay_adapter::receive);
    m.attr("_ControlAdapter") =
        make_adapter(m, "_ControlAdapter", "Transport over a VorelControl: send_control / receive_control.",
                     &control_adapter::init, &control_adapter::send, &control_adapter::receive);
}

py::object adapt_socket(py::object sock) {
    int is_transport = PyObject_IsInstance(sock.ptr(), module_global("Transport").ptr());
    if (is_transport < 0) throw py::error_already_set();
    if (is_transport) return sock;
    // Both classes are bound before either test. VorelRelay derives from VorelControl, so the
    // relay test comes first or every relay would get a control adapter.
    py::object relay = relay_class();
    py::object control = control_class();
    if (py::isinstance(sock, relay)) return module_global("_RelayAdapter")(sock);
    if (py::isinstance(sock, control)) return module_global("_ControlAdapter")(sock);
    std::string type_name = py::str(py::type::of(sock).attr("__name__"));
    kx::raise(PyExc_TypeError,
              "adapt_socket needs a Transport, a VorelRelay or a VorelControl, got '" + type_name + "'");
}

}  // namespace kx::transport
