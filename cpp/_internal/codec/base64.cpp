// base64.cpp: base64 of the packed text, standard alphabet with padding; AVX2 kernels where the processor has
// them, and a table-driven scalar path that finishes every text and writes every error message.
#include <immintrin.h>

#include <array>

#include "wire.hpp"

namespace kx::codec::wire {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table load writes both.
struct Encode12 {
    std::array<uint16_t, 4096> pair{};
    Encode12() {
        for (int i = 0; i < 4096; ++i) {
            uint8_t two[2] = {uint8_t(ALPHABET[i >> 6]), uint8_t(ALPHABET[i & 63])};
            std::memcpy(&pair[i], two, 2);
        }
    }
};
const Encode12 ENCODE12;

// Each table places its character's six bits at the right spot of a 24-bit group; a character
// outside the alphabet sets the top bit, so one test after OR-ing four lookups finds it.
constexpr uint32_t BAD_BIT = 0x80000000u;
struct Decode4 {
    std::array<uint32_t, 256> t0, t1, t2, t3;
    Decode4() {
        t0.fill(BAD_BIT);
        t1.fill(BAD_BIT);
        t2.fill(BAD_BIT);
        t3.fill(BAD_BIT);
        for (uint32_t v = 0; v < 64; ++v) {
            auto c = uint8_t(ALPHABET[v]);
            t0[c] = v << 18;
            t1[c] = v << 12;
            t2[c] = v << 6;
            t3[c] = v;
        }
    }
};
const Decode4 DECODE4;

// ---- AVX2 kernels (Muła and Lemire's base64 algorithms), chosen at run time ----------------
// Each returns how far it got; the scalar code finishes the rest, including the final group and
// every error message, so both paths accept and refuse exactly the same texts.

const bool HAVE_AVX2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) inline __m256i enc_reshuffle(__m256i input) {
    const __m256i in =
        _mm256_shuffle_epi8(input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                                   14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(t1, t3);
}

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
    if (n < 28) return 0;
    size_t i = 0;
    __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)),
                                 _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 4));
    for (;;) {
        v = enc_translate(enc_reshuffle(v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        i += 24;
        out += 32;
        if (n - i < 28) return i;
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
    }
}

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
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    size_t i = 0;
    while (n - i >= 45) {
        __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(str, mask_2f));
        const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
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

void base64_encode(const uint8_t* in, size_t n, char* out) {
    const uint16_t* pair = ENCODE12.pair.data();
    size_t i = HAVE_AVX2 ? encode_avx2(in, n, out) : 0;
    out += i / 3 * 4;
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
        out[0] = ALPHABET[a >> 18];
        out[1] = ALPHABET[(a >> 12) & 63];
        out[2] = rest == 2 ? ALPHABET[(a >> 6) & 63] : '=';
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
    const uint32_t *t0 = DECODE4.t0.data(), *t1 = DECODE4.t1.data(), *t2 = DECODE4.t2.data(), *t3 = DECODE4.t3.data();
    size_t pad = base64_padding(in, n);
    size_t full = n - 4;  // the last group may carry padding; decode it apart
    size_t i = HAVE_AVX2 ? decode_avx2(s, n, out) : 0;
    uint8_t* o = out + i / 4 * 3;
    uint32_t bad = 0;
    for (; i < full; i += 4) {
        uint32_t v = t0[s[i]] | t1[s[i + 1]] | t2[s[i + 2]] | t3[s[i + 3]];
        bad |= v;
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o += 3;
    }
    if (!(bad & BAD_BIT)) {
        uint32_t v = t0[s[i]] | t1[s[i + 1]] | (pad == 2 ? 0 : t2[s[i + 2]]) | (pad ? 0 : t3[s[i + 3]]);
        if (!(v & BAD_BIT)) {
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
        if (!is_pad_slot && (t0[s[k]] & BAD_BIT)) {
            *error = "invalid base64 text: unexpected character at offset " + std::to_string(k);
            return false;
        }
    }
    *error = "invalid base64 text";
    return false;
}

}  // namespace kx::codec::wire
