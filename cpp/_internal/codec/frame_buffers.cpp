// frame_buffers.cpp: the local server's long-frame buffers: unmasked in place, made without a fill.
#include "frame_buffers.hpp"

#include <cstring>
#include <string>

#include "runtime/ws_mask.hpp"

namespace kx::codec {

namespace {

// A buffer export, released when the scope ends.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
    // False, with no error set, when `obj` does not export a buffer with `flags`.
    bool take(py::handle obj, int flags) {
        held = PyObject_GetBuffer(obj.ptr(), &view, flags) == 0;
        if (!held) PyErr_Clear();
        return held;
    }
};

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace

bool unmask_in_place(py::handle buffer, py::handle mask, bool ascii_check) {
    BufferView key;
    if (!key.take(mask, PyBUF_SIMPLE))
        throw py::type_error("the mask must be a bytes-like object, not '" + type_name(mask) + "'");
    if (key.view.len != 4) throw py::value_error("the mask must be 4 bytes, not " + std::to_string(key.view.len));
    unsigned char m[4];
    std::memcpy(m, key.view.buf, 4);  // the mask may lie in the buffer being unmasked
    BufferView data;
    if (!data.take(buffer, PyBUF_WRITABLE)) {
        if (BufferView().take(buffer, PyBUF_SIMPLE))
            throw py::type_error("unmask_in_place needs a writable buffer: this '" + type_name(buffer) +
                                 "' is read-only");
        throw py::type_error(
            "unmask_in_place needs a writable, contiguous buffer (a bytearray or a view of one), "
            "not '" +
            type_name(buffer) + "'");
    }
    // Not worth releasing the GIL: the caller is the server's loop thread, which has nothing else to
    // run meanwhile, and 300 KB take about 10 us.
    auto* p = static_cast<unsigned char*>(data.view.buf);
    bool ascii = masked_copy(p, p, static_cast<size_t>(data.view.len), m);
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

}  // namespace kx::codec
