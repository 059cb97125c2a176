// private_random.cpp: the package's own pseudo-random generator.
#include "runtime/private_random.hpp"

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"

namespace kx {

py::object private_random() {
    // Made on first use; the GIL guards the pointer (no C++ static guard: a thread that waited on one
    // while another imported `random` with the GIL released would never wake). Leaked at exit, as every
    // cached Python object is.
    static PyObject* generator = nullptr;
    if (!generator) {
        py::object made = global("random", "Random")();  // no seed: the kernel's random bytes
        if (!generator) {                                // the import above may have let another thread in
            global("os", "register_at_fork")(py::arg("after_in_child") = made.attr("seed"));
            generator = keep_forever(made).ptr();
        }
    }
    return py::reinterpret_borrow<py::object>(generator);
}

uint32_t private_bits32() { return private_random().attr("getrandbits")(32).cast<uint32_t>(); }

}  // namespace kx
