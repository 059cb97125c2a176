// kestrix._internal.transport: Transport and its adapters, ConnectionPolicy, Communicator.
#include "runtime/pybind.hpp"

#include "_internal/transport/transport.hpp"

namespace tr = kx::transport;

PYBIND11_MODULE(transport, m) {
    m.doc() = "The uniform face of server connections, the retry policy and the self-healing Communicator.";
    kx::init_runtime();
    tr::bind_module(m);
    // Imported once, at load: the two neighbours this module reads on every connect and exchange.
    m.attr("Timeouts") = py::module_::import("kestrix._internal.codec").attr("Timeouts");
    m.attr("VorelLogger") = py::module_::import("kestrix._internal.vorel_logger").attr("VorelLogger");

    tr::define_transport(m);
    tr::define_adapters(m);
    m.def("adapt_socket", &tr::adapt_socket, py::arg("sock"),
          "The Transport for sock: sock itself when it is one, else its relay or control adapter.");
    m.def("dataclass_py310", &tr::dataclass_py310,
          "dataclasses.dataclass with this module's fixed record options (slots=True) applied.");
    tr::define_connection_policy(m);
    tr::define_communicator(m);

    m.attr("SEQ_KEY") = tr::SEQ_KEY;
    m.attr("RID_KEY") = tr::RID_KEY;
}
