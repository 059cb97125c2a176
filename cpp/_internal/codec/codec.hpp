// The Python-facing functions of kestrix._internal.codec, and the Python objects they use.
#pragma once

#include <optional>

#include "runtime/pybind.hpp"

namespace kestrix::codec {

// Python objects the codec reads, bound once at import and deliberately leaked (a static that
// is destroyed at interpreter exit would touch Python after it is gone).
struct Refs {
  py::module_ module;  // the codec module itself: settings are read from it at call time
  PyTypeObject* ndarray = nullptr;
  PyTypeObject* np_generic = nullptr;
  // Exact NumPy scalar types whose value the packer reads in place (see packed.cpp).
  PyTypeObject *np_bool = nullptr, *np_float32 = nullptr, *np_float64 = nullptr;
  PyTypeObject* np_signed[4] = {};    // int8, int16, int32, int64
  PyTypeObject* np_unsigned[4] = {};  // uint8, uint16, uint32, uint64
  py::object numpy, np_floating, np_dtype, np_frombuffer, np_where, np_inf, np_int64, np_uint8;
  py::object ext_type, timestamp, format_error, stack_error, extra_data;
  py::object binascii_error, lz4_block_error;
  py::object spaces, Box, Discrete, MultiDiscrete, MultiBinary, Tuple, Dict;
};
Refs& refs();
void bind_refs(py::module_ m);

// Module setting names read at call time.
inline constexpr const char* kMaxUnpackedSizeName = "MAX_UNPACKED_SIZE";
inline constexpr long long kMaxUnpackedSizeDefault = 256ll * 1024 * 1024;

// Packed message.
py::object _encode_ndarray(py::object value);
py::object _decode_ndarray(py::object value);
py::object _default(py::object value);
py::object _ext_hook(py::object code, py::object data);
py::object convert_ndarrays_to_nested(py::object value);

// Rebuilds a list, tuple or dict with `fn` applied to every item (to every value of a dict),
// under the interpreter's recursion guard; nothing for any other value.
template <class F>
std::optional<py::object> map_container(const py::object& value, F&& fn, const char* where) {
  PyObject* o = value.ptr();
  if (!(PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o))) return std::nullopt;
  if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (PyDict_Check(o)) {
    py::dict out;
    for (py::handle pair : value.attr("items")()) {
      auto kv = py::reinterpret_borrow<py::tuple>(pair);
      out[kv[0]] = fn(py::reinterpret_borrow<py::object>(kv[1]));
    }
    return py::object(std::move(out));
  }
  py::list out;
  for (py::handle item : value) out.append(fn(py::reinterpret_borrow<py::object>(item)));
  if (PyTuple_Check(o)) return py::object(py::tuple(out));
  return py::object(std::move(out));
}
py::object convert_nested_to_ndarrays(py::object value);
py::str pack_request(py::object payload);
py::object unpack_response(py::object packed);

// Slice text.
inline constexpr const char* kSliceSeparator = "|";
inline constexpr Py_ssize_t kSliceSize = 512 * 1024;
inline constexpr const char* kDefaultTag = "default";
py::list slice_data(py::object data, py::object ref, py::object tag);

// Space dict.
inline constexpr const char* kNanMarker = "__nan__";
inline constexpr const char* kPosInfMarker = "__inf__";
inline constexpr const char* kNegInfMarker = "__-inf__";
py::object replace_nans_infs(py::object value);
py::object restore_nans_infs(py::object value);
py::dict _space_to_dict(py::object space);
py::object _space_from_dict(py::object data);
py::object space_to_dict(py::object space);
py::object space_from_dict(py::object data);

// Timeouts and swallow_exc, defined in the module namespace.
void define_timeouts(py::module_ m);
void define_swallow_exc(py::module_ m);

}  // namespace kestrix::codec
