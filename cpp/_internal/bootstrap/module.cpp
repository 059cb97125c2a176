// kestrix._internal.bootstrap: init_kestrix, the one call through which user code joins the system.
#include "_internal/error_names.hpp"
#include "_internal/framework_patches.hpp"
#include "_internal/roles.hpp"
#include "bootstrap.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(bootstrap, m) {
    using namespace kx::bootstrap;
    m.doc() = "Start-up: the process's node, then its role's session and framework patches, once.";
    kx::init_runtime();
    g_module.bind(m);
    // Importing the node module fixes the server address; what only one role needs (its session,
    // the framework patches) is imported when init_kestrix reaches it. The teardown loads no module
    // of the package, and knows nothing of this one: start-up gives it forget_start below.
    g_module.collaborators(
        m, {{"kestrix", "kestrix"},
            {"VorelNode", "kestrix._internal.node_core", "VorelNode"},
            {"good_news", "kestrix._internal.console", "good_news"},
            {"bad_news", "kestrix._internal.console", "bad_news"},
            {"warn_news", "kestrix._internal.console", "warn_news"},
            {"error_model", kx::err::ERROR_MODEL_MODULE},
            {"print_exception", kx::err::ERROR_RELAY_MODULE, "print_exception"},
            {"ensure_shutdown_manager", "kestrix._internal.teardown", "ensure_shutdown_manager"},
            {"after_teardown", "kestrix._internal.teardown", "after_teardown"},
            {"Trainer", "kestrix._internal.learner.trainer_session", "Trainer", kx::Bind::AtFirstUse},
            {"Simulator", "kestrix._internal.environment.simulator_session", "Simulator", kx::Bind::AtFirstUse}});
    for (const kx::patches::FrameworkPatch& row : kx::patches::FRAMEWORK_PATCHES)
        g_module.collaborators(m, {{row.module_global, row.module, nullptr, kx::Bind::AtFirstUse}});

    py::list all;
    all.append("init_kestrix");
    m.attr("__all__") = all;
    probe_frameworks(m);
    m.attr("_initialized") = false;
    m.attr("_init_outcome") = py::none();  // the last finished attempt's result
    m.attr("_attempts") = 0;               // finished attempts; callers that waited read their outcome
    m.attr("_init_lock") = py::module_::import("threading").attr("Lock")();
    kx::export_texts(m, {{"TRAINER_ROLE", kx::wire::TRAINER_ROLE},
                         {"SIMULATOR_ROLE", kx::wire::SIMULATOR_ROLE},
                         {"OBSERVER_ROLE", kx::wire::OBSERVER_ROLE}});

    m.def("detect_version", &detect_version, "The package's version text.");
    m.def("init_kestrix", &init_kestrix, py::arg("api_key"), py::arg("role"), py::kw_only(),
          py::arg("num_workers") = py::none(), py::arg("num_env_runners") = py::none(),
          py::arg("node_option") = py::none(),
          "Join the system: start the node and the role's session; a simulator serves until its node ends.");
    m.def("forget_start", &forget_start, "Forget the finished start, so that a later init_kestrix starts again.");
    g_module("after_teardown")(m.attr("forget_start"));
}
