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

namespace kx::node {

namespace {

// The node's loop-thread body and its drain helper are Python functions: the loop
// thread's stack must hold no C++ frame below the running loop, because a daemon thread
// woken during interpreter exit is ended by forced unwinding and a C++ frame would then
// release Python objects without the GIL.
constexpr const char* PYTHON_PARTS = R"(
import asyncio as _asyncio


def _run_loop(self, started=None):
    """Thread body: run the node's loop until it is stopped, then cancel, gather and close."""
    _run_loop_forever(self.loop, started)


async def _drain(tasks):
    """Gather `tasks`, each task's error returned as its result."""
    return await _asyncio.gather(*tasks, return_exceptions=True)
)";

void add_python_parts(py::object cls, py::module_& m) {
    py::dict ns;
    ns["_run_loop_forever"] = kx::run_loop_function();
    kx::run_source(PYTHON_PARTS, m.attr("__name__"), ns);
    py::object run_loop = ns["_run_loop"];
    run_loop.attr("__qualname__") = "VorelNode._run_loop";
    cls.attr("_run_loop") = run_loop;
    cls.attr("_drain") = py::module_::import("builtins").attr("staticmethod")(ns["_drain"]);
}

}  // namespace

}  // namespace kx::node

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
                               {"error_model", "kestrix._internal.error_model"},
                               {"create_exception", "kestrix._internal.error_relay", "create_exception"},
                               {"BannerDisplay", "kestrix._internal.console", "BannerDisplay"},
                               {"good_news", "kestrix._internal.console", "good_news"},
                               {"info_news", "kestrix._internal.console", "info_news"},
                               {"warn_news", "kestrix._internal.console", "warn_news"},
                               {"service_info", "kestrix._internal.console", "service_info"},
                               {"teardown", "kestrix._internal.teardown"}});
    py::object none = py::none();
    py::object version = g_module("kestrix").attr("__version__");

    m.def("get_ws_url", &get_ws_url, "The coordination server's address, from the environment settings.");
    m.def("_address_advice", &address_advice, py::arg("url"),
          "For a failed connection to `url`: the address, where it came from and the setting that changes it.");
    // The connect factory of the node's Communicator and what it runs for every attempt.
    kx::def_coro(m, "_promote_node", &promote_node, py::arg("api_key"), py::arg("node"), py::arg("node_option"));
    define_connect_factory(m);

    py::dict ns;
    ns["default_ws_url"] = get_ws_url();
    ns["_instance"] = none;
    ns["_lock"] = py::module_::import("threading").attr("Lock")();
    py::object cls = kx::make_class("VorelNode", m.attr("__name__"), py::tuple(), ns);
    cls.attr("__doc__") = "The process's node: one event-loop thread, one control connection, handlers and state.";

    kx::def_classmethod(cls, "instance", &instance, py::arg("cls"), py::arg("api_key") = none, py::kw_only(),
                        py::arg("role") = kx::wire::TRAINER_ROLE, py::arg("node_option") = 1,
                        py::arg("version") = version, py::arg("is_sim") = false);
    kx::def_method(cls, "__init__", &init, py::arg("api_key"), py::arg("role"), py::arg("node_option"),
                   py::arg("version"), py::kw_only(), py::arg("is_sim") = false);
    kx::def_method(cls, "report_sync", &report_sync, py::arg("category"), py::arg("event"), py::arg("text") = "",
                   py::kw_only(), py::arg("details") = none, py::arg("loop") = none);
    kx::def_coro_method(cls, "report", &report, py::arg("category"), py::arg("event"), py::arg("text") = "",
                        py::kw_only(), py::arg("details") = none);
    kx::def_property(cls, "ws", &ws, "The WebSocket of the control connection, or None.");
    kx::def_property(cls, "role_keys", &role_keys, "The grants of the control connection (a new empty map when none).");
    add_python_parts(cls, m);
    kx::def_method(cls, "__enter__", &enter);
    kx::def_method(cls, "__exit__", &kx::node::exit);
    kx::def_method(cls, "start_listener", &start_listener);
    kx::def_method(cls, "_pause_listener", &pause_listener);
    kx::def_coro_method(cls, "_on_heartbeat", &on_heartbeat, py::arg("data"));
    kx::def_coro_method(cls, "_on_log", &on_log, py::arg("data"));
    kx::def_coro_method(cls, "_listen", &listen);
    kx::def_method(cls, "register_handlers", &register_handlers, py::arg("mapping"));
    kx::def_method(cls, "unregister_handlers", &unregister_handlers, py::arg("kinds"));
    kx::def_method(cls, "declare_var", &declare_var, py::arg("name"), py::arg("spec"), py::arg("initial") = none);
    kx::def_method(cls, "get_var", &get_var, py::arg("name"), py::arg("default") = none);
    kx::def_method(cls, "set_var", &set_var, py::arg("name"), py::arg("value"));
    kx::def_coro_method(cls, "handle_variables", &handle_variables, py::arg("data"));
    kx::def_method(cls, "add_task", &add_task, py::arg("name"), py::arg("coro"));
    kx::def_method(cls, "cancel_task", &cancel_task, py::arg("name"));
    kx::def_method(cls, "shutdown", &shutdown, py::kw_only(), py::arg("join") = true,
                   py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("force") = false, py::arg("escalate") = false);
    kx::def_method(cls, "wait_until_complete", &wait_until_complete, py::arg("interval") = WAIT_INTERVAL);

    using namespace kx::err;
    kx::wear_handler(cls, "_on_heartbeat", ServerListenFailedError, "A heartbeat from the server could not be shown.");
    kx::wear_handler(cls, "_on_log", ServerListenFailedError, "A service log line from the server could not be shown.");
    kx::wear_handler(cls, "_listen", ServerListenFailedError, "The node stopped listening to the coordination server.");
    kx::wear_handler(cls, "get_var", SimulatorCrashedError, "Could not read a shared variable.");
    kx::wear_handler(cls, "set_var", SimulatorCrashedError, "Could not set a shared variable.");
    kx::wear_handler(cls, "add_task", SimulatorCrashedError, "Could not start a named task on the node.");
    kx::wear_handler(cls, "shutdown", ShutdownCrashedError, "The node did not shut down cleanly.");

    py::dict builtin;
    builtin["variables"] = cls.attr("__dict__")["handle_variables"];
    cls.attr("builtin_handlers") = builtin;
    m.attr("VorelNode") = cls;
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
