// Byte work of the packed message: MessagePack headers, base64 and the prefixed LZ4 block.
#include "wire.hpp"

#include <immintrin.h>
#include <lz4.h>

#include <array>

namespace kestrix::codec::wire {
namespace {

// Writes the high byte first, as MessagePack stores every multi-byte length and number big-endian;
// store_be32 and store_be64 follow the same order, the 64-bit form as two 32-bit halves, high half
// first.
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}
// Header with an 8-, 16- or 32-bit length (t8 == 0: the type has no 8-bit form).
inline void put_tagged(Bytes& out, size_t n, uint8_t t8, uint8_t t16, uint8_t t32) {
  // The 8-bit form is taken only when the type has one: arrays and maps pass t8 == 0, so an array
  // of 200 goes straight to the 16-bit form, three bytes: 0xdc, 0x00, 0xc8.
  if (n <= 0xff && t8) {
    uint8_t* p = out.extend(2);
    p[0] = t8;
    p[1] = uint8_t(n);
  } else if (n <= 0xffff) {
    uint8_t* p = out.extend(3);
    p[0] = t16;
    store_be16(p + 1, uint16_t(n));
  } else {
    // Lengths above 0xffff take a 32-bit field, the widest length MessagePack has.
    uint8_t* p = out.extend(5);
    p[0] = t32;
    store_be32(p + 1, uint32_t(n));
  }
}

// The standard base64 alphabet, where index v (0..63) is the character for six bits of value v;
// Encode12 and Decode4 are both built from it, so encoding and decoding agree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table load writes both.
struct Encode12 {
  // pair[i] holds the two characters of the 12-bit value i, high six bits first, in memory order,
  // so a 2-byte memcpy lands them in the output in the right order; e.g. i = 0x041 (six bits 1,
  // then 1) gives "BB".
  std::array<uint16_t, 4096> pair{};
  Encode12() {
    for (int i = 0; i < 4096; ++i) {
      uint8_t two[2] = {uint8_t(kAlphabet[i >> 6]), uint8_t(kAlphabet[i & 63])};
      std::memcpy(&pair[i], two, 2);
    }
  }
};
// Built once at static initialisation, before any call reads it; the table is 8 KiB.
const Encode12 kEncode12;

// Each table places its character's six bits at the right spot of a 24-bit group; a character
// outside the alphabet sets the top bit, so one test after OR-ing four lookups finds it.
constexpr uint32_t kBad = 0x80000000u;
struct Decode4 {
  std::array<uint32_t, 256> t0, t1, t2, t3;
  Decode4() {
    t0.fill(kBad);
    t1.fill(kBad);
    t2.fill(kBad);
    t3.fill(kBad);
    // Only the 64 alphabet characters get values; every other byte, '=' included, keeps kBad. E.g.
    // 'B' (value 1) maps to 1 << 18 in t0, so "BAAA" ORs to 0x040000, which is the bytes 04 00 00.
    for (uint32_t v = 0; v < 64; ++v) {
      auto c = uint8_t(kAlphabet[v]);
      t0[c] = v << 18;
      t1[c] = v << 12;
      t2[c] = v << 6;
      t3[c] = v;
    }
  }
};
const Decode4 kDecode;


// ---- AVX2 kernels (Muła and Lemire's base64 algorithms), chosen at run time ----------------
// Each returns how far it got; the scalar code finishes the rest, including the final group and
// every error message, so both paths accept and refuse exactly the same texts.

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// Spreads each 3-byte group of the vector into four bytes holding one six-bit value each (0..63),
// ready for enc_translate: the shuffle picks the bytes and the two multiplies move the bit fields
// into place.
__attribute__((target("avx2"))) inline __m256i enc_reshuffle(__m256i input) {
  const __m256i in = _mm256_shuffle_epi8(
      input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                             14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Turns each six-bit value into its alphabet character by adding an offset chosen per value range
// from a 16-entry table, instead of a 64-entry lookup per byte.
__attribute__((target("avx2"))) inline __m256i enc_translate(__m256i in) {
  const __m256i lut = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i indices = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  const __m256i mask = _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25));
  indices = _mm256_sub_epi8(indices, mask);
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(lut, indices));
}

