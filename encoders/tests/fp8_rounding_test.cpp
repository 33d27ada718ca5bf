// cpu_linear_fp8_from_float: round to nearest even, saturating at the
// largest finite value, checked at every code and at every midpoint of two
// neighbouring codes, against values written from the format definitions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cpu_linear_encoders.h"

namespace {

struct fp8_format {
    const char* name;
    int32_t format;
    int mantissa_bits;
    int bias;
    uint8_t max_code;  // the largest finite magnitude the encoder writes
};

// Each limit follows from its bit split: 0x7E has e = 15, m = 6, so 1.75 * 2^8 = 448; 0x7B has e =
// 30, m = 3, so 1.75 * 2^15 = 57344.
constexpr fp8_format FORMATS[] = {
    {"E4M3", 0, 3, 7, 0x7E},   // 448; 0x7F (read as 480 by cpu_linear) is never written
    {"E5M2", 1, 2, 15, 0x7B},  // 57344
};

// Expected values come from the bit fields alone, never from the library. Infinities and NaNs have
// no case here, so callers must keep the magnitude bits at or below max_code.
float value_of(const fp8_format& f, uint8_t c) {
    const int m = c & ((1 << f.mantissa_bits) - 1), e = (c & 0x7F) >> f.mantissa_bits;
    // A zero exponent field drops the implicit 1 and uses exponent 1 - bias: E4M3 code 0x01 is 1/8
    // * 2^-6 = 2^-9.
    const double mag = e ? std::ldexp(1.0 + std::ldexp(m, -f.mantissa_bits), e - f.bias)
                         : std::ldexp(std::ldexp(m, -f.mantissa_bits), 1 - f.bias);
    // Negating zero gives -0.0f, so code 0x80 keeps its sign on the round trip.
    return float((c & 0x80) ? -mag : mag);
}

uint8_t encode(const fp8_format& f, float v) {
    uint8_t c = 0xAA;
    EXPECT_EQ(cpu_linear_fp8_from_float(&v, 1, f.format, &c), 0) << v;
    return c;
}

class Fp8Rounding : public ::testing::TestWithParam<fp8_format> {};

TEST_P(Fp8Rounding, EveryCodeValueEncodesToItsCode) {
    const fp8_format& f = GetParam();
    for (int sign : {0, 0x80})
        for (int c = 0; c <= f.max_code; ++c) {
            const uint8_t code = uint8_t(c | sign);
            EXPECT_EQ(encode(f, value_of(f, code)), code) << f.name << " code 0x" << std::hex << int(code);
        }
}

TEST_P(Fp8Rounding, MidpointsGoToTheEvenCodeAndNeighboursToTheNearer) {
    const fp8_format& f = GetParam();
    for (int sign : {0, 0x80})
        for (int c = 0; c < f.max_code; ++c) {
            // Adding 1 carries from mantissa into exponent, so lo and hi are neighbours across
            // binades too. With the sign bit set, hi is still the larger magnitude.
            const uint8_t lo = uint8_t(c | sign), hi = uint8_t((c + 1) | sign);
            const float mid = (value_of(f, lo) + value_of(f, hi)) / 2;  // exact: one more bit
            const float away = std::nextafter(mid, value_of(f, hi)), toward = std::nextafter(mid, value_of(f, lo));
            // The sign bit leaves parity alone, so c decides. In E4M3, 1.0625 between 0x38 (1.0)
            // and 0x39 (1.125) goes down to 0x38, while 1.1875 goes up to 0x3A.
            EXPECT_EQ(encode(f, mid), c % 2 == 0 ? lo : hi) << f.name << " midpoint " << mid;
            EXPECT_EQ(encode(f, away), hi) << f.name << " just past " << mid;
            EXPECT_EQ(encode(f, toward), lo) << f.name << " just before " << mid;
        }
}

TEST_P(Fp8Rounding, MagnitudesBeyondTheLargestSaturate) {
    const fp8_format& f = GetParam();
    const float largest = value_of(f, f.max_code);
    // For E4M3, 448 * 1.07 = 479.36 lies nearer to 480 than to 448, so this also catches an
    // encoder that writes 0x7F.
    for (float v : {std::nextafter(largest, 2 * largest), largest * 1.07f, largest * 1.5f, largest * 1000.0f,
                    std::numeric_limits<float>::max()}) {
        EXPECT_EQ(encode(f, v), f.max_code) << f.name << " " << v;
        EXPECT_EQ(encode(f, -v), f.max_code | 0x80) << f.name << " " << -v;
    }
}

TEST_P(Fp8Rounding, BelowHalfTheSmallestSubnormalIsZeroWithItsSign) {
    const fp8_format& f = GetParam();
    const float half_smallest = value_of(f, 1) / 2;
    EXPECT_EQ(encode(f, half_smallest), 0x00);  // a tie, to the even code 0
    EXPECT_EQ(encode(f, std::nextafter(half_smallest, 1.0f)), 0x01);
    EXPECT_EQ(encode(f, -half_smallest * 0.5f), 0x80);
    EXPECT_EQ(encode(f, std::numeric_limits<float>::denorm_min()), 0x00);
    EXPECT_EQ(encode(f, -0.0f), 0x80);
}

TEST_P(Fp8Rounding, NonFiniteInputIsRefusedAndNothingWritten) {
    const fp8_format& f = GetParam();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The bad value follows a valid one, so an encoder that writes as it goes would already
        // have replaced dst[0]: 1.0f encodes to 0x38 or 0x3C, not 0x11.
        const float src[3] = {1.0f, bad, 2.0f};
        uint8_t dst[3] = {0x11, 0x11, 0x11};
        EXPECT_EQ(cpu_linear_fp8_from_float(src, 3, f.format, dst), 1);
        EXPECT_EQ(dst[0], 0x11);
        EXPECT_EQ(dst[2], 0x11);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Fp8Rounding, ::testing::ValuesIn(FORMATS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fp8Arguments, UnknownFormatAndNegativeCountAreRefused) {
    const float v = 1.0f;
    uint8_t c = 0;
    EXPECT_EQ(cpu_linear_fp8_from_float(&v, 1, 2, &c), 1);
    EXPECT_EQ(cpu_linear_fp8_from_float(&v, 1, -1, &c), 1);
    EXPECT_EQ(cpu_linear_fp8_from_float(&v, -1, 0, &c), 1);
    // A count of zero succeeds even with null pointers.
    EXPECT_EQ(cpu_linear_fp8_from_float(nullptr, 0, 0, nullptr), 0);
}

}  // namespace
