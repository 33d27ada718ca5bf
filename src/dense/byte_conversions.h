// Conversions of one-byte weight codes to float32: 8 codes at a time for the
// vector part, one code for the tail, giving the same value.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace cpulinear {

// Signed byte, exactly its integer value.
struct int8_conv {
    static __m256 convert8(const uint8_t* p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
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

struct e4m3_conv {
    static __m256 convert8(const uint8_t* p) {
        const __m128i v = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m128i magnitude = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x007F)), 7);
        const __m128i sign = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x0080)), 8);
        return _mm256_cvtph_ps(_mm_or_si128(magnitude, sign));
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(e4m3_half_bits(c)); }
};

struct e5m2_conv {
    static __m256 convert8(const uint8_t* p) {
        const __m128i v = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        return _mm256_cvtph_ps(_mm_slli_epi16(v, 8));
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(e5m2_half_bits(c)); }
};

}  // namespace cpulinear