// 24 input bytes -> 32 characters per round. Every load reads [p - 4, p + 28), so the first
// round builds its vector from two 16-byte loads instead of reading before the buffer.
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* in, size_t n, char* out) {
  // Fewer than 28 bytes leave no room for one full round, so 0 is returned and the scalar loops
  // take all of the input.
  if (n < 28) return 0;
  size_t i = 0;
  // The first 24 bytes are placed where the later loads put them, four bytes up, without reading
  // before `in`; only bytes [0, 28) are touched.
  __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)),
                               _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 4));
  for (;;) {
    v = enc_translate(enc_reshuffle(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    i += 24;
    out += 32;
    // The next load reads up to in + i + 28, so n - i must be at least 28. Example: n = 60 runs
    // rounds at i = 0 and 24 and returns 48, with 64 characters written; the scalar loops encode
    // the last 12 bytes.
    if (n - i < 28) return i;
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
  }
}

// Packs the four six-bit values of each 32-bit lane into three bytes, then gathers the 24 useful
// bytes at the low end; the store's top 8 bytes are overwritten by the next round or by the scalar
// loop.
__attribute__((target("avx2"))) inline __m256i dec_reshuffle(__m256i in) {
  const __m256i merged = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
  __m256i out = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
  out = _mm256_shuffle_epi8(out, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                  2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

// 32 characters -> 24 bytes per round, writing 32 (the caller's buffer has room: at least 13
// characters, so 9 bytes, remain after each round). Stops before a block holding any character
// outside the alphabet, padding included.
__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t* s, size_t n, uint8_t* out) {
  // lut_lo and lut_hi classify each character by its low and high nibble; a nonzero AND of the two
  // marks a byte outside the alphabet, which the testz below catches.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // lut_roll holds the offset that turns a valid character into its six-bit value, indexed by the
  // high nibble, with eq_2f shifting '/' onto its own entry.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  size_t i = 0;
  // At least 45 characters must remain: 32 for this round and 13 after it. Those 13 decode to at
  // least 9 bytes, which covers the 8 spare bytes of the 32-byte store, and they keep the possibly
  // padded last group for the scalar code.
  while (n - i >= 45) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(str, mask_2f));
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    // Stop at the first block with a non-alphabet byte; the scalar loop redecodes it and the error
    // scan reports its offset.
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    str = dec_reshuffle(_mm256_add_epi8(str, roll));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), str);
    i += 32;
    out += 24;
  }
  return i;
}

}  // namespace

// MessagePack's one-byte nil; put_bool writes the one-byte true or false.
void put_nil(Bytes& out) { out.put(0xc0); }
void put_bool(Bytes& out, bool v) { out.put(v ? 0xc3 : 0xc2); }

// Picks the smallest form for the value; below 0x80 the byte itself is a positive fixint. E.g. 300
// takes the uint 16 form, cd 01 2c.
void put_uint(Bytes& out, uint64_t v) {
  if (v < 0x80) {
    out.put(uint8_t(v));
  } else if (v <= 0xff) {
    uint8_t* p = out.extend(2);
    p[0] = 0xcc;
    p[1] = uint8_t(v);
  } else if (v <= 0xffff) {
    uint8_t* p = out.extend(3);
    p[0] = 0xcd;
    store_be16(p + 1, uint16_t(v));
  } else if (v <= 0xffffffffu) {
    uint8_t* p = out.extend(5);
    p[0] = 0xce;
    store_be32(p + 1, uint32_t(v));
  } else {
    uint8_t* p = out.extend(9);
    p[0] = 0xcf;
    store_be64(p + 1, v);
  }
}

void put_int(Bytes& out, int64_t v) {
  // Non-negative values take the unsigned forms, which are never longer. Down to -32 the value's
  // two's-complement byte is a negative fixint, e.g. -5 is 0xfb, while -100 takes int 8, d0 9c.
  if (v >= 0) return put_uint(out, uint64_t(v));
  if (v >= -32) {
    out.put(uint8_t(int8_t(v)));
  } else if (v >= -0x80) {
    uint8_t* p = out.extend(2);
    p[0] = 0xd0;
    p[1] = uint8_t(int8_t(v));
  } else if (v >= -0x8000) {
    uint8_t* p = out.extend(3);
    p[0] = 0xd1;
    store_be16(p + 1, uint16_t(int16_t(v)));
  } else if (v >= -0x80000000ll) {
    uint8_t* p = out.extend(5);
    p[0] = 0xd2;
    store_be32(p + 1, uint32_t(int32_t(v)));
  } else {
    uint8_t* p = out.extend(9);
    p[0] = 0xd3;
    store_be64(p + 1, uint64_t(v));
  }
}

