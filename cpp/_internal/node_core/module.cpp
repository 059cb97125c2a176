// kestrix._internal.node_core: the process's node (VorelNode) and the server address.
#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "_internal/singletons.hpp"
#include "node.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

PYBIND11_MODULE(node_core, m) {
    using namespace kx::node;
    m.doc() = "The process's node: server address, connection, listener, shared variables, tasks, shutdown.";
    kx::init_runtime();
    g_module.bind(m);
    // Bound before the address is computed below (it checks an override with control_link).
    g_module.collaborators(m, {{"kestrix", "kestrix"},
                               {"control_link", "kestrix._internal.control_link"},
                               {"Communicator", "kestrix._internal.transport", "Communicator"},
                               {"Timeouts", "kestrix._internal.codec", "Timeouts"},
                               {"VorelLogger", "kestrix._internal.vorel_logger", "VorelLogger"},
                               {"error_model", kx::err::ERROR_MODEL_MODULE},
                               {"create_exception", kx::err::ERROR_RELAY_MODULE, "create_exception"},
                               {"BannerDisplay", "kestrix._internal.console", "BannerDisplay"},
                               {"good_news", "kestrix._internal.console", "good_news"},
                               {"info_news", "kestrix._internal.console", "info_news"},
                               {"warn_news", "kestrix._internal.console", "warn_news"},
                               {"service_info", "kestrix._internal.console", "service_info"},
                               {"teardown", "kestrix._internal.teardown"}});
    m.def("get_ws_url", &get_ws_url, "The coordination server's address, from the environment settings.");
    m.def("_override_refusal", &override_refusal,
          "Why the address override set in the environment is refused, with the address to set; empty when usable.");
    m.def("_address_advice", &address_advice, py::arg("url"),
          "For a failed connection to `url`: the address, where it came from and the setting that changes it.");
    // The connect factory of the node's Communicator and what it runs for every attempt.
    kx::def_coro(m, "_promote_node", &promote_node, py::arg("api_key"), py::arg("node"), py::arg("node_option"));
    define_connect_factory(m);
    define_node(m);
    publish_current_node(m);
    // Registered once, at import, so it runs after the hooks of every node made later (atexit
    // runs the latest first): a shutdown still running on another thread is waited for.
    py::object exit_hook = py::cpp_function(&wait_for_running_shutdowns, py::name("_wait_for_running_shutdowns"));
    m.attr("_wait_for_running_shutdowns") = exit_hook;
    py::module_::import("atexit").attr("register")(exit_hook);
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
    m.attr("MessageHandler") = py::module_::import("typing").attr("Callable");
    m.attr(RECONNECT_PAUSE_NAME) = RECONNECT_PAUSE;
}
