// frame_buffers.cpp: the local server's long-frame buffers: unmasked in place, made without a fill.
#include "frame_buffers.hpp"

#include <cstring>
#include <string>

#include "packed.hpp"
#include "runtime/ws_mask.hpp"

namespace kx::codec {

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace

bool unmask_in_place(py::handle buffer, py::handle mask, bool ascii_check) {
    HeldBuffer key;
    if (!key.take(mask.ptr()))
        throw py::type_error("the mask must be a bytes-like object, not '" + type_name(mask) + "'");
    if (key.size() != 4) throw py::value_error("the mask must be 4 bytes, not " + std::to_string(key.size()));
    unsigned char m[4];
    std::memcpy(m, key.data(), 4);  // the mask may lie in the buffer being unmasked
    HeldBuffer data;
    if (!data.take(buffer.ptr(), PyBUF_WRITABLE)) {
        if (HeldBuffer().take(buffer.ptr()))
            throw py::type_error("unmask_in_place needs a writable buffer: this '" + type_name(buffer) +
                                 "' is read-only");
        throw py::type_error(
            "unmask_in_place needs a writable, contiguous buffer (a bytearray or a view of one), "
            "not '" +
            type_name(buffer) + "'");
    }
    // Not worth releasing the GIL: the caller is the server's loop thread, which has nothing else to
    // run meanwhile, and 300 KB take about 10 us.
    auto* p = static_cast<unsigned char*>(data.data());
    bool ascii = masked_copy(p, p, data.size(), m);
    return ascii_check && ascii;
}

py::object unfilled_bytearray(Py_ssize_t size, py::handle kind) {
    if (size < 0) throw py::value_error("size must not be negative, not " + std::to_string(size));
    if (!PyType_Check(kind.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kind.ptr()), &PyByteArray_Type))
        throw py::type_error("kind must be bytearray or a subclass of it, not " + py::repr(kind).cast<std::string>());
    py::object made = kind();
    if (!PyByteArray_Check(made.ptr()))
        throw py::type_error(py::repr(kind).cast<std::string>() + "() did not make a bytearray");
    // Growing a bytearray reallocates its storage without touching the new bytes (CPython's
    // bytearray_resize: PyObject_Realloc, then only the trailing NUL is written); bytearray(n) is
    // that same resize followed by a memset of all n bytes.
    if (PyByteArray_Resize(made.ptr(), size) < 0) throw py::error_already_set();
    return made;
}

void define_frame_buffers(py::module_& m) {
    m.def("unmask_in_place", &unmask_in_place, py::arg("buffer"), py::arg("mask"), py::arg("ascii_check") = false,
          "XOR the writable `buffer` in place with the 4-byte `mask` (a client frame's payload unmasked where it "
          "lies); with `ascii_check`, return whether every unmasked byte is ASCII, else False.");
    m.def("unfilled_bytearray", &unfilled_bytearray, py::arg("size"),
          py::arg("kind") = py::handle(reinterpret_cast<PyObject*>(&PyByteArray_Type)),
          "A new `kind` (bytearray or a subclass) of `size` bytes left as the allocator gave them, not zero-filled: "
          "for a buffer about to be written whole (a socket read into it); read only what was written since.");
}

}  // namespace kx::codec
