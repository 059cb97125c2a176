// The shared runtime library's own objects: state that must exist once per process.
#include "runtime/pybind.hpp"
