// The slice text: one packed message cut into numbered frames `tag|index|total|ref|chunk`.
#include "runtime/pybind.hpp"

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
  const bool is_text = PyUnicode_Check(data.ptr());
  for (Py_ssize_t i = 0; i < total; ++i) {
    Py_ssize_t start = i * kSliceSize;
    Py_ssize_t stop = start + kSliceSize < length ? start + kSliceSize : length;
    py::object chunk;
    if (is_text) {
      chunk = py::reinterpret_steal<py::object>(PyUnicode_Substring(data.ptr(), start, stop));
    } else {
      // Not a text: slice it as Python would and write the piece in its text form.
      py::object piece = data[py::slice(start, stop, 1)];
      chunk = py::reinterpret_steal<py::object>(PyObject_Format(piece.ptr(), nullptr));
    }
    if (!chunk) throw_py();
    py::str prefix(head + std::to_string(i) + tail);
    PyObject* frame = PyUnicode_Concat(prefix.ptr(), chunk.ptr());
    if (!frame) throw_py();
    PyList_SET_ITEM(slices.ptr(), i, frame);
  }
  return slices;
}

}  // namespace kestrix::codec
