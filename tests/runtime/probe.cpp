// Test-only module: bridge coroutines that pytest drives through asyncio.
#include "runtime/pybind.hpp"

PYBIND11_MODULE(_probe, m) { m.doc() = "bridge probes for tests"; }
