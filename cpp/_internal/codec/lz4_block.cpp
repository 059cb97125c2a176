// lz4_block.cpp: the packed message's one LZ4 block, with the 4-byte little-endian size prefix that Python's
// lz4.block writes and reads by default.
#include <lz4.h>

#include <algorithm>

#include "wire.hpp"

namespace kx::codec::wire {

namespace {

void store_size(size_t n, uint8_t* out) {
    out[0] = uint8_t(n);
    out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(n >> 16);
    out[3] = uint8_t(n >> 24);
}

// A window that LZ4 shrinks by less than 1/16 is taken for incompressible: random bytes come out a few
// bytes longer than they went in, while the MessagePack of plain numbers or repeated keys shrinks by far more.
bool window_compresses(const uint8_t* in, int n) {
    char out[LZ4_COMPRESSBOUND(LITERAL_PROBE_WINDOW)];
    int w = LZ4_compress_default(reinterpret_cast<const char*>(in), out, n, int(sizeof out));
    return w > 0 && w < n - n / 16;
}

}  // namespace

size_t lz4_compressed_bound(size_t n) { return 4 + size_t(LZ4_compressBound(int(n))); }

bool lz4_worth_compressing(const uint8_t* in, size_t n) {
    if (n < 3 * LITERAL_PROBE_WINDOW) return true;
    const size_t w = LITERAL_PROBE_WINDOW;
    for (size_t at : {size_t(0), (n - w) / 2, n - w})
        if (window_compresses(in + at, int(w))) return true;
    return false;
}

size_t lz4_literal_header(size_t n, Bytes& out) {
    out.resize(0);
    store_size(n, out.extend(4));
    // The token's high half holds the literal count up to 15; 15 means more follows as bytes of 255 and a last
    // byte below 255. Its low half, a match length, is never read: the block ends with these literals.
    *out.extend(1) = uint8_t(std::min<size_t>(n, 15) << 4);
    if (n >= 15) {
        size_t rest = n - 15;
        uint8_t* run = out.extend(rest / 255 + 1);
        std::memset(run, 255, rest / 255);
        run[rest / 255] = uint8_t(rest % 255);
    }
    return out.size();
}

size_t lz4_compress(const uint8_t* in, size_t n, uint8_t* out) {
    store_size(n, out);
    int bound = LZ4_compressBound(int(n));
    int w = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + 4), int(n), bound);
    return 4 + size_t(w);
}

bool lz4_stored_size(const uint8_t* in, size_t n, uint32_t* size) {
    if (n < 4) return false;
    *size = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    return true;
}

bool lz4_decompress(const uint8_t* in, size_t n, uint8_t* out, uint32_t size, std::string* error) {
    if (n - 4 > size_t(LZ4_MAX_INPUT_SIZE) || size > uint32_t(LZ4_MAX_INPUT_SIZE)) {
        *error = "LZ4 block too large";
        return false;
    }
    int w =
        LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4), reinterpret_cast<char*>(out), int(n - 4), int(size));
    if (w < 0) {
        *error = "corrupt LZ4 block";
        return false;
    }
    if (uint32_t(w) != size) {
        *error = "LZ4 block holds " + std::to_string(w) + " bytes, its header says " + std::to_string(size);
        return false;
    }
    return true;
}

}  // namespace kx::codec::wire
