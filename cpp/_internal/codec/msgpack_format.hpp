// msgpack_format.hpp: the MessagePack format's type bytes and, for each, what follows it (a length field, a
// fixed-size body, nested values), read in one place for the codec's walkers: the unpacking builder
// (unpack_build.cpp), the relay forwards' check (relay_forward.cpp) and the map splicer's header walk
// (map_splice.cpp). Free of Python; what the builder and the check make of the bytes is unpack_read.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx::codec::mp {

// ---- type bytes (MessagePack's "formats") ----
// The fix forms carry their value or length in the type byte's low bits, from FIRST to LAST.
inline constexpr uint8_t MP_POSITIVE_FIXINT_LAST = 0x7f;  // 0x00..0x7f: 0 to 127
inline constexpr uint8_t MP_FIXMAP_FIRST = 0x80;          // up to 15 entries
inline constexpr uint8_t MP_FIXMAP_LAST = 0x8f;
inline constexpr uint8_t MP_FIXARRAY_FIRST = 0x90;  // up to 15 elements
inline constexpr uint8_t MP_FIXARRAY_LAST = 0x9f;
inline constexpr uint8_t MP_FIXSTR_FIRST = 0xa0;  // up to 31 bytes
inline constexpr uint8_t MP_FIXSTR_LAST = 0xbf;
inline constexpr uint8_t MP_NIL = 0xc0;
inline constexpr uint8_t MP_NEVER_USED = 0xc1;  // no value: a reader refuses it
inline constexpr uint8_t MP_FALSE = 0xc2;
inline constexpr uint8_t MP_TRUE = 0xc3;
inline constexpr uint8_t MP_BIN8 = 0xc4;
inline constexpr uint8_t MP_BIN16 = 0xc5;
inline constexpr uint8_t MP_BIN32 = 0xc6;
inline constexpr uint8_t MP_EXT8 = 0xc7;
inline constexpr uint8_t MP_EXT16 = 0xc8;
inline constexpr uint8_t MP_EXT32 = 0xc9;
inline constexpr uint8_t MP_FLOAT32 = 0xca;
inline constexpr uint8_t MP_FLOAT64 = 0xcb;
inline constexpr uint8_t MP_UINT8 = 0xcc;
inline constexpr uint8_t MP_UINT16 = 0xcd;
inline constexpr uint8_t MP_UINT32 = 0xce;
inline constexpr uint8_t MP_UINT64 = 0xcf;
inline constexpr uint8_t MP_INT8 = 0xd0;
inline constexpr uint8_t MP_INT16 = 0xd1;
inline constexpr uint8_t MP_INT32 = 0xd2;
inline constexpr uint8_t MP_INT64 = 0xd3;
inline constexpr uint8_t MP_FIXEXT1 = 0xd4;  // an ext of 1, 2, 4, 8 or 16 data bytes
inline constexpr uint8_t MP_FIXEXT2 = 0xd5;
inline constexpr uint8_t MP_FIXEXT4 = 0xd6;
inline constexpr uint8_t MP_FIXEXT8 = 0xd7;
inline constexpr uint8_t MP_FIXEXT16 = 0xd8;
inline constexpr uint8_t MP_STR8 = 0xd9;
inline constexpr uint8_t MP_STR16 = 0xda;
inline constexpr uint8_t MP_STR32 = 0xdb;
inline constexpr uint8_t MP_ARRAY16 = 0xdc;
inline constexpr uint8_t MP_ARRAY32 = 0xdd;
inline constexpr uint8_t MP_MAP16 = 0xde;
inline constexpr uint8_t MP_MAP32 = 0xdf;
inline constexpr uint8_t MP_NEGATIVE_FIXINT_FIRST = 0xe0;  // 0xe0..0xff: -32 to -1

// ---- what a type byte stands for ----
enum class MpFamily : uint8_t {
    NeverUsed,
    FixInt,  // the type byte is the value (as int8_t)
    Nil,
    False,
    True,
    UInt,   // `size` bytes of big-endian unsigned value
    Int,    // `size` bytes of big-endian two's complement
    Float,  // `size` bytes: 4 (IEEE single) or 8 (double)
    Str,    // `size` bytes of UTF-8
    Bin,    // `size` bytes
    Ext,    // one type-code byte, then `size` data bytes
    Array,  // `size` values
    Map,    // `size` keys, each followed by its value
};

