// connect.cpp: the node's connect factory: what its Communicator calls for every connection attempt.
//
// A small class rather than a functools.partial: the factory holds the account key, and a
// partial shows everything it holds in its repr (so in logs and tracebacks). It also keeps the
// failure of its last attempt, which a start-up that runs out of time reports as its cause.
#include "node.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"

namespace kx::node {

namespace {

void factory_init(py::object self, py::object api_key, py::object node, py::object node_option) {
    self.attr("_api_key") = api_key;
    self.attr("node") = node;
    self.attr("node_option") = node_option;
    self.attr("last_error") = py::none();
}

// One attempt: promote_node for the factory's node. An ordinary failure is kept as
// last_error and raised on; a cancellation is not a failure of the attempt.
Coro<> factory_call(py::object self) {
    py::object attempt = g_module("_promote_node")(self.attr("_api_key"), self.attr("node"), self.attr("node_option"));
    kx::Outcome<py::object> got = co_await kx::settle(attempt);
    if (!got.ok() && !got.cancelled()) {
        py::object error = kx::exception_of(got);
        if (kx::is_instance(error, PyExc_Exception)) self.attr("last_error") = error;
    }
    co_return got.take();
}

py::str factory_repr(py::object self) {
    py::object node = kx::getattr_or(self, "node", py::none());
    py::object role = node.is_none() ? py::object(py::none()) : kx::getattr_or(node, "role", py::none());
    return py::str("<VorelNode connect factory for role {!r}>").format(role);
}

}  // namespace

void define_connect_factory(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "The node's connect factory: each call dials and promotes a new control connection for the node "
        "(a coroutine); last_error keeps the failure of the last attempt. Its repr never shows the key.");
    py::object cls = kx::make_class("_ConnectFactory", m.attr("__name__"), py::tuple(), ns);
    kx::def_method(cls, "__init__", &factory_init, py::arg("api_key"), py::arg("node"), py::arg("node_option"));
    kx::def_coro_method(cls, "__call__", &factory_call, "Dial and promote one new control connection.");
    kx::def_method(cls, "__repr__", &factory_repr);
    m.attr("_ConnectFactory") = cls;
}

py::object make_connect_factory(py::object api_key, py::object node, py::object node_option) {
    return g_module("_ConnectFactory")(api_key, node, node_option);
}

py::object last_connect_error(py::object factory) { return kx::getattr_or(factory, "last_error", py::none()); }

}  // namespace kx::node
