// kestrix._internal.codec: the wire codec (packed message, slice text, space dict, Timeouts).
#include "runtime/pybind.hpp"

#include "codec.hpp"

namespace kx = kestrix::codec;

PYBIND11_MODULE(codec, m) {
  m.doc() = "Wire codec: payloads to packed text and back, slice frames, space dicts, default time limits.";
  kx::bind_refs(m);

  m.attr("MAX_UNPACKED_SIZE") = py::int_(kx::kMaxUnpackedSizeDefault);
  m.attr("SLICE_SEPARATOR") = kx::kSliceSeparator;
  m.attr("SLICE_SIZE") = kx::kSliceSize;
  m.attr("DEFAULT_TAG") = kx::kDefaultTag;
  kx::define_timeouts(m);

  m.def("_encode_ndarray", &kx::_encode_ndarray, "Array dict of a NumPy array; any other value as it is.");
  m.def("_decode_ndarray", &kx::_decode_ndarray, "Array rebuilt from an array dict; any other value as it is.");
  m.def("_default", &kx::_default, "MessagePack fallback: arrays to extension 0, NumPy scalars to Python scalars.");
  m.def("_ext_hook", &kx::_ext_hook, "MessagePack extension hook: code 0 to a flat uint8 array, others to ExtType.");
  m.def("convert_ndarrays_to_nested", &kx::convert_ndarrays_to_nested,
        "Copy of a payload with arrays as array dicts and NumPy scalars as Python scalars.");
  m.def("convert_nested_to_ndarrays", &kx::convert_nested_to_ndarrays,
        "Copy of a payload with array dicts rebuilt as arrays.");
  m.def("pack_request", &kx::pack_request, "Payload to packed text: MessagePack, one LZ4 block, base64.");
  m.def("unpack_response", &kx::unpack_response,
        "Packed text (str or bytes) back to the payload. Refuses messages that unpack to more than "
        "MAX_UNPACKED_SIZE bytes.");
  m.def("slice_data", &kx::slice_data, "Packed text cut into slice frames `tag|index|total|ref|chunk`.");
  m.def("replace_nans_infs", &kx::replace_nans_infs, "Copy of plain data with NaN and infinities as markers.");
  m.def("restore_nans_infs", &kx::restore_nans_infs, "Copy of plain data with markers turned back into floats.");
  m.def("_space_to_dict", &kx::_space_to_dict, "Space dict of a gym space, markers not applied.");
  m.def("_space_from_dict", &kx::_space_from_dict, "Gym space of a space dict, markers not restored.");
  m.def("space_to_dict", &kx::space_to_dict, "Space dict of a gym space (or plain mapping of spaces).");
  m.def("space_from_dict", &kx::space_from_dict, "Gym space of a received space dict.");
  kx::define_swallow_exc(m);
}
