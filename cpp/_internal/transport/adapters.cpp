// adapters.cpp: the Transport protocol, the relay and control adapters, and adapt_socket.
#include <string>

#include "_internal/relay_link/relay_calls.hpp"
#include "_internal/transport/seam.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/capsules.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/ws.hpp"

namespace kx::transport {

namespace {

kx::ModuleGlobals g_module;

// The connection classes, imported at call time: loading transport never loads their modules.
py::object relay_class() { return g_module("VorelRelay"); }
py::object control_class() { return g_module("VorelControl"); }

// The Transport protocol has no behaviour, only a shape that isinstance checks; the typing
// machinery builds it from a class statement.
constexpr const char* TRANSPORT_SOURCE = R"(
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

// The relay adapter class as made here, with its members as made: the native way is taken only
// while an adapter is of exactly this class and its members are still these (kx::own_member).
struct RelayAdapterClass {
    PyTypeObject* type = nullptr;
    PyObject* send = nullptr;
    PyObject* receive = nullptr;
    PyObject* closed = nullptr;
    PyObject* getattr = nullptr;
};
RelayAdapterClass g_relay_adapter;

bool plain_relay_adapter(py::handle sock) {
    const RelayAdapterClass& a = g_relay_adapter;
    return Py_TYPE(sock.ptr()) == a.type && kx::own_member(sock, KX_NAME("send"), a.send) &&
           kx::own_member(sock, KX_NAME("receive"), a.receive) && kx::own_member(sock, KX_NAME("closed"), a.closed) &&
           kx::own_member(sock, KX_NAME("__getattr__"), a.getattr);
}

// relay_link's native coroutines, from its capsule; null while the module in sys.modules under
// relay_link's name holds none (a stand-in): then there is no native way, and it is looked for again
// next time.
const kx::relay::RelayCalls* relay_calls() {
    return kx::seam_if_present<kx::relay::RelayCalls>(kx::relay::RELAY_CALLS_CAPSULE);
}

}  // namespace

void bind_module(py::module_& m) { g_module.bind(m); }

NativeRelay native_relay(py::handle sock) {
    if (!plain_relay_adapter(sock)) return {};
    PyObject* conn = PyObject_GetAttr(sock.ptr(), KX_NAME("conn").ptr());
    if (!conn) throw py::error_already_set();
    py::object relay = py::reinterpret_steal<py::object>(conn);
    const kx::relay::RelayCalls* d = relay_calls();
    if (!d) return {};
    if (reinterpret_cast<PyObject*>(Py_TYPE(conn)) != d->relay_class ||
        !kx::own_member(relay, KX_NAME("send_relay"), d->send_relay_method) ||
        !kx::own_member(relay, KX_NAME("receive_relay"), d->receive_relay_method))
        return {};
    return NativeRelay{std::move(relay), d->send_relay, d->receive_relay};
}

kx::ModuleGlobals& module_globals() { return g_module; }

namespace {

std::pair<py::object, py::object> current_relay(py::handle comm) {
    py::object sock = kx::getattr_or(comm, KX_NAME("sock"), py::none());
    if (sock.is_none()) return {};
    NativeRelay relay = native_relay(sock);
    if (!relay.conn) return {};
    py::object ws = kx::getattr_or(relay.conn, KX_NAME("ws"), py::none());
    if (ws.is_none()) return {};
    return {std::move(sock), std::move(ws)};
}

}  // namespace

void publish_relay_seam(py::module_& m) {
    static RelaySeam seam{&current_relay, &reply_check_interval};
    m.attr(SEAM_ATTR) = py::capsule(&seam, SEAM_CAPSULE);
}

namespace adapter {

// closed: true only when the connection holds a WebSocket handle that says it is closing or closed.
bool closed(py::handle self) {
    py::object conn = py::reinterpret_borrow<py::object>(self).attr(KX_NAME("conn"));
    PyObject* found = PyObject_GetAttr(conn.ptr(), KX_NAME("ws").ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object ws = found ? py::reinterpret_steal<py::object>(found) : py::object(py::none());
    // No handle at all (not dialled, or closed by its owner) reads as not closed through an adapter.
    if (ws.is_none()) return false;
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

std::optional<bool> native_closed(py::handle sock) {
    if (!plain_relay_adapter(sock)) return std::nullopt;
    return adapter::closed(sock);
}

namespace relay_adapter {

void init(py::object self, py::object conn) {
    relay_class();  // loads relay_link now, so a broken install fails here and not mid-send
    self.attr("conn") = conn;
}

Coro<> send(py::object self, py::args args, py::kwargs kwargs) {
    co_await self.attr(KX_NAME("conn")).attr(KX_NAME("send_relay"))(*args, **kwargs);
    co_return py::none();
}

Coro<> receive(py::object self) { co_return co_await self.attr(KX_NAME("conn")).attr(KX_NAME("receive_relay"))(); }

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
    py::object cls = kx::make_class(name, m.attr("__name__"), py::tuple(), ns);
    kx::def_method(cls, "__init__", init, py::arg("conn"));
    kx::def_coro_method(cls, "send", send, "Write one message through the wrapped connection.");
    kx::def_coro_method(cls, "receive", receive, "The next message of the wrapped connection.");
    kx::def_property(cls, "closed", &adapter::closed, "True when the connection's WebSocket reports itself closed.");
    kx::def_method(cls, "__getattr__", &adapter::getattr_);
    return cls;
}

}  // namespace

void define_transport(py::module_& m) {
    py::dict ns = kx::run_source(TRANSPORT_SOURCE, m.attr("__name__"));
    m.attr("Transport") = ns["Transport"];
}

void define_adapters(py::module_& m) {
    py::object relay_adapter_cls =
        make_adapter(m, "_RelayAdapter", "Transport over a VorelRelay: send_relay / receive_relay.",
                     &relay_adapter::init, &relay_adapter::send, &relay_adapter::receive);
    m.attr("_RelayAdapter") = relay_adapter_cls;
    py::handle cls = kx::keep_forever(relay_adapter_cls);
    g_relay_adapter =
        RelayAdapterClass{reinterpret_cast<PyTypeObject*>(cls.ptr()), kx::class_member(cls, KX_NAME("send")),
                          kx::class_member(cls, KX_NAME("receive")), kx::class_member(cls, KX_NAME("closed")),
                          kx::class_member(cls, KX_NAME("__getattr__"))};
    m.attr("_ControlAdapter") =
        make_adapter(m, "_ControlAdapter", "Transport over a VorelControl: send_control / receive_control.",
                     &control_adapter::init, &control_adapter::send, &control_adapter::receive);
}

py::object adapt_socket(py::object sock) {
    if (kx::is_instance(sock, g_module("Transport"))) return sock;
    // Both classes are bound before either test. VorelRelay derives from VorelControl, so the
    // relay test comes first or every relay would get a control adapter.
    py::object relay = relay_class();
    py::object control = control_class();
    if (kx::is_instance(sock, relay)) return g_module("_RelayAdapter")(sock);
    if (kx::is_instance(sock, control)) return g_module("_ControlAdapter")(sock);
    std::string type_name = py::str(py::type::of(sock).attr("__name__"));
    kx::raise(PyExc_TypeError,
              "adapt_socket needs a Transport, a VorelRelay or a VorelControl, got '" + type_name + "'");
}

}  // namespace kx::transport
