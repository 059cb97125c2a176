// private_random.hpp: the package's own pseudo-random generator, kept apart from the user's.
#pragma once

#include <cstdint>

#include "runtime/pybind.hpp"

namespace kx {

// A `random.Random` of the package's own: seeded from the kernel, and seeded afresh in every child made
// with os.fork() (as random's module-level generator is), so that forked workers do not pause in step.
// Whatever the package draws (a reconnection pause's jitter, a ping's payload) comes from here. A draw
// from random's or NumPy's module-level generator moves the user's seeded sequence: a training script
// that seeds both and draws its exploration from them would follow another course remotely than
// locally, and another on every run, as pings and reconnections come at other moments.
KX_API py::object private_random();

// 32 bits from the package's own generator.
KX_API uint32_t private_bits32();

}  // namespace kx
