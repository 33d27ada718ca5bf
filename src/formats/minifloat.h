// The minifloat codes of the dense kinds, decoded by constexpr tables: FP8
// E4M3 and E5M2 (kind 2) and the E2M1 codes of FP4 (kind 3, whose block
// scales are E4M3).  No SIMD: the tables are data, made by the compiler.
#pragma once

#include <bit>
#include <cstdint>

namespace cpulinear::formats {

// The float with bits (sign, biased exponent, mantissa) of an IEEE half:
// every half is exact in float32, infinities and NaNs (payload kept) too.
constexpr float half_bits_value(uint16_t h) {
    const uint32_t sign = uint32_t(h >> 15) << 31;
    const int e = (h >> 10) & 31;
    uint32_t m = h & 0x3FF;
    if (e == 31) return std::bit_cast<float>(sign | 0x7F800000u | (m << 13));
    if (e != 0) return std::bit_cast<float>(sign | (uint32_t(e - 15 + 127) << 23) | (m << 13));
    if (m == 0) return std::bit_cast<float>(sign);
    int shift = 0;  // a subnormal half is a normal float
    while (!(m & 0x400)) m <<= 1, ++shift;
    return std::bit_cast<float>(sign | (uint32_t(127 - 15 + 1 - shift) << 23) | ((m & 0x3FF) << 13));
}

// E4M3: bias 7, subnormals, no infinities and no NaN: 0x7F and 0xFF are +-480;
// 0x80 is -0.  Its seven bits below the sign are a half's exponent and
// mantissa bits 13..7, scaled by 2^-8.
constexpr float e4m3_value(uint8_t c) {
    return half_bits_value(uint16_t(((c & 0x7F) << 7) | ((c & 0x80) << 8))) * 256.0f;
}

// E5M2: the upper byte of a half, infinities, NaNs and subnormals included.
constexpr float e5m2_value(uint8_t c) { return half_bits_value(uint16_t(c << 8)); }

// E2M1, one nibble: 0, 0.5, 1, 1.5, 2, 3, 4, 6, and their negatives (8 is -0).
constexpr float e2m1_value(uint8_t c) {
    constexpr float magnitude[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
    return (c & 8) ? -magnitude[c & 7] : magnitude[c & 7];
}

struct code_table {
    float value[256];
};

constexpr code_table make_code_table(float (*decode)(uint8_t)) {
    code_table t{};
    for (int c = 0; c < 256; ++c) t.value[c] = decode(uint8_t(c));
    return t;
}

inline constexpr code_table E4M3_VALUES = make_code_table(&e4m3_value);
// Half of each E4M3 value (exact): FP4's kernels multiply twice the E2M1
// value of a code by it, one broadcast load per block.
constexpr float e4m3_half_value(uint8_t c) { return 0.5f * e4m3_value(c); }
inline constexpr code_table E4M3_HALF_VALUES = make_code_table(&e4m3_half_value);
inline constexpr code_table E5M2_VALUES = make_code_table(&e5m2_value);

static_assert(e4m3_value(0x7E) == 448.0f && e4m3_value(0x7F) == 480.0f && e4m3_value(0x01) == 0.001953125f &&
              e4m3_value(0x38) == 1.0f && std::bit_cast<uint32_t>(e4m3_value(0x80)) == 0x80000000u);
static_assert(e5m2_value(0x7B) == 57344.0f && e5m2_value(0x3C) == 1.0f && e5m2_value(0x01) == 0x1p-16f &&
              std::bit_cast<uint32_t>(e5m2_value(0x7C)) == 0x7F800000u &&
              std::bit_cast<uint32_t>(e5m2_value(0x7D)) == 0x7FA00000u);

}  // namespace cpulinear::formats
