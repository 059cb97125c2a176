// python_parts.cpp: the parts of the codec that are plain Python by nature, the `Timeouts` dataclass and the
// `swallow_exc` coroutine function, run in the module's own namespace at import.
#include "codec.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::codec {

namespace {
// A real dataclass (fields, generated __init__, __eq__, __repr__) and a real coroutine function, which asyncio
// accepts everywhere; neither is on the hot path.
constexpr const char* TIMEOUTS_SOURCE = R"PY(
from dataclasses import dataclass


@dataclass
class Timeouts:
    """Default time limits, in seconds, of the connections to the coordination server.

    Every time limit and size cap of the package follows one rule: None means no limit; 0 means
    none at all (a wait with 0 seconds has already expired, a cap of 0 admits nothing); a negative
    number, or NaN, is refused with ValueError.
    """

    handshake_timeout: "float | None" = 10.0
    request_timeout: "float | None" = 60.0
)PY";

constexpr const char* SWALLOW_EXC_SOURCE = R"PY(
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

void define_timeouts(py::module_& m) { kx::run_source_in(m, TIMEOUTS_SOURCE); }

void define_swallow_exc(py::module_& m) { kx::run_source_in(m, SWALLOW_EXC_SOURCE); }

}  // namespace kx::codec
