// slices.cpp: the slice text: one packed message cut into numbered frames `tag|index|total|ref|chunk`.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "packed.hpp"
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

// The labels every frame of one message carries, checked once.
struct Labels {
    py::str tag, ref;
    bool ascii;
};

// The tag (None: the default) as text; nothing else is read, so a slice_data of nothing refuses nothing more.
py::str tag_text_of(const py::object& tag) { return tag.is_none() ? py::str(DEFAULT_TAG) : py::str(tag); }

Labels labels_of(const py::object& ref, py::str tag_text) {
    auto ref_text = py::reinterpret_steal<py::str>(PyObject_Format(ref.ptr(), nullptr));
    if (!ref_text) throw py::error_already_set();
    refuse_separator(tag_text, "tag");
    refuse_separator(ref_text, "ref");
    bool ascii = PyUnicode_IS_ASCII(tag_text.ptr()) && PyUnicode_IS_ASCII(ref_text.ptr());
    return {std::move(tag_text), std::move(ref_text), ascii};
}

// What stands before frame `index`'s chunk: `tag|index|total|ref|`.
std::string prefix_of(const Labels& l, Py_ssize_t index, Py_ssize_t total) {
    const std::string sep = SLICE_SEPARATOR;
    return l.tag.cast<std::string>() + sep + std::to_string(index) + sep + std::to_string(total) + sep +
           l.ref.cast<std::string>() + sep;
}

Py_ssize_t slice_count(Py_ssize_t length) { return (length + SLICE_SIZE - 1) / SLICE_SIZE; }

// A new ASCII text of `prefix` followed by `n` characters the caller writes at the returned place.
std::pair<PyObject*, char*> ascii_frame(const std::string& prefix, size_t n) {
    PyObject* frame = PyUnicode_New(Py_ssize_t(prefix.size() + n), 127);
    if (!frame) throw py::error_already_set();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(frame));
    std::memcpy(out, prefix.data(), prefix.size());
    return {frame, out + prefix.size()};
}

// One frame: `prefix` then the chunk [start, stop) of `data`.
PyObject* frame_of(const std::string& prefix, const py::object& data, Py_ssize_t start, Py_ssize_t stop, bool ascii) {
    if (ascii) {
        // The usual case, a packed text: each frame is written once, prefix then chunk.
        auto [frame, out] = ascii_frame(prefix, size_t(stop - start));
        std::memcpy(out, PyUnicode_1BYTE_DATA(data.ptr()) + start, size_t(stop - start));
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
    Py_ssize_t total = slice_count(length);
    py::str tag_text = tag_text_of(tag);
    py::list slices(total);
    if (total == 0) return slices;
    Labels labels = labels_of(ref, std::move(tag_text));
    const bool ascii = PyUnicode_Check(data.ptr()) && PyUnicode_IS_ASCII(data.ptr()) && labels.ascii;
    for (Py_ssize_t i = 0; i < total; ++i) {
        Py_ssize_t start = i * SLICE_SIZE;
        Py_ssize_t stop = start + SLICE_SIZE < length ? start + SLICE_SIZE : length;
        PyList_SET_ITEM(slices.ptr(), i, frame_of(prefix_of(labels, i, total), data, start, stop, ascii));
    }
    return slices;
}

py::list pack_slices(py::object payload, py::object ref, py::object tag) {
    Scratch mp(512);
    pack_payload(payload, *mp);
    py::str tag_text = tag_text_of(tag);
    Labels labels = labels_of(ref, tag_text);
    if (!labels.ascii) return slice_data(compress_to_text(*mp), ref, tag);

    // The text's length is known before it is written: a message of one frame is encoded straight behind its
    // prefix, and a longer one into a reused buffer that its frames are cut from, so no packed text of the
    // whole message is ever made.
    py::list frames;
    Scratch text(0);
    compress_into(*mp, [&](size_t n) {
        if (slice_count(Py_ssize_t(n)) == 1) {
            frames = py::list(1);
            auto [frame, out] = ascii_frame(prefix_of(labels, 0, 1), n);
            PyList_SET_ITEM(frames.ptr(), 0, frame);
            return out;
        }
        text->resize(n);
        return reinterpret_cast<char*>(text->data());
    });
    if (PyList_GET_SIZE(frames.ptr()) == 1) return frames;

    Py_ssize_t length = Py_ssize_t(text->size());
    Py_ssize_t total = slice_count(length);
    frames = py::list(total);
    for (Py_ssize_t i = 0; i < total; ++i) {
        Py_ssize_t start = i * SLICE_SIZE;
        Py_ssize_t n = std::min(SLICE_SIZE, length - start);
        auto [frame, out] = ascii_frame(prefix_of(labels, i, total), size_t(n));
        std::memcpy(out, text->data() + start, size_t(n));
        PyList_SET_ITEM(frames.ptr(), i, frame);
    }
    return frames;
}

void define_slices(py::module_& m) {
    m.def("slice_data", &slice_data, "Packed text cut into slice frames `tag|index|total|ref|chunk`.");
    m.def("pack_slices", &pack_slices,
          "slice_data(pack_request(payload), ref, tag), frame for frame, with no packed text made between.");
}

}  // namespace kx::codec
