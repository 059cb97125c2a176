// lz4_block.cpp: the packed message's one LZ4 block, with the 4-byte little-endian size prefix that Python's
// lz4.block writes and reads by default.
#include <lz4.h>

#include "wire.hpp"

namespace kx::codec::wire {

size_t lz4_compressed_bound(size_t n) { return 4 + size_t(LZ4_compressBound(int(n))); }

size_t lz4_compress(const uint8_t* in, size_t n, uint8_t* out) {
    out[0] = uint8_t(n);
    out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(n >> 16);
    out[3] = uint8_t(n >> 24);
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