// Always float 64, never narrowed to float 32 or an integer, so the exact bits of the double are
// written.
void put_double(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint8_t* p = out.extend(9);
  p[0] = 0xcb;
  store_be64(p + 1, bits);
}

void put_str_header(Bytes& out, size_t n) {
  // Below 32 bytes the length fits in the fixstr byte itself; str also has an 8-bit form (0xd9).
  if (n < 32) return out.put(uint8_t(0xa0 | n));
  put_tagged(out, n, 0xd9, 0xda, 0xdb);
}
void put_bin_header(Bytes& out, size_t n) { put_tagged(out, n, 0xc4, 0xc5, 0xc6); }
void put_array_header(Bytes& out, size_t n) {
  // Arrays and maps have a fixed form below 16 and no 8-bit form, hence t8 == 0 for put_tagged.
  if (n < 16) return out.put(uint8_t(0x90 | n));
  put_tagged(out, n, 0, 0xdc, 0xdd);
}
void put_map_header(Bytes& out, size_t n) {
  if (n < 16) return out.put(uint8_t(0x80 | n));
  put_tagged(out, n, 0, 0xde, 0xdf);
}
void put_ext_header(Bytes& out, int8_t code, size_t n) {
  // Payloads of exactly 1, 2, 4, 8 or 16 bytes use a fixext byte that carries no length; others
  // take a length, e.g. 3 bytes is c7 03. The type code follows either head.
  uint8_t fixed = n == 1 ? 0xd4 : n == 2 ? 0xd5 : n == 4 ? 0xd6 : n == 8 ? 0xd7 : n == 16 ? 0xd8 : 0;
  if (fixed) {
    out.put(fixed);
  } else {
    put_tagged(out, n, 0xc7, 0xc8, 0xc9);
  }
  out.put(uint8_t(code));
}

// `out` needs base64_encoded_size(n) characters; no terminator is written.
void base64_encode(const uint8_t* in, size_t n, char* out) {
  const uint16_t* pair = kEncode12.pair.data();
  size_t i = kHaveAvx2 ? encode_avx2(in, n, out) : 0;
  // The kernel consumed i bytes, a multiple of 24 and so of 3, and wrote i / 3 * 4 characters; the
  // scalar loops resume there.
  out += i / 3 * 4;
  // Six input bytes per round: two 24-bit groups, four table loads.
  for (; i + 6 <= n; i += 6) {
    uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    uint32_t b = uint32_t(in[i + 3]) << 16 | uint32_t(in[i + 4]) << 8 | in[i + 5];
    // a >> 12 is the group's top 12 bits (characters one and two), and a & 0xfff its bottom 12
    // bits (characters three and four).
    std::memcpy(out, &pair[a >> 12], 2);
    std::memcpy(out + 2, &pair[a & 0xfff], 2);
    std::memcpy(out + 4, &pair[b >> 12], 2);
    std::memcpy(out + 6, &pair[b & 0xfff], 2);
    out += 8;
  }
  for (; i + 3 <= n; i += 3) {
    uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, &pair[a >> 12], 2);
    std::memcpy(out + 2, &pair[a & 0xfff], 2);
    out += 4;
  }
  // One or two leftover bytes are zero-filled to a group and end in '='; e.g. the single byte 0x4d
  // encodes as "TQ==".
  size_t rest = n - i;
  if (rest) {
    uint32_t a = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out[0] = kAlphabet[a >> 18];
    out[1] = kAlphabet[(a >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(a >> 6) & 63] : '=';
    out[3] = '=';
  }
}

