// frame_buffers.hpp: the buffers the local server reads a long client frame into: made without a fill, and
// unmasked where they lie.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::codec {

// XORs the writable buffer `buffer` in place with the 4-byte `mask`, the way a client masks a frame's
// payload. With `ascii_check`, returns whether every unmasked byte is ASCII; False without it. A
// read-only or non-contiguous buffer, or a mask that is not 4 bytes, raises TypeError or ValueError.
bool unmask_in_place(py::handle buffer, py::handle mask, bool ascii_check);
// A new instance of `kind` (bytearray or a subclass whose constructor takes no arguments) grown to
// `size` bytes whose contents are left as the allocator gave them, for a buffer the kernel is about
// to write whole: bytearray(size) zero-fills memory that the read then overwrites. Only the bytes
// written since may be read.
py::object unfilled_bytearray(Py_ssize_t size, py::handle kind);

// Binds the local server's buffers for long client frames.
void define_frame_buffers(py::module_& m);

}  // namespace kx::codec
