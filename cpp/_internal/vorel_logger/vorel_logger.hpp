// vorel_logger.hpp: VorelLogger, which carries reports (category, event, text, details) to the server.
//
// A report travels as one control frame of the kind `report` on the connection the logger was
// built on: {"type": "report", "data": {"category", "event", "text", "details"}}. Reports are
// best effort by nature: a report that cannot go out because the connection is gone is dropped,
// never raised, so reporting a lost connection cannot itself fail the caller. The account key is
// never sent: every text of a report has it masked before the frame is written.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::vorel_logger {

// The control kind of a report frame (exported as KIND_REPORT; the local server documents it).
inline constexpr const char* KIND_REPORT = "report";
// What stands in the place of the account key in a report.
inline constexpr const char* KEY_MASK = "***";

extern ModuleGlobals g_module;

void init(py::object self, py::object conn);
// True while the connection is open.
bool connected(py::object self);
// Sends one report; dropped when the connection is closed.
Coro<> log(py::object self, py::object category, py::object event, py::object text, py::object details);
// Runs on the loop that is to send the report: starts the task and keeps it referenced.
void _spawn(py::object self, py::object category, py::object event, py::object text, py::object details);
// Sends a report without waiting for it, from any thread.
void log_sync(py::object self, py::object category, py::object event, py::object text, py::object details,
              py::object loop);

}  // namespace kx::vorel_logger
