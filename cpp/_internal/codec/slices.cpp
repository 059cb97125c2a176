// The slice text: one packed message cut into numbered frames `tag|index|total|ref|chunk`.
#include "runtime/pybind.hpp"

#include <cstring>
#include <string>

#include "codec.hpp"

namespace kestrix::codec {
namespace {

[[noreturn]] void throw_py() { throw py::error_already_set(); }

// The reader splits each frame on the separator into exactly five fields; a separator inside the
// tag or ref would shift the fields and the message could never be put back together.
void refuse_separator(const py::str& text, const char* field) {
  if (PySequence_Contains(text.ptr(), py::str(kSliceSeparator).ptr()) == 1)
    throw py::value_error(std::string("slice ") + field + " text " + py::repr(text).cast<std::string>() +
                          " contains the slice separator " + py::repr(py::str(kSliceSeparator)).cast<std::string>());
  if (PyErr_Occurred()) throw_py();
}

}  // namespace

py::list slice_data(py::object data, py::object ref, py::object tag) {
  Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) throw_py();
  Py_ssize_t total = (length + kSliceSize - 1) / kSliceSize;
  py::str tag_text = tag.is_none() ? py::str(kDefaultTag) : py::str(tag);
  py::list slices(total);
  if (total == 0) return slices;
  auto ref_text = py::reinterpret_steal<py::str>(PyObject_Format(ref.ptr(), nullptr));
  if (!ref_text) throw_py();
  refuse_separator(tag_text, "tag");
  refuse_separator(ref_text, "ref");

  const std::string sep = kSliceSeparator;
  const std::string tail = sep + std::to_string(total) + sep + ref_text.cast<std::string>() + sep;
  const std::string head = tag_text.cast<std::string>() + sep;
  const bool ascii = PyUnicode_Check(data.ptr()) && PyUnicode_IS_ASCII(data.ptr()) &&
                     PyUnicode_IS_ASCII(tag_text.ptr()) && PyUnicode_IS_ASCII(ref_text.ptr());
  for (Py_ssize_t i = 0; i < total; ++i) {
    Py_ssize_t start = i * kSliceSize;
    Py_ssize_t stop = start + kSliceSize < length ? start + kSliceSize : length;
    const std::string prefix = head + std::to_string(i) + tail;
    PyObject* frame;
    if (ascii) {
      // The usual case, a packed text: each frame is written once, prefix then chunk.
      Py_ssize_t n = Py_ssize_t(prefix.size()) + (stop - start);
      frame = PyUnicode_New(n, 127);
      if (!frame) throw_py();
      auto* out = PyUnicode_1BYTE_DATA(frame);
      std::memcpy(out, prefix.data(), prefix.size());
      std::memcpy(out + prefix.size(), PyUnicode_1BYTE_DATA(data.ptr()) + start, size_t(stop - start));
    } else {
      py::object chunk;
      if (PyUnicode_Check(data.ptr())) {
        chunk = py::reinterpret_steal<py::object>(PyUnicode_Substring(data.ptr(), start, stop));
      } else {
        // Not a text: slice it as Python would and write the piece in its text form.
        py::object piece = data[py::slice(start, stop, 1)];
        chunk = py::reinterpret_steal<py::object>(PyObject_Format(piece.ptr(), nullptr));
      }
      if (!chunk) throw_py();
      frame = PyUnicode_Concat(py::str(prefix).ptr(), chunk.ptr());
      if (!frame) throw_py();
    }
    PyList_SET_ITEM(slices.ptr(), i, frame);
  }
  return slices;
}

}  // namespace kestrix::codec