struct MpType {
    MpFamily family = MpFamily::NeverUsed;
    // Bytes of the big-endian length field after the type byte (1, 2 or 4); 0 when the size is `size`.
    uint8_t length_field = 0;
    // The size when no length field holds it: a fix form's low bits, a fixext's data, a number's width.
    uint8_t size = 0;
};

namespace detail {
constexpr std::array<MpType, 256> make_types() {
    using F = MpFamily;
    std::array<MpType, 256> t{};
    for (unsigned b = 0; b <= MP_POSITIVE_FIXINT_LAST; ++b) t[b] = {F::FixInt, 0, 0};
    for (unsigned b = MP_FIXMAP_FIRST; b <= MP_FIXMAP_LAST; ++b) t[b] = {F::Map, 0, uint8_t(b - MP_FIXMAP_FIRST)};
    for (unsigned b = MP_FIXARRAY_FIRST; b <= MP_FIXARRAY_LAST; ++b)
        t[b] = {F::Array, 0, uint8_t(b - MP_FIXARRAY_FIRST)};
    for (unsigned b = MP_FIXSTR_FIRST; b <= MP_FIXSTR_LAST; ++b) t[b] = {F::Str, 0, uint8_t(b - MP_FIXSTR_FIRST)};
    t[MP_NIL] = {F::Nil, 0, 0};
    t[MP_NEVER_USED] = {F::NeverUsed, 0, 0};
    t[MP_FALSE] = {F::False, 0, 0};
    t[MP_TRUE] = {F::True, 0, 0};
    t[MP_BIN8] = {F::Bin, 1, 0};
    t[MP_BIN16] = {F::Bin, 2, 0};
    t[MP_BIN32] = {F::Bin, 4, 0};
    t[MP_EXT8] = {F::Ext, 1, 0};
    t[MP_EXT16] = {F::Ext, 2, 0};
    t[MP_EXT32] = {F::Ext, 4, 0};
    t[MP_FLOAT32] = {F::Float, 0, 4};
    t[MP_FLOAT64] = {F::Float, 0, 8};
    t[MP_UINT8] = {F::UInt, 0, 1};
    t[MP_UINT16] = {F::UInt, 0, 2};
    t[MP_UINT32] = {F::UInt, 0, 4};
    t[MP_UINT64] = {F::UInt, 0, 8};
    t[MP_INT8] = {F::Int, 0, 1};
    t[MP_INT16] = {F::Int, 0, 2};
    t[MP_INT32] = {F::Int, 0, 4};
    t[MP_INT64] = {F::Int, 0, 8};
    t[MP_FIXEXT1] = {F::Ext, 0, 1};
    t[MP_FIXEXT2] = {F::Ext, 0, 2};
    t[MP_FIXEXT4] = {F::Ext, 0, 4};
    t[MP_FIXEXT8] = {F::Ext, 0, 8};
    t[MP_FIXEXT16] = {F::Ext, 0, 16};
    t[MP_STR8] = {F::Str, 1, 0};
    t[MP_STR16] = {F::Str, 2, 0};
    t[MP_STR32] = {F::Str, 4, 0};
    t[MP_ARRAY16] = {F::Array, 2, 0};
    t[MP_ARRAY32] = {F::Array, 4, 0};
    t[MP_MAP16] = {F::Map, 2, 0};
    t[MP_MAP32] = {F::Map, 4, 0};
    for (unsigned b = MP_NEGATIVE_FIXINT_FIRST; b <= 0xff; ++b) t[b] = {F::FixInt, 0, 0};
    return t;
}
}  // namespace detail

// Every type byte's entry; MP_NEVER_USED alone is NeverUsed.
inline constexpr std::array<MpType, 256> MP_TYPES = detail::make_types();

constexpr bool is_fixstr(uint8_t b) { return b >= MP_FIXSTR_FIRST && b <= MP_FIXSTR_LAST; }

