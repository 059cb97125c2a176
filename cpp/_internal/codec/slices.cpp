// slices.cpp: the slice text: one packed message cut into numbered frames `tag|index|total|ref|chunk`.
#include <cstring>
#include <string>

#include "codec.hpp"
#include "runtime/pybind.hpp"

namespace kx::codec {
namespace {

// The reader splits each frame on the separator into exactly five fields; a separator inside the tag or ref
// would shift the fields and the message could never be put back together.
void refuse_separator(const py::str& text, const char* field) {
    py::str sep(SLICE_SEPARATOR);
    int found = PySequence_Contains(text.ptr(), sep.ptr());
    if (found < 0) throw py::error_already_set();
    if (found)
        throw py::value_error(std::string("slice ") + field + " text " + py::repr(text).cast<std::string>() +
                              " contains the slice separator " + py::repr(sep).cast<std::string>());
}

// Characters of the text to cut: a str's own length (a subclass's __len__ must not steer the copy below past
// the end of its storage), else whatever len() says.
Py_ssize_t length_of(const py::object& data) {
    if (PyUnicode_Check(data.ptr())) return PyUnicode_GET_LENGTH(data.ptr());
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// One frame: `prefix` then the chunk [start, stop) of `data`.
PyObject* frame_of(const std::string& prefix, const py::object& data, Py_ssize_t start, Py_ssize_t stop, bool ascii) {
    if (ascii) {
        // The usual case, a packed text: each frame is written once, prefix then chunk.
        PyObject* frame = PyUnicode_New(Py_ssize_t(prefix.size()) + (stop - start), 127);
        if (!frame) throw py::error_already_set();
        auto* out = PyUnicode_1BYTE_DATA(frame);
        std::memcpy(out, prefix.data(), prefix.size());
        std::memcpy(out + prefix.size(), PyUnicode_1BYTE_DATA(data.ptr()) + start, size_t(stop - start));
        return frame;
    }
    py::object chunk;
    if (PyUnicode_Check(data.ptr())) {
        chunk = py::reinterpret_steal<py::object>(PyUnicode_Substring(data.ptr(), start, stop));
    } else {
        // Not a text: slice it as Python would and write the piece in its text form.
        py::object piece = data[py::slice(start, stop, 1)];
        chunk = py::reinterpret_steal<py::object>(PyObject_Format(piece.ptr(), nullptr));
    }
    if (!chunk) throw py::error_already_set();
    PyObject* frame = PyUnicode_Concat(py::str(prefix).ptr(), chunk.ptr());
    if (!frame) throw py::error_already_set();
    return frame;
}

}  // namespace

py::list slice_data(py::object data, py::object ref, py::object tag) {
    Py_ssize_t length = length_of(data);
    Py_ssize_t total = (length + SLICE_SIZE - 1) / SLICE_SIZE;
    py::str tag_text = tag.is_none() ? py::str(DEFAULT_TAG) : py::str(tag);
    py::list slices(total);
    if (total == 0) return slices;
    auto ref_text = py::reinterpret_steal<py::str>(PyObject_Format(ref.ptr(), nullptr));
    if (!ref_text) throw py::error_already_set();
    refuse_separator(tag_text, "tag");
    refuse_separator(ref_text, "ref");

    const std::string sep = SLICE_SEPARATOR;
    const std::string head = tag_text.cast<std::string>() + sep;
    const std::string tail = sep + std::to_string(total) + sep + ref_text.cast<std::string>() + sep;
    const bool ascii = PyUnicode_Check(data.ptr()) && PyUnicode_IS_ASCII(data.ptr()) &&
                       PyUnicode_IS_ASCII(tag_text.ptr()) && PyUnicode_IS_ASCII(ref_text.ptr());
    for (Py_ssize_t i = 0; i < total; ++i) {
        Py_ssize_t start = i * SLICE_SIZE;
        Py_ssize_t stop = start + SLICE_SIZE < length ? start + SLICE_SIZE : length;
        PyList_SET_ITEM(slices.ptr(), i, frame_of(head + std::to_string(i) + tail, data, start, stop, ascii));
    }
    return slices;
}

}  // namespace kx::codec
