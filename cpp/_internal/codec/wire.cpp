// Byte work of the packed message: MessagePack headers, base64 and the prefixed LZ4 block.
#include "wire.hpp"

#include <lz4.h>

#include <array>

namespace kestrix::codec::wire {
namespace {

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
  if (n <= 0xff && t8) {
    uint8_t* p = out.extend(2);
    p[0] = t8;
    p[1] = uint8_t(n);
  } else if (n <= 0xffff) {
    uint8_t* p = out.extend(3);
    p[0] = t16;
    store_be16(p + 1, uint16_t(n));
  } else {
    uint8_t* p = out.extend(5);
    p[0] = t32;
    store_be32(p + 1, uint32_t(n));
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table load writes both.
struct Encode12 {
  std::array<uint16_t, 4096> pair{};
  Encode12() {
    for (int i = 0; i < 4096; ++i) {
      uint8_t two[2] = {uint8_t(kAlphabet[i >> 6]), uint8_t(kAlphabet[i & 63])};
      std::memcpy(&pair[i], two, 2);
    }
  }
};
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

}  // namespace

void put_nil(Bytes& out) { out.put(0xc0); }
void put_bool(Bytes& out, bool v) { out.put(v ? 0xc3 : 0xc2); }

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

void put_double(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint8_t* p = out.extend(9);
  p[0] = 0xcb;
  store_be64(p + 1, bits);
}

void put_str_header(Bytes& out, size_t n) {
  if (n < 32) return out.put(uint8_t(0xa0 | n));
  put_tagged(out, n, 0xd9, 0xda, 0xdb);
}
void put_bin_header(Bytes& out, size_t n) { put_tagged(out, n, 0xc4, 0xc5, 0xc6); }
void put_array_header(Bytes& out, size_t n) {
  if (n < 16) return out.put(uint8_t(0x90 | n));
  put_tagged(out, n, 0, 0xdc, 0xdd);
}
void put_map_header(Bytes& out, size_t n) {
  if (n < 16) return out.put(uint8_t(0x80 | n));
  put_tagged(out, n, 0, 0xde, 0xdf);
}
void put_ext_header(Bytes& out, int8_t code, size_t n) {
  uint8_t fixed = n == 1 ? 0xd4 : n == 2 ? 0xd5 : n == 4 ? 0xd6 : n == 8 ? 0xd7 : n == 16 ? 0xd8 : 0;
  if (fixed) {
    out.put(fixed);
  } else {
    put_tagged(out, n, 0xc7, 0xc8, 0xc9);
  }
  out.put(uint8_t(code));
}

void base64_encode(const uint8_t* in, size_t n, char* out) {
  const uint16_t* pair = kEncode12.pair.data();
  size_t i = 0;
  // Six input bytes per round: two 24-bit groups, four table loads.
  for (; i + 6 <= n; i += 6) {
    uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    uint32_t b = uint32_t(in[i + 3]) << 16 | uint32_t(in[i + 4]) << 8 | in[i + 5];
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
  if (n == 0) return true;
  const auto* s = reinterpret_cast<const uint8_t*>(in);
  const uint32_t *t0 = kDecode.t0.data(), *t1 = kDecode.t1.data(), *t2 = kDecode.t2.data(),
                 *t3 = kDecode.t3.data();
  size_t pad = (s[n - 1] == '=') + (s[n - 1] == '=' && s[n - 2] == '=');
  size_t full = n - 4;  // the last group may carry padding; decode it apart
  uint8_t* o = out;
  uint32_t bad = 0;
  size_t i = 0;
  for (; i < full; i += 4) {
    uint32_t v = t0[s[i]] | t1[s[i + 1]] | t2[s[i + 2]] | t3[s[i + 3]];
    bad |= v;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
    o += 3;
  }
  if (!(bad & kBad)) {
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

size_t lz4_compressed_bound(size_t n) { return 4 + size_t(LZ4_compressBound(int(n))); }

size_t lz4_compress(const uint8_t* in, size_t n, uint8_t* out) {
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
  if (n - 4 > size_t(LZ4_MAX_INPUT_SIZE) || size > uint32_t(LZ4_MAX_INPUT_SIZE)) {
    *error = "LZ4 block too large";
    return false;
  }
  int w = LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4), reinterpret_cast<char*>(out),
                              int(n - 4), int(size));
  if (w < 0) {
    *error = "corrupt LZ4 block";
    return false;
  }
  if (uint32_t(w) != size) {
    *error = "LZ4 block holds " + std::to_string(w) + " bytes, its header says " +
             std::to_string(size);
    return false;
  }
  return true;
}

}  // namespace kestrix::codec::wire
