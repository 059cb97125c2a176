// kestrix._internal.error_relay: how a failure leaves a wrapped operation, and how it is reported.
#include "_internal/error_names.hpp"
#include "_internal/error_relay/error_relay.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"

PYBIND11_MODULE(error_relay, m) {
    m.doc() = "Exception conversion and reporting, and the failure wrapper VorelHandler.";
    kx::init_runtime();
    using kx::error_relay::g_module;
    // Binds the module globals to m, so later lookups by name (such as "_report_tasks",
    // "_remote_kinds" and "__name__") read this module's attributes.
    g_module.bind(m);
    constexpr const char* error_model = kx::err::ERROR_MODEL_MODULE;
    // Each row gives the key that g_module is called with, then a module and, where present, one
    // of that module's attributes. For example, text_triple calls g_module("determine_exception"),
    // and decorate reads g_module("functools").
    g_module.collaborators(m, {
                                  {"functools", "functools"},
                                  {"asyncio", "asyncio"},
                                  {"bad_news", "kestrix._internal.console", "bad_news"},
                                  {"warn_news", "kestrix._internal.console", "warn_news"},
                                  {kx::err::VorelException, error_model, kx::err::VorelException},
                                  {"determine_exception", error_model, "determine_exception"},
                                  // The explanations' table, kept here under the name this module's code reads.
                                  {"_EXCEPTION_MAP", error_model, "EXCEPTION_MAP"},
                              });
    // Reporter tasks still running; asyncio keeps only weak references to tasks.
    m.attr("_report_tasks") = py::set();
    // The converted classes that are also a remote failure's class, by that class's name.
    m.attr("_remote_kinds") = py::dict();

    // report_exception calls this back through g_module("_fire_and_forget"), so it must stay
    // registered under this name.
    m.def("_fire_and_forget", &_fire_and_forget,
          "Schedule coro on the running loop without waiting, or run it to completion on a private loop.",
          py::arg("coro"));
    // After one call, pending_report is false and the summary and full message are None, so any
    // later call returns exc unchanged.
    m.def("report_exception", &report_exception,
          "Hand a pending VorelException's report triple to reporter, at most once; return exc.", py::arg("exc"),
          py::arg("reporter") = py::none());
    m.def("print_exception", &print_exception,
          "Print e's explanation line as an error or a warning; return e if it is a VorelException.", py::arg("e"),
          py::arg("is_error") = true);
    m.def("create_exception", &create_exception,
          "Convert e into a VorelException (e itself if it is one), announcing it on request.", py::arg("e"),
          py::arg("where_kind") = py::none(), py::arg("where_name") = py::none(), py::arg("announce") = false);
    // Python consults a module's __getattr__ only for names the module lacks. Unpickling a
    // "VorelException[Name]" class therefore rebuilds it here, and any other name raises
    // AttributeError.
    m.def("__getattr__", &__getattr__,
          "Make a converted class that is also a remote failure's class again from its name (for unpickling).",
          py::arg("name"));
    // With only keyword options, this returns the decorator. Given a callable func, it wraps func
    // at once. A non-str error_message is replaced by None.
    m.def("VorelHandler", &VorelHandler,
          "Decorator: failures leave the wrapped function or coroutine function as a VorelException.",
          py::arg("func") = py::none(), py::kw_only(), py::arg("error_class") = py::none(),
          py::arg("error_message") = py::none(), py::arg("reporter") = py::none(), py::arg("announce") = false,
          py::arg("exit_on_error") = false);
}
