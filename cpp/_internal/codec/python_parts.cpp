// The parts of the codec that are plain Python by nature: the `Timeouts` dataclass and the
// `swallow_exc` coroutine function, defined in the module's own namespace at import.
#include "runtime/pybind.hpp"

#include <pybind11/eval.h>

#include "codec.hpp"

namespace kestrix::codec {

namespace {
// A real dataclass (fields, generated __init__, __eq__, __repr__) and a real coroutine function,
// which asyncio accepts everywhere; neither is on the hot path.
constexpr const char* kTimeouts = R"PY(
@_dataclass
class Timeouts:
    """Default time limits, in seconds, of the connections to the coordination server."""

    handshake_timeout: "float" = 10.0
    request_timeout: "float" = 60.0
)PY";

constexpr const char* kSwallowExc = R"PY(
async def swallow_exc(awaitable, *, callback=None):
    """Await `awaitable`; on an ordinary exception return None, first awaiting
    `callback(exception class name, exception text)` when a callback is given."""
    try:
        return await awaitable
    except Exception as exc:
        if callback is not None:
            await callback(type(exc).__name__, str(exc))
        return None
)PY";
}  // namespace

void define_timeouts(py::module_ m) {
  py::dict ns = m.attr("__dict__");
  ns["_dataclass"] = py::module_::import("dataclasses").attr("dataclass");
  py::exec(kTimeouts, ns);
  PyDict_DelItemString(ns.ptr(), "_dataclass");
}

void define_swallow_exc(py::module_ m) { py::exec(kSwallowExc, m.attr("__dict__")); }

}  // namespace kestrix::codec
