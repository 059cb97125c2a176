// kestrix._internal.vorel_logger: VorelLogger, reports to the coordination server over a connection.
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "vorel_logger.hpp"

PYBIND11_MODULE(vorel_logger, m) {
    using namespace kx::vorel_logger;
    m.doc() = "VorelLogger: reports to the coordination server over a connection.";
    kx::init_runtime();
    // log_sync reaches _spawn through g_module when it hands a report to another loop, so the
    // module is bound here, before any VorelLogger can be made.
    g_module.bind(m);

    py::dict ns;
    ns["__doc__"] = py::str(
        "Reporter to the server on one connection: log(category, event, text, details=None) sends a "
        "report frame; log_sync(...) sends one without waiting. Reports on a closed connection are dropped.");
    // The class has no bases, and its docstring comes from ns.
    py::object cls = kx::make_class("VorelLogger", m.attr("__name__"), py::tuple(), ns);
    kx::def_method(cls, "__init__", &init, py::arg("conn"));
    kx::def_property(cls, "connected", &connected, "True while the connection is open.");
    kx::def_coro_method(cls, "log", &kx::vorel_logger::log, py::arg("category"), py::arg("event"), py::arg("text") = "",
                        py::arg("details") = py::none(), "Send one report; dropped when the connection is closed.");
    // Same defaults as log, plus loop: None lets log_sync fall back to the connection's loop, then
    // the loop the logger was made on.
    kx::def_method(cls, "log_sync", &log_sync, py::arg("category"), py::arg("event"), py::arg("text") = "",
                   py::arg("details") = py::none(), py::arg("loop") = py::none(),
                   "Send one report without waiting for it (callable from any thread).");
    m.attr("VorelLogger") = cls;
    kx::export_texts(m, {{"KIND_REPORT", KIND_REPORT}});
    // Exported at module level, not as a method, because call_soon_threadsafe runs it on the
    // target loop with self passed explicitly.
    m.def("_spawn", &_spawn, "Start a report task on the running loop (log_sync's hand-off).");
}
