// proc_worker.hpp: ProcessWorker, the core that the worker environments share: one relay, make requests, the worker-id stamp.
#pragma once

#include "runtime/pybind.hpp"

#include "runtime/globals.hpp"

namespace kx::proc {

// A relay shut down by close: bounded, never escalated (a worker environment closing is not the
// process shutting down).
inline constexpr double CLOSE_TIMEOUT = 5.0;
// Why a make failed when its reply holds no entry for the runner and says nothing of its own.
inline constexpr const char* NO_MAKE_ENTRY = "the reply holds no make result for it";

extern ModuleGlobals g_module;

void init(py::object self, py::object relay, py::object runner_id, py::object config);
void close(py::object self);
py::object send_and_receive_sync(py::object self, py::object payload);
py::tuple make_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                    py::object entry_point, py::object make_options, py::kwargs extra);
py::tuple make_vec_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                        py::object env_count, py::object entry_point, py::kwargs extra);

}  // namespace kx::proc