bool base64_decode(const char* in, size_t n, uint8_t* out, size_t* written, std::string* error) {
  if (n % 4) {
    *error = "invalid base64 text: its length " + std::to_string(n) + " is not a multiple of 4";
    return false;
  }
  *written = 0;
  // Empty text decodes to nothing; returning here also keeps s[n - 1] and s[n - 2] below within
  // the text.
  if (n == 0) return true;
  const auto* s = reinterpret_cast<const uint8_t*>(in);
  const uint32_t *t0 = kDecode.t0.data(), *t1 = kDecode.t1.data(), *t2 = kDecode.t2.data(),
                 *t3 = kDecode.t3.data();
  // Padding counts only at the end: one '=' in the last place, or two in the last two. An '='
  // anywhere else, as in "A=AA", is looked up like any other byte and fails as a non-alphabet
  // character.
  size_t pad = (s[n - 1] == '=') + (s[n - 1] == '=' && s[n - 2] == '=');
  size_t full = n - 4;  // the last group may carry padding; decode it apart
  size_t i = kHaveAvx2 ? decode_avx2(s, n, out) : 0;
  // The kernel decoded i characters, a multiple of 32, into i / 4 * 3 bytes.
  uint8_t* o = out + i / 4 * 3;
  uint32_t bad = 0;
  for (; i < full; i += 4) {
    uint32_t v = t0[s[i]] | t1[s[i + 1]] | t2[s[i + 2]] | t3[s[i + 3]];
    // Errors are gathered by OR-ing every group's kBad bit instead of testing each group, which
    // keeps the loop free of branches. Bytes from a bad group are still written, but the call then
    // returns false.
    bad |= v;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
    o += 3;
  }
  if (!(bad & kBad)) {
    // Padded slots contribute zero instead of their table value, so their '=' does not set kBad.
    // E.g. "TQ==" gives v = 0x4d0000 and writes the single byte 0x4d.
    uint32_t v = t0[s[i]] | t1[s[i + 1]] | (pad == 2 ? 0 : t2[s[i + 2]]) | (pad ? 0 : t3[s[i + 3]]);
    if (!(v & kBad)) {
      o[0] = uint8_t(v >> 16);
      if (pad < 2) o[1] = uint8_t(v >> 8);
      if (pad < 1) o[2] = uint8_t(v);
      *written = n / 4 * 3 - pad;
      return true;
    }
  }
  // Find the first offending character for the message; this path is cold.
  for (size_t k = 0; k < n; ++k) {
    bool is_pad_slot = s[k] == '=' && k >= n - pad;
    if (!is_pad_slot && (t0[s[k]] & kBad)) {
      *error = "invalid base64 text: unexpected character at offset " + std::to_string(k);
      return false;
    }
  }
  *error = "invalid base64 text";
  return false;
}

// Room for the 4-byte size prefix plus LZ4's worst case for n bytes.
size_t lz4_compressed_bound(size_t n) { return 4 + size_t(LZ4_compressBound(int(n))); }

size_t lz4_compress(const uint8_t* in, size_t n, uint8_t* out) {
  // The prefix holds n little-endian, as lz4_stored_size reads it back; e.g. n = 300 writes 2c 01
  // 00 00.
  out[0] = uint8_t(n);
  out[1] = uint8_t(n >> 8);
  out[2] = uint8_t(n >> 16);
  out[3] = uint8_t(n >> 24);
  int bound = LZ4_compressBound(int(n));
  int w = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + 4),
                               int(n), bound);
  return 4 + size_t(w);
}

bool lz4_stored_size(const uint8_t* in, size_t n, uint32_t* size) {
  if (n < 4) return false;
  *size = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  return true;
}

bool lz4_decompress(const uint8_t* in, size_t n, uint8_t* out, uint32_t size, std::string* error) {
  // The block length and the stated size are both checked against LZ4's limit before each is
  // narrowed to int for the call.
  if (n - 4 > size_t(LZ4_MAX_INPUT_SIZE) || size > uint32_t(LZ4_MAX_INPUT_SIZE)) {
    *error = "LZ4 block too large";
    return false;
  }
  int w = LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4), reinterpret_cast<char*>(out),
                              int(n - 4), int(size));
  // LZ4_decompress_safe writes at most `size` bytes into `out` and returns a negative count for a
  // malformed block.
  if (w < 0) {
    *error = "corrupt LZ4 block";
    return false;
  }
  // A block that decodes cleanly but to a different size than its prefix states is also refused,
  // so success always means `out` holds exactly `size` bytes; e.g. a prefix of 300 with 290 bytes
  // decoded fails.
  if (uint32_t(w) != size) {
    *error = "LZ4 block holds " + std::to_string(w) + " bytes, its header says " +
             std::to_string(size);
    return false;
  }
  return true;
}

}  // namespace kestrix::codec::wire
