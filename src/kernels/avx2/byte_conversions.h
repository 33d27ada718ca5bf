// Conversions of one-byte weight codes to float32: 8 codes at a time for the
// vector part, one code for the tail, giving the same value.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace cpulinear {

// Each conversion has convert8 (8 codes to 8 floats), convert16 (16 codes to
// two vectors, lo = codes 0-7, hi = codes 8-15, the same values as two
// convert8) and convert1 (one code, the same float).  The 16-code forms share
// one load and one widening between both halves where the encoding allows.

// use_panel: at many activation rows the chunk's weights are converted once
// into a float panel (the F16C conversions cost more than the panel's loads
// and stores); int8 converts cheaply enough to stay in the tiles.
// stages_halves: the tiles of one or two activation rows write the half
// patterns of 16 codes (halves16) to the stack and convert them from there;
// for E4M3, whose halves take three operations, that beats converting them
// in registers.

// Signed byte, exactly its integer value.
struct int8_conv {
    static constexpr bool use_panel = false;
    static constexpr bool stages_halves = false;
    static __m256 convert8(const uint8_t* p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
    }
    static void convert16(const uint8_t* p, __m256& lo, __m256& hi) {
        lo = convert8(p);
        hi = convert8(p + 8);
    }
    static float convert1(uint8_t c) { return float(int8_t(c)); }
};

// E4M3 code as a half whose value is the E4M3 value / 256: sign to bit 15,
// exponent and mantissa to bits 13..7.  The half exponent never reaches 31,
// so no code is infinite or NaN (0x7F is 1.875, i.e. 480 / 256).
constexpr uint16_t e4m3_half_bits(uint8_t c) { return uint16_t(((c & 0x7F) << 7) | ((c & 0x80) << 8)); }

// E5M2 code: the upper byte of a half, taken as it is (infinities, NaNs and
// subnormals included).
constexpr uint16_t e5m2_half_bits(uint8_t c) { return uint16_t(c << 8); }

// The code sign-extended to 16 bits and shifted left by 7 holds the sign in
// bits 15 and 14 and the other seven bits in 13..7; clearing bit 14 leaves
// e4m3_half_bits.
inline __m128i e4m3_halves(__m128i sign_extended) {
    return _mm_and_si128(_mm_slli_epi16(sign_extended, 7), _mm_set1_epi16(int16_t(0xBF80)));
}

struct e4m3_conv {
    static constexpr bool use_panel = true;
    static constexpr bool stages_halves = true;
    static __m256 convert8(const uint8_t* p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtph_ps(e4m3_halves(_mm_cvtepi8_epi16(b)));
    }
    // e4m3_half_bits of the 16 codes at p, in order.
    static __m256i halves16(const uint8_t* p) {
        const __m256i s = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_and_si256(_mm256_slli_epi16(s, 7), _mm256_set1_epi16(int16_t(0xBF80)));
    }
    static void convert16(const uint8_t* p, __m256& lo, __m256& hi) {
        const __m256i h = halves16(p);
        lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
        hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(e4m3_half_bits(c)); }
};

// Interleaving a zero byte below each code gives e5m2_half_bits.
struct e5m2_conv {
    static constexpr bool use_panel = true;
    static constexpr bool stages_halves = false;
    static __m256 convert8(const uint8_t* p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtph_ps(_mm_unpacklo_epi8(_mm_setzero_si128(), b));
    }
    static void convert16(const uint8_t* p, __m256& lo, __m256& hi) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        lo = _mm256_cvtph_ps(_mm_unpacklo_epi8(_mm_setzero_si128(), b));
        hi = _mm256_cvtph_ps(_mm_unpackhi_epi8(_mm_setzero_si128(), b));
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(e5m2_half_bits(c)); }
};

}  // namespace cpulinear
