// kestrix._internal.transport: Transport and its adapters, ConnectionPolicy, Communicator.
#include "_internal/transport/reconnect.hpp"
#include "_internal/transport/seam.hpp"
#include "_internal/transport/transport.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace tr = kx::transport;

PYBIND11_MODULE(transport, m) {
    m.doc() = "The uniform face of server connections, the retry policy and the self-healing Communicator.";
    kx::init_runtime();
    tr::bind_module(m);
    tr::module_globals().collaborators(
        m, {
               // The two neighbours this module reads on every connect and exchange.
               {"Timeouts", "kestrix._internal.codec", "Timeouts"},
               {"VorelLogger", "kestrix._internal.vorel_logger", "VorelLogger"},
               // The connections the adapters wrap; those modules build on this one, so they are
               // imported when an adapter first needs them.
               {"VorelRelay", "kestrix._internal.relay_link", "VorelRelay", kx::Bind::AtFirstUse},
               {"VorelControl", "kestrix._internal.control_link", "VorelControl", kx::Bind::AtFirstUse},
           });

    tr::define_transport(m);
    tr::define_adapters(m);
    m.def("adapt_socket", &tr::adapt_socket, py::arg("sock"),
          "The Transport for sock: sock itself when it is one, else its relay or control adapter.");
    m.def("dataclass_py310", &tr::dataclass_py310,
          "dataclasses.dataclass with this module's fixed record options (slots=True) applied.");
    tr::define_connection_policy(m);
    tr::define_communicator(m);
    tr::publish_relay_seam(m);
    tr::publish_reconnect(m);

    // The check of a late reply's connection: settings read at each exchange, so tests and users may scale them.
    m.attr(tr::REPLY_CHECK_INTERVAL_NAME) = tr::REPLY_CHECK_INTERVAL;
    m.attr(tr::REPLY_CHECK_TIMEOUT_NAME) = tr::REPLY_CHECK_TIMEOUT;
    kx::export_texts(m, {{"SEQ_KEY", tr::SEQ_KEY}, {"UNREADABLE_REPLY", tr::UNREADABLE_REPLY}});
}
