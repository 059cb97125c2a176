// payloads.hpp: the worker requests (payloads.cpp): pure, one group of request records in, one worker
// request out.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::gateway {

// --- the worker requests (payloads.cpp): pure, one group of records in, one worker request out ---
using PayloadBuilder = py::dict (*)(py::list batch);
// The builder of the worker request of the kind `type` (a record's type), or null when the
// gateway sends no request of that kind.
PayloadBuilder payload_builder(py::handle type);
// Binds each builder on `cls` as `_build_<kind>_payload(batch)`, the builders' seam for tests.
void def_payload_builders(py::handle cls);

}  // namespace kx::gateway
