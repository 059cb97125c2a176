// frame_header.hpp: the head of one WebSocket frame a server sent, read where the relay's native
// reader and a borrower of its socket both take whole frames from the byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kx::relay {

struct FrameHeader {
    unsigned opcode;
    bool plain;       // FIN, no reserved bit, unmasked
    size_t head;      // bytes of the header; 0 while its extended length has not all arrived
    uint64_t length;  // the payload's length, once head is known
};

// The header at `h`, of which `avail` bytes have arrived; nullopt while fewer than two have.
inline std::optional<FrameHeader> read_frame_header(const unsigned char* h, size_t avail) {
    if (avail < 2) return std::nullopt;
    FrameHeader out{static_cast<unsigned>(h[0] & 0x0F), (h[0] & 0xF0) == 0x80 && (h[1] & 0x80) == 0, 2,
                    uint64_t(h[1] & 0x7F)};
    if (out.length == 126) {
        out.head = avail < 4 ? 0 : 4;
        if (out.head) out.length = (uint64_t(h[2]) << 8) | h[3];
    } else if (out.length == 127) {
        out.head = avail < 10 ? 0 : 10;
        if (out.head) {
            out.length = 0;
            for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | h[2 + i];
        }
    }
    return out;
}

}  // namespace kx::relay
