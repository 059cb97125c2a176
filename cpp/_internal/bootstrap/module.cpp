// kestrix._internal.bootstrap: init_kestrix, the one call through which user code joins the system.
#include "runtime/pybind.hpp"

#include "bootstrap.hpp"
#include "runtime/coro.hpp"

PYBIND11_MODULE(bootstrap, m) {
    using namespace kx::bootstrap;
    m.doc() = "Start-up: the process's node, then its role's session and framework patches, once.";
    kx::init_runtime();
    g_module.bind(m);
    // Importing the node module fixes the server address; everything a role needs is imported
    // when init_kestrix reaches it.
    m.attr("VorelNode") = py::module_::import("kestrix._internal.node_core").attr("VorelNode");
    m.attr("good_news") = py::module_::import("kestrix._internal.console").attr("good_news");
    py::list all;
    all.append("init_kestrix");
    m.attr("__all__") = all;
    probe_frameworks(m);
    m.attr("_initialized") = false;
    m.attr("_init_outcome") = py::none();  // the last finished attempt's result
    m.attr("_attempts") = 0;               // finished attempts; callers that waited read their outcome
    m.attr("_init_lock") = py::module_::import("threading").attr("Lock")();
    m.attr("TRAINER_ROLE") = TRAINER_ROLE;
    m.attr("SIMULATOR_ROLE") = SIMULATOR_ROLE;
    m.attr("OBSERVER_ROLE") = OBSERVER_ROLE;

    m.def("detect_version", &detect_version, "The package's version text.");
    m.def("init_kestrix", &init_kestrix, py::arg("api_key"), py::arg("role"), py::kw_only(),
          py::arg("num_workers") = py::none(), py::arg("num_env_runners") = py::none(),
          py::arg("node_option") = py::none(),
          "Join the system: start the node and the role's session; a simulator serves until its node ends.");
}
