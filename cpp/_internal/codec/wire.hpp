// wire.hpp: byte work of the packed message, free of Python: the growing byte buffer that MessagePack is written
// into (through msgpack::packer), base64, and the LZ4 block with its size prefix. Callers may run all of it
// without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The packer alone, without the Boost-based adaptors it does not need.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack/pack.hpp>

#include "msgpack_format.hpp"

namespace kx::codec::wire {

// Heap bytes from malloc, grown without zero-filling (a vector would clear every byte it adds).
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(size_t n) { reserve(n); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void reserve(size_t n) {
        if (n > capacity_) grow(n);
    }
    // Room for `n` more bytes; returns where they go.
    [[gnu::always_inline]] uint8_t* extend(size_t n) {
        if (size_ + n > capacity_) [[unlikely]]
            grow(size_ + n);
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void append(const void* src, size_t n) {
        if (n) std::memcpy(extend(n), src, n);
    }
    // The stream interface of msgpack::packer: every header it writes lands here with one memcpy.
    [[gnu::always_inline]] void write(const char* src, size_t n) { std::memcpy(extend(n), src, n); }

private:
    [[gnu::noinline]] void grow(size_t need) {
        size_t cap = capacity_ ? capacity_ * 2 : 256;
        if (cap < need) cap = need;
        void* p = std::realloc(data_, cap);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        capacity_ = cap;
    }
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// MessagePack headers and scalars, each in its smallest form as every MessagePack writer picks, written into a
// Bytes buffer by msgpack-cxx's packer.
class MsgpackWriter : public msgpack::packer<Bytes> {
public:
    explicit MsgpackWriter(Bytes& out) : msgpack::packer<Bytes>(out), out_(out) {}

    // Always the float 64 format. The packer's own pack_double writes a float with an integral value as an
    // integer, and 1.0 would come back from the other side as 1.
    void pack_float64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        uint8_t* p = out_.extend(9);
        p[0] = mp::MP_FLOAT64;
        _msgpack_store64(p + 1, bits);
    }

private:
    Bytes& out_;
};

// Longest str, bin, array, map or ext that MessagePack can announce (a 32-bit length).
inline constexpr size_t MSGPACK_MAX_LENGTH = 0xffffffffu;

// ---- base64, standard alphabet with padding (base64.cpp) ----
inline size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
void base64_encode(const uint8_t* in, size_t n, char* out);
// Strict decoding: length a multiple of 4, alphabet characters only, padding only at the end.
// Returns false and fills `error` on malformed text; `out` needs base64_decoded_bound(n) bytes.
inline size_t base64_decoded_bound(size_t n) { return n / 4 * 3; }
// The '=' characters ending a text of 4 characters or more: 0, 1 or 2 (its decoded size is n / 4 * 3 less them).
inline size_t base64_padding(const char* s, size_t n) {
    return (s[n - 1] == '=') + (s[n - 1] == '=' && s[n - 2] == '=');
}
bool base64_decode(const char* in, size_t n, uint8_t* out, size_t* written, std::string* error);

// ---- LZ4 block with a 4-byte little-endian prefix holding the uncompressed size (lz4_block.cpp) ----
// The prefix is what the Python lz4.block module writes and reads by default, so either side of the relay may
// use that library.
inline constexpr size_t LZ4_MAX_INPUT = 0x7E000000;  // LZ4_MAX_INPUT_SIZE
size_t lz4_compressed_bound(size_t n);
// Compresses `n` bytes (n <= LZ4_MAX_INPUT) into `out`, which holds lz4_compressed_bound(n) bytes; returns the
// bytes written.
size_t lz4_compress(const uint8_t* in, size_t n, uint8_t* out);
// Incompressible input (compressed pictures, noise) gains nothing from LZ4 and still costs a full pass of its
// match search: a block of literals alone carries it, and every LZ4 reader takes such a block (it is what LZ4
// itself writes for input too short to match). Three windows of LITERAL_PROBE_WINDOW bytes (start, middle, end)
// decide: lz4_worth_compressing is false only when none of them shrinks, and true for input shorter than them.
inline constexpr size_t LITERAL_PROBE_WINDOW = 4096;
bool lz4_worth_compressing(const uint8_t* in, size_t n);
// Writes into `out` the size prefix and the token and length bytes of a block of `n` literals (the literals
// themselves follow them in the block); returns the bytes written.
size_t lz4_literal_header(size_t n, Bytes& out);
// The length of that header: the size prefix, the token, and the literal count's bytes from 15 literals on.
inline size_t lz4_literal_header_size(size_t n) { return 4 + 1 + (n >= 15 ? (n - 15) / 255 + 1 : 0); }
// Reads the size prefix; false when the input is shorter than the prefix.
bool lz4_stored_size(const uint8_t* in, size_t n, uint32_t* size);
// Decompresses into `out`, which holds exactly the prefixed size; false with `error` filled when the block is
// corrupt or does not fill the prefixed size exactly.
bool lz4_decompress(const uint8_t* in, size_t n, uint8_t* out, uint32_t size, std::string* error);

}  // namespace kx::codec::wire
