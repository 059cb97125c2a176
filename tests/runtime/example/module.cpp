// kestrix._example: the example a new module copies. One class, Echo, that sends a payload over a connection
// and returns what comes back: a binding table, a collaborators table, a coroutine method, an exported text
// table and a method that wears the failure wrapper with an error class.
#include "_internal/error_names.hpp"
#include "example.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(_example, m) {
    using namespace kx::example;
    m.doc() = "Echo: one request out over a connection, its payload back.";
    kx::init_runtime();
    g_module.bind(m);
    // Every other kestrix module this one uses, named once. Bind::AtFirstUse would defer an import to the
    // first read: for a module that imports this one, or a framework that may not be installed.
    g_module.collaborators(m, {
                                  {"pack_request", "kestrix._internal.codec", "pack_request"},
                                  {"unpack_response", "kestrix._internal.codec", "unpack_response"},
                              });
    // The texts a peer must spell the same way, in one table.
    kx::export_texts(m, {{"KIND_ECHO", KIND_ECHO}, {"KEY_PAYLOAD", KEY_PAYLOAD}});

    py::object cls = kx::make_class("Echo", m.attr("__name__"));
    cls.attr("__doc__") = "Sends a payload over a connection and returns the payload of the reply.";
    kx::def_method(cls, "__init__", &init, py::arg("conn"));
    kx::def_coro_method(cls, "round_trip", &round_trip, py::arg("payload"),
                        "Send one echo request; the payload of its reply.");
    // A failure of the round trip leaves as a VorelException converted from RelayConnectionLostError.
    kx::wear_handler(cls, "round_trip", kx::err::RelayConnectionLostError, ROUND_TRIP_FAILED);
    m.attr("Echo") = cls;
}
