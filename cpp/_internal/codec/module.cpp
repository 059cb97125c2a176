// kestrix._internal.codec: the wire codec (packed message, slice text, space dict, Timeouts).
#include "codec.hpp"
#include "frame_buffers.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace codec = kx::codec;

PYBIND11_MODULE(codec, m) {
    m.doc() =
        "Wire codec: payloads to packed text and back, slice frames, client frame buffers, space dicts, default time "
        "limits.";
    codec::bind_refs(m);

    // Size settings, read at every call (None = no limit).
    m.attr(codec::MAX_UNPACKED_SIZE_NAME) = py::int_(codec::MAX_UNPACKED_SIZE_DEFAULT);
    m.attr(codec::MAX_UNPACKED_OBJECTS_NAME) = py::int_(codec::MAX_UNPACKED_OBJECTS_DEFAULT);
    // Fixed wire texts, for the peers and the local server to compare with.
    kx::export_texts(m, {
                            {"DEFAULT_TAG", codec::DEFAULT_TAG},
                            {"SLICE_SEPARATOR", codec::SLICE_SEPARATOR},
                            {"SLICE_SIZE", codec::SLICE_SIZE},
                            {"PACKED_TEXT_ENCODING", codec::PACKED_TEXT_ENCODING},
                            {"ARRAY_FLAG_KEY", codec::ARRAY_FLAG_KEY},
                            {"ARRAY_DTYPE_KEY", codec::ARRAY_DTYPE_KEY},
                            {"ARRAY_SHAPE_KEY", codec::ARRAY_SHAPE_KEY},
                            {"ARRAY_BUFFER_KEY", codec::ARRAY_BUFFER_KEY},
                            {"ARRAY_EXT_CODE", codec::ARRAY_EXT_CODE},
                            {"NUMPY_SCALAR_EXT_CODE", codec::NUMPY_SCALAR_EXT_CODE},
                            {"SPACE_TYPE_KEY", codec::SPACE_TYPE_KEY},
                            {"SPACE_MAPPING_TAG", codec::SPACE_MAPPING_TAG},
                            {"NAN_MARKER", codec::NAN_MARKER},
                            {"POS_INF_MARKER", codec::POS_INF_MARKER},
                            {"NEG_INF_MARKER", codec::NEG_INF_MARKER},
                        });
    // The environment requests' kinds and keys, which every peer spells the same way.
    codec::export_wire_vocabulary(m);

    codec::define_timeouts(m);
    // Packed message.
    m.def("_encode_ndarray", &codec::_encode_ndarray, "Array dict of a NumPy array; any other value as it is.");
    m.def("_decode_ndarray", &codec::_decode_ndarray, "Array rebuilt from an array dict; any other value as it is.");
    m.def("_default", &codec::_default,
          "MessagePack fallback: arrays to extension 0, the common NumPy scalars to extension 1, others to Python "
          "scalars.");
    m.def("_ext_hook", &codec::_ext_hook,
          "MessagePack extension hook: code 0 to a flat uint8 array, 1 to a NumPy scalar, others to ExtType.");
    m.def(
        "convert_ndarrays_to_nested", &codec::convert_ndarrays_to_nested,
        "Copy of a payload with arrays as array dicts and the NumPy scalars _default does not tag as Python scalars.");
    m.def("convert_nested_to_ndarrays", &codec::convert_nested_to_ndarrays,
          "Copy of a payload with array dicts rebuilt as arrays.");
    m.def("pack_request", &codec::pack_request,
          "Payload to packed text: MessagePack, one LZ4 block, base64. Refuses payloads over the receivers' "
          "MAX_UNPACKED_SIZE or MAX_UNPACKED_OBJECTS.");
    m.def("pack_request_bytes", &codec::pack_request_bytes,
          "pack_request's packed text as its ASCII bytes (for a writer: no text object between).");
    m.def("unpack_response", &codec::unpack_response,
          "Packed text (str or bytes) back to the payload. Refuses messages over MAX_UNPACKED_SIZE bytes or "
          "MAX_UNPACKED_OBJECTS objects.");
    m.def("splice_map", &codec::splice_map, py::arg("packed"), py::arg("drop"), py::arg("tail"),
          "The packed map `packed` (bytes of its text) with the entries keyed by `drop` left out and `tail`'s "
          "entries added at its end, as (head, view of `packed`, rest): ASCII bytes to write one after another. "
          "None unless the message is a block of literals alone whose kept entries are one run of at least 12 KiB.");
    // The local server's buffers for long client frames.
    m.def("unmask_in_place", &codec::unmask_in_place, py::arg("buffer"), py::arg("mask"),
          py::arg("ascii_check") = false,
          "XOR the writable `buffer` in place with the 4-byte `mask` (a client frame's payload unmasked where it "
          "lies); with `ascii_check`, return whether every unmasked byte is ASCII, else False.");
    m.def("unfilled_bytearray", &codec::unfilled_bytearray, py::arg("size"),
          py::arg("kind") = py::handle(reinterpret_cast<PyObject*>(&PyByteArray_Type)),
          "A new `kind` (bytearray or a subclass) of `size` bytes left as the allocator gave them, not zero-filled: "
          "for a buffer about to be written whole (a socket read into it); read only what was written since.");
    // Slice text.
    m.def("slice_data", &codec::slice_data, "Packed text cut into slice frames `tag|index|total|ref|chunk`.");
    m.def("pack_slices", &codec::pack_slices,
          "slice_data(pack_request(payload), ref, tag), frame for frame, with no packed text made between.");
    // Space dict.
    m.def("replace_nans_infs", &codec::replace_nans_infs, "Copy of plain data with NaN and infinities as markers.");
    m.def("restore_nans_infs", &codec::restore_nans_infs, "Copy of plain data with markers turned back into floats.");
    m.def("_space_to_dict", &codec::_space_to_dict, "Space dict of a gym space, markers not applied.");
    m.def("_space_from_dict", &codec::_space_from_dict, "Gym space of a space dict, markers not restored.");
    m.def("space_to_dict", &codec::space_to_dict, "Space dict of a gym space (or plain mapping of spaces).");
    m.def("space_from_dict", &codec::space_from_dict, "Gym space of a received space dict.");
    codec::define_swallow_exc(m);
}
