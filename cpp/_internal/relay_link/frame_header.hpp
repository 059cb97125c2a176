// frame_header.hpp: the head of a WebSocket frame: its opcodes, its header read, and which frames a
// server sent are read natively and which are the library's, decided in one place for the relay's
// native reader (ws_tap.cpp) and a borrower of its socket (the gateway's direct exchange).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kx::relay {

// ---- header bits (RFC 6455, 5.2) ----
// First byte: FIN, the three reserved bits, the opcode.
inline constexpr uint8_t FIN = 0x80;
inline constexpr uint8_t RSV_BITS = 0x70;
inline constexpr uint8_t OPCODE_BITS = 0x0F;
// Second byte: MASKED, then the payload length, or the marker of the longer length field that follows.
inline constexpr uint8_t MASKED = 0x80;
inline constexpr uint8_t LENGTH_BITS = 0x7F;
inline constexpr uint8_t LENGTH_16 = 126;  // a 2-byte length follows
inline constexpr uint8_t LENGTH_64 = 127;  // an 8-byte length follows
// The shortest payload whose length needs the 8-byte field.
inline constexpr uint64_t LENGTH_16_LIMIT = 65536;

// Opcodes of the frames the native readers take themselves (RFC 6455, 5.2).
inline constexpr unsigned OP_TEXT = 0x1;
inline constexpr unsigned OP_BINARY = 0x2;
inline constexpr unsigned OP_PING = 0x9;
inline constexpr unsigned OP_PONG = 0xA;
// The longest payload a control frame may carry (RFC 6455, 5.5).
inline constexpr uint64_t CONTROL_PAYLOAD_MAX = 125;

struct FrameHeader {
    unsigned opcode;
    bool plain;       // FIN, no reserved bit, unmasked
    size_t head;      // bytes of the header; 0 while its extended length has not all arrived
    uint64_t length;  // the payload's length, once head is known

    // True when the whole frame is within the `avail` bytes from its header on (head known).
    bool arrived(size_t avail) const { return avail - head >= length; }
};

// The header at `h`, of which `avail` bytes have arrived; nullopt while fewer than two have.
inline std::optional<FrameHeader> read_frame_header(const unsigned char* h, size_t avail) {
    if (avail < 2) return std::nullopt;
    FrameHeader out{static_cast<unsigned>(h[0] & OPCODE_BITS), (h[0] & (FIN | RSV_BITS)) == FIN && (h[1] & MASKED) == 0,
                    2, uint64_t(h[1] & LENGTH_BITS)};
    if (out.length == LENGTH_16) {
        out.head = avail < 4 ? 0 : 4;
        if (out.head) out.length = (uint64_t(h[2]) << 8) | h[3];
    } else if (out.length == LENGTH_64) {
        out.head = avail < 10 ? 0 : 10;
        if (out.head) {
            out.length = 0;
            for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | h[2 + i];
        }
    }
    return out;
}

// What a native reader does with the frame at the front of its bytes.
enum class FrameTake {
    MORE,     // not decided until more of its header arrives
    MESSAGE,  // a plain text or binary frame within the payload limit: the reader's own
    CONTROL,  // a plain ping or pong within the control limit
    LIBRARY,  // anything else (a close, a fragment, reserved bits, a masked, oversize or unknown frame):
              // the library's to read, refuse or close on, from this frame boundary on
};

struct FrameAt {
    FrameTake take;
    FrameHeader header;  // its head and length known past MORE
};

// The verdict on the frame at `h`, of which `avail` bytes have arrived, decided as early as the bytes
// allow; `limit` is the longest message payload the connection's library takes. Whether the payload
// has all arrived is the caller's to ask (FrameHeader::arrived): a reader may act on a frame before.
inline FrameAt take_frame(const unsigned char* h, size_t avail, size_t limit) {
    std::optional<FrameHeader> hd = read_frame_header(h, avail);
    if (!hd) return {FrameTake::MORE, {}};
    bool message = hd->opcode == OP_TEXT || hd->opcode == OP_BINARY;
    bool control = hd->opcode == OP_PING || hd->opcode == OP_PONG;
    if (!hd->plain || !(message || control)) return {FrameTake::LIBRARY, *hd};
    if (!hd->head) return {FrameTake::MORE, *hd};
    // Over the limit, or a length with its top bit set (which no sender may use): the library's to refuse.
    if ((hd->length >> 63) != 0 || hd->length > (control ? CONTROL_PAYLOAD_MAX : uint64_t(limit)))
        return {FrameTake::LIBRARY, *hd};
    return {message ? FrameTake::MESSAGE : FrameTake::CONTROL, *hd};
}

}  // namespace kx::relay
