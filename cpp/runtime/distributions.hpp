// distributions.hpp: the distributions installed beside this interpreter (importlib.metadata): the release of one,
// and the ones that provide a top-level module; each read once per process.
#pragma once

#include "runtime/pybind.hpp"

namespace kx {

// The release (text) of the distribution named `name` as installed here, or None when none is (or its metadata
// cannot be read). Looked up once per name and process: what a process imported stays what it runs.
KX_API py::object distribution_release(py::handle name);

// The names of the distributions that provide the top-level module `top_level` (a list, empty for a module of the
// interpreter's own or one no distribution declares). importlib.metadata reads every distribution's files for
// this, tens of milliseconds: once per process, on first use.
KX_API py::object distributions_providing(py::handle top_level);

// True the first time this process is told `key` (a hashable) since it last forgot them: for what is said once per
// session, whichever module of the package says it.
KX_API bool first_time(py::handle key);
// Forgets every key told (the gym session ended: the next one says it all again).
KX_API void forget_first_times();

}  // namespace kx
