// kestrix._internal.codec: the wire codec (packed message, slice text, space dict, Timeouts).
#include "codec.hpp"
#include "frame_buffers.hpp"
#include "runtime/pybind.hpp"

namespace codec = kx::codec;

PYBIND11_MODULE(codec, m) {
    m.doc() =
        "Wire codec: payloads to packed text and back, slice frames, client frame buffers, space dicts, default time "
        "limits.";
    codec::bind_refs(m);
    codec::export_codec_texts(m);
    // The environment requests' kinds and keys, which every peer spells the same way.
    codec::export_wire_vocabulary(m);
    codec::define_timeouts(m);
    // Packed message.
    codec::define_arrays(m);
    codec::define_packed_text(m);
    codec::define_relay_forward(m);
    // The local server's buffers for long client frames.
    codec::define_frame_buffers(m);
    // Slice text.
    codec::define_slices(m);
    // Space dict.
    codec::define_spaces(m);
    codec::define_swallow_exc(m);
}