// The big-endian unsigned number in `width` (up to 8) bytes at `p`. The widths the format uses are spelled out,
// which the compiler turns into one load and a byte swap: numbers and lengths are on the reader's hot path.
constexpr uint64_t big_endian(const uint8_t* p, size_t width) {
    switch (width) {
        case 1:
            return p[0];
        case 2:
            return uint64_t(p[0]) << 8 | p[1];
        case 4:
            return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        case 8:
            return big_endian(p, 4) << 32 | big_endian(p + 4, 4);
        default: {
            uint64_t v = 0;
            for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
            return v;
        }
    }
}

// The two's complement number whose `width` (up to 8) bytes read `bits` as an unsigned big-endian number.
constexpr int64_t signed_of(uint64_t bits, size_t width) {
    const unsigned unused = unsigned(64 - 8 * width);
    return int64_t(bits << unused) >> unused;
}

// A float32's bits as the double it is.
inline double float32_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A float64's bits as the double it is.
inline double float64_of(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The size of a value of type `t` (bytes, elements or entries, as its family counts) whose length field, if it
// has one, starts at `field`.
constexpr uint64_t size_of(const MpType& t, const uint8_t* field) {
    return t.length_field ? big_endian(field, t.length_field) : t.size;
}

// The bytes before a value's data (type byte, length field, an ext's type code), its data bytes, and the values
// nested in it, of a value of type `t` whose length field, if it has one, starts at `field`.
struct MpExtent {
    size_t head;
    uint64_t body;
    uint64_t values;
};
constexpr MpExtent extent_of(const MpType& t, const uint8_t* field) {
    const size_t head = 1 + t.length_field + (t.family == MpFamily::Ext ? 1 : 0);
    switch (t.family) {
        case MpFamily::Array:
            return {head, 0, size_of(t, field)};
        case MpFamily::Map:
            return {head, 0, 2 * size_of(t, field)};
        case MpFamily::UInt:
        case MpFamily::Int:
        case MpFamily::Float:
        case MpFamily::Str:
        case MpFamily::Bin:
        case MpFamily::Ext:
            return {head, size_of(t, field), 0};
        default:  // the type byte alone
            return {head, 0, 0};
    }
}

// The most entries a fixmap and a map 16 can announce.
inline constexpr size_t MP_FIXMAP_MAX = MP_FIXMAP_LAST - MP_FIXMAP_FIRST;
inline constexpr size_t MP_MAP16_MAX = 0xffff;

// Longest head of any value: a type byte, a 32-bit length field and an ext's type code. A walker that reads
// this many bytes at a value has its whole head.
inline constexpr size_t MP_HEAD_MAX = 6;
namespace detail {
constexpr bool heads_within_max() {
    const uint8_t field[4] = {};
    for (const MpType& t : MP_TYPES)
        if (extent_of(t, field).head > MP_HEAD_MAX) return false;
    return true;
}
}  // namespace detail
static_assert(detail::heads_within_max(), "MP_HEAD_MAX must hold the longest head of the table");

// Readers of the few heads a walker decides on, over the bytes [*p, end): each steps *p over what it read
// and answers false, *p unchanged, when the bytes are not that head.

// The fixstr key `s` of `n` bytes (n below 32).
inline bool expect_key(const uint8_t** p, const uint8_t* end, const char* s, size_t n) {
    if (size_t(end - *p) < n + 1 || **p != MP_FIXSTR_FIRST + n || std::memcmp(*p + 1, s, n) != 0) return false;
    *p += n + 1;
    return true;
}

// The size of a str, bin or array header (any of its widths) of the family `family`.
inline bool read_size(const uint8_t** p, const uint8_t* end, MpFamily family, size_t* n) {
    if (end - *p < 1) return false;
    const MpType& t = MP_TYPES[**p];
    if (t.family != family || size_t(end - *p) < size_t(1) + t.length_field) return false;
    *n = size_t(size_of(t, *p + 1));
    *p += 1 + t.length_field;
    return true;
}

// A non-negative integer in any of the unsigned forms.
inline bool read_uint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
    if (end - *p < 1) return false;
    const uint8_t b = **p;
    if (b <= MP_POSITIVE_FIXINT_LAST) {
        *v = b;
        ++*p;
        return true;
    }
    const MpType& t = MP_TYPES[b];
    if (t.family != MpFamily::UInt || size_t(end - *p) < size_t(1) + t.size) return false;
    *v = big_endian(*p + 1, t.size);
    *p += 1 + t.size;
    return true;
}

}  // namespace kx::codec::mp
