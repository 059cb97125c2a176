// kestrix._internal.learner.proc.proc_worker: ProcessWorker, the relay core of the worker environments.
#include "_internal/error_names.hpp"
#include "proc_worker.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

// Builds the proc_worker extension module. It registers the codec's space_from_dict and
// EnvMakeError as collaborators, then assembles ProcessWorker from free functions: construction,
// closing, the worker-id-stamped exchange, and the two make requests, whose replies become (runner
// id, observation space, action space).
PYBIND11_MODULE(proc_worker, m) {
    using namespace kx::proc;
    m.doc() = "ProcessWorker: one env runner's relay, make requests, and the worker id in every request.";
    kx::init_runtime();
    g_module.bind(m);
    g_module.collaborators(m, {
                                  {"space_from_dict", "kestrix._internal.codec", "space_from_dict"},
                                  {kx::err::EnvMakeError, kx::err::ERROR_MODEL_MODULE, kx::err::EnvMakeError},
                              });
    // The configuration of every worker built without one: one mapping, never written to.
    m.attr("_EMPTY_CONFIG") = py::dict();

    py::object none = py::none();
    py::object cls = kx::make_class("ProcessWorker", m.attr("__name__"));
    cls.attr("__doc__") = "One env runner's relay link, used synchronously by a worker environment.";
    // Workers built without a config all share _EMPTY_CONFIG. init only reads it, through get and
    // membership tests, but it also keeps the same object as self.config.
    kx::def_method(cls, "__init__", &init, py::arg("relay"), py::arg("runner_id"),
                   py::arg("config") = m.attr("_EMPTY_CONFIG"));
    // The first call asks the relay to shut down with a 5-second limit and no escalation, and only
    // then marks the worker closed. Later calls return at once.
    kx::def_method(cls, "close", &kx::proc::close, "Shut the relay down, once it has succeeded.");
    kx::def_method(cls, "send_and_receive_sync", &send_and_receive_sync, py::arg("payload"),
                   "Stamp the worker id into payload, send it and return the worker reply.");
    // A reply without the runner's entry raises here: EnvMakeError when the environment itself
    // failed remotely, otherwise RuntimeError.
    kx::def_method(cls, "make_call", &make_call, py::arg("runner_id"), py::arg("framework"), py::arg("env_id"),
                   py::arg("entry_point") = none, py::arg("make_options") = none,
                   "Make one environment on the runner; (runner id, observation space, action space).");
    // Unlike make_call, a missing space in the reply comes back as None rather than being read
    // from an empty mapping.
    kx::def_method(cls, "make_vec_call", &make_vec_call, py::arg("runner_id"), py::arg("framework"), py::arg("env_id"),
                   py::arg("env_count") = none, py::arg("entry_point") = none,
                   "Make a group of environments on the runner; spaces are None when the reply lacks them.");
    m.attr("ProcessWorker") = cls;
}
