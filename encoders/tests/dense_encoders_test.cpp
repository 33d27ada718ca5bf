// The dense encoders (int8, FP8, FP4) checked by decoding: the weights the
// library multiplies, read back through cpu_linear, are within the format's
// rounding error of the float weights, and a product with random activations
// is within the matching error of the float product.
//
// The bounds, per weight w encoded with scale s (the row scale, 1 unscaled,
// or the block step of FP4):
//   int8  |w - w'| <= s / 2, with s = max |w| / 127 of the row;
//   FP8   |w - w'| <= s * (half the code spacing at |w| / s), or the excess
//         over the largest finite value when |w| / s is beyond it (unscaled);
//   FP4   |w - w'| <= step * (half the E2M1 spacing at |w| / step), step =
//         block scale * global scale: 0.25 below 2, 0.5 below 4, 1 up to 6,
//         and t - 6 above 6 when the block scale was rounded down; at most
//         step, about a sixth of the block's largest magnitude;
// each plus one rounding of the library's scale product (2^-24 |w'|).  The
// product bound is the sum of these times |x|, plus float summation slack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "through_library.h"

namespace {

using namespace encoder_testing;

enum class encoding { int8, e4m3_rows, e5m2_rows, e4m3_plain, e5m2_plain, fp4_low, fp4_high };

const char* name_of(encoding e) {
    switch (e) {
        case encoding::int8: return "int8";
        case encoding::e4m3_rows: return "e4m3_rows";
        case encoding::e5m2_rows: return "e5m2_rows";
        case encoding::e4m3_plain: return "e4m3_plain";
        case encoding::e5m2_plain: return "e5m2_plain";
        case encoding::fp4_low: return "fp4_low";
        case encoding::fp4_high: return "fp4_high";
    }
    return "?";
}

bool is_fp4(encoding e) { return e == encoding::fp4_low || e == encoding::fp4_high; }
bool is_e4m3(encoding e) { return e == encoding::e4m3_rows || e == encoding::e4m3_plain; }

// The spacing of a small float format's codes around t >= 0, halved, or the
// excess over its largest value: the most that rounding t can be off by.
double half_spacing(double t, int mantissa_bits, int bias, double largest) {
    if (t >= largest) return t - largest;
    const int min_exp = 1 - bias;
    const int e = t > 0 ? std::max(std::ilogb(t), min_exp) : min_exp;
    return std::ldexp(1.0, e - mantissa_bits - 1);
}
double e4m3_half_spacing(double t) { return half_spacing(t, 3, 7, 448.0); }
double e5m2_half_spacing(double t) { return half_spacing(t, 2, 15, 57344.0); }
double e2m1_half_spacing(double t) {
    if (t > 6.0) return t - 6.0;
    return t < 2.0 ? 0.25 : t < 4.0 ? 0.5 : 1.0;
}

double e4m3_value(uint8_t c) {
    const int e = (c >> 3) & 15, m = c & 7;
    const double mag = e ? std::ldexp(1.0 + m / 8.0, e - 7) : std::ldexp(m / 8.0, -6);
    return (c & 0x80) ? -mag : mag;
}

int64_t fp4_scale_offset(int64_t j, int64_t i, int64_t K) {
    return ((j / 128) * (K / 64) + i / 4) * 512 + (j % 32) * 16 + ((j % 128) / 32) * 4 + i % 4;
}

struct encoded_matrix {
    int64_t rows = 0, K = 0;
    std::vector<uint8_t> codes;
    std::vector<float> row_scales;
    std::vector<uint8_t> block_scales;
    float global_scale = 1.0f;
    linear_item item{};
};

encoded_matrix encode(encoding e, const std::vector<float>& w, int64_t rows, int64_t K) {
    encoded_matrix m;
    m.rows = rows;
    m.K = K;
    switch (e) {
        case encoding::int8:
            m.codes.resize(size_t(rows * K));
            m.row_scales.resize(size_t(rows));
            EXPECT_EQ(cpu_linear_encode_int8(w.data(), rows, K, reinterpret_cast<int8_t*>(m.codes.data()),
                                             m.row_scales.data()), 0);
            m.item = make_item(m.codes.data(), m.row_scales.data(), rows, WEIGHT_KIND_INT8, 0, 1.0f);
            break;
        case encoding::e4m3_rows:
        case encoding::e5m2_rows:
        case encoding::e4m3_plain:
        case encoding::e5m2_plain: {
            const int32_t format = is_e4m3(e) ? 0 : 1;
            const bool scaled = e == encoding::e4m3_rows || e == encoding::e5m2_rows;
            m.codes.resize(size_t(rows * K));
            if (scaled) m.row_scales.resize(size_t(rows));
            EXPECT_EQ(cpu_linear_encode_fp8(w.data(), rows, K, format, m.codes.data(),
                                            scaled ? m.row_scales.data() : nullptr), 0);
            m.item = make_item(m.codes.data(), scaled ? m.row_scales.data() : nullptr, rows, WEIGHT_KIND_FP8, format,
                               1.0f);
            break;
        }
        case encoding::fp4_low:
        case encoding::fp4_high: {
            const int32_t format = e == encoding::fp4_low ? 0 : 1;
            m.codes.resize(size_t(rows * K / 2));
            m.block_scales.resize(size_t(cpu_linear_fp4_scale_bytes(rows, K)), 0xEE);
            EXPECT_EQ(cpu_linear_encode_fp4(w.data(), rows, K, format, m.codes.data(), m.block_scales.data(),
                                            &m.global_scale), 0);
            m.item = make_item(m.codes.data(), m.block_scales.data(), rows, WEIGHT_KIND_FP4, format, m.global_scale);
            break;
        }
    }
    return m;
}

// The bound on |w - w'| for weight (r, k), from the scales the encoder wrote.
double weight_bound(encoding e, const encoded_matrix& m, const std::vector<float>& w, int64_t r, int64_t k) {
    const double a = std::fabs(double(w[size_t(r * m.K + k)]));
    if (e == encoding::int8) return double(m.row_scales[size_t(r)]) / 2;
    if (is_fp4(e)) {
        const double step = e4m3_value(m.block_scales[size_t(fp4_scale_offset(r, k / 16, m.K))]) * m.global_scale;
        return step > 0 ? step * e2m1_half_spacing(a / step) : a;
    }
    const double s = m.row_scales.empty() ? 1.0 : double(m.row_scales[size_t(r)]);
    return s * (is_e4m3(e) ? e4m3_half_spacing(a / s) : e5m2_half_spacing(a / s));
}

struct dense_case {
    encoding enc;
    weight_set set;
};

std::string case_name(const ::testing::TestParamInfo<dense_case>& info) {
    return std::string(name_of(info.param.enc)) + "_" + name_of(info.param.set);
}

class DenseEncoder : public ::testing::TestWithParam<dense_case> {
protected:
    // FP4: 200 rows, so the last row of scale tiles is partly padding, and
    // K = 320, five tiles across.  The others: K = 261, a vector tail.
    int64_t rows() const { return is_fp4(GetParam().enc) ? 200 : 40; }
    int64_t K() const { return is_fp4(GetParam().enc) ? 320 : 261; }
};

TEST_P(DenseEncoder, DecodedWeightsAreWithinTheRoundingOfTheFormat) {
    const auto [enc, set] = GetParam();
    const int64_t rows = this->rows(), K = this->K();
    const std::vector<float> w = make_weights(set, rows, K, 7);
    const encoded_matrix m = encode(enc, w, rows, K);
    const std::vector<float> decoded = decoded_weights(m.item, K);
    int64_t bad = 0;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < K; ++k) {
            const double wr = w[size_t(r * K + k)], wd = decoded[size_t(r * K + k)];
            const double bound = weight_bound(enc, m, w, r, k) * (1 + 1e-12) + 1.01 * U * std::fabs(wd);
            if (!(std::fabs(wr - wd) <= bound) && bad++ < 5)
                ADD_FAILURE() << "weight (" << r << ", " << k << "): " << wr << " decodes to " << wd << ", off by "
                              << std::fabs(wr - wd) << " > bound " << bound;
        }
    EXPECT_EQ(bad, 0);
}

TEST_P(DenseEncoder, ProductIsWithinTheFormatErrorOfTheFloatProduct) {
    const auto [enc, set] = GetParam();
    const int64_t rows = this->rows(), K = this->K(), M = 3;
    const std::vector<float> w = make_weights(set, rows, K, 11);
    const encoded_matrix m = encode(enc, w, rows, K);
    const std::vector<float> decoded = decoded_weights(m.item, K);
    const std::vector<float> x = make_activations(M, K, 12);
    const std::vector<float> out = run(m.item, x, M, K);
    for (int64_t mi = 0; mi < M; ++mi)
        for (int64_t r = 0; r < rows; ++r) {
            const float* xm = x.data() + mi * K;
            double bound = summation_slack(decoded.data() + r * K, xm, K);
            for (int64_t k = 0; k < K; ++k)
                bound += (weight_bound(enc, m, w, r, k) * (1 + 1e-12) + 1.01 * U * std::fabs(decoded[size_t(r * K + k)])) *
                         std::fabs(double(xm[k]));
            const double exact = exact_dot(w.data() + r * K, xm, K), got = out[size_t(mi * rows + r)];
            EXPECT_LE(std::fabs(got - exact), bound) << "output (" << mi << ", " << r << "): " << got << " vs " << exact;
        }
}

TEST_P(DenseEncoder, ScalesAreChosenFromTheLargestMagnitude) {
    const auto [enc, set] = GetParam();
    const int64_t rows = this->rows(), K = this->K();
    const std::vector<float> w = make_weights(set, rows, K, 7);
    const encoded_matrix m = encode(enc, w, rows, K);
    auto amax = [&](int64_t begin, int64_t n) {
        float a = 0;
        for (int64_t i = begin; i < begin + n; ++i) a = std::max(a, std::fabs(w[size_t(i)]));
        return a;
    };
    if (enc == encoding::int8 || enc == encoding::e4m3_rows || enc == encoding::e5m2_rows) {
        const float top = enc == encoding::int8 ? 127.0f : enc == encoding::e4m3_rows ? 448.0f : 57344.0f;
        for (int64_t r = 0; r < rows; ++r) {
            const float a = amax(r * K, K);
            EXPECT_EQ(m.row_scales[size_t(r)], a > 0 ? a / top : 1.0f) << "row " << r;
        }
    }
    if (is_fp4(enc)) {
        const float a = amax(0, rows * K);
        ASSERT_EQ(m.global_scale, a / 2688.0f);  // the largest block scale lands on 448
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t i = 0; i < K / 16; ++i) {
                const double want = double(amax(r * K + i * 16, 16)) / (6.0 * m.global_scale);
                const double got = e4m3_value(m.block_scales[size_t(fp4_scale_offset(r, i, K))]);
                EXPECT_LE(std::fabs(got - want), e4m3_half_spacing(want) * (1 + 1e-12)) << "row " << r << " block " << i;
            }
        // Scales of the padding rows 200 ... 255 are zero.
        for (int64_t r = rows; r < 256; ++r)
            for (int64_t i = 0; i < K / 16; ++i) EXPECT_EQ(m.block_scales[size_t(fp4_scale_offset(r, i, K))], 0);
    }
}

std::vector<dense_case> all_cases() {
    std::vector<dense_case> cases;
    for (encoding e : {encoding::int8, encoding::e4m3_rows, encoding::e5m2_rows, encoding::e4m3_plain,
                       encoding::e5m2_plain, encoding::fp4_low, encoding::fp4_high})
        for (weight_set s : {weight_set::normal, weight_set::outliers, weight_set::zero_row, weight_set::tiny,
                             weight_set::wide})
            cases.push_back({e, s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, DenseEncoder, ::testing::ValuesIn(all_cases()), case_name);

// The two nibble orders hold the same codes, swapped within each byte.
TEST(Fp4Encoder, NibbleOrdersHoldTheSameCodesSwapped) {
    const int64_t rows = 3, K = 64;
    const std::vector<float> w = make_weights(weight_set::normal, rows, K, 3);
    const encoded_matrix low = encode(encoding::fp4_low, w, rows, K), high = encode(encoding::fp4_high, w, rows, K);
    ASSERT_EQ(low.block_scales, high.block_scales);
    for (size_t b = 0; b < low.codes.size(); ++b)
        EXPECT_EQ(low.codes[b], uint8_t(high.codes[b] << 4 | high.codes[b] >> 4)) << "byte " << b;
}

// Blocks whose scale rounds to 0 (a block far below the matrix's largest
// magnitude) encode as zeros, not as garbage codes.
TEST(Fp4Encoder, ABlockBelowTheScaleRangeEncodesAsZero) {
    const int64_t rows = 1, K = 64;
    std::vector<float> w(size_t(K), 1e-9f);
    w[0] = 1000.0f;  // g = 1000 / 2688; block 1's scale 1e-9 / (6 g) is far below 2^-9
    encoded_matrix m = encode(encoding::fp4_low, w, rows, K);
    EXPECT_EQ(m.block_scales[size_t(fp4_scale_offset(0, 1, K))], 0);
    for (int64_t b = 8; b < 16; ++b) EXPECT_EQ(m.codes[size_t(b)] & 0x77, 0) << "byte " << b;
    const std::vector<float> decoded = decoded_weights(m.item, K);
    EXPECT_EQ(decoded[0], 2688.0f * m.global_scale) << "the largest weight is 6 x 448 x g";
}

struct refusal_case {
    const char* what;
    int32_t (*call)();
};

float finite_w[128] = {};
float nan_w[128] = {0, 0, 0, NAN};
int8_t i8_out[128];
uint8_t u8_out[128 * 8];
float f_out[8];

const refusal_case REFUSALS[] = {
    {"int8 with a NaN", [] { return cpu_linear_encode_int8(nan_w, 2, 64, i8_out, f_out); }},
    {"int8 without row scales", [] { return cpu_linear_encode_int8(finite_w, 2, 64, i8_out, nullptr); }},
    {"int8 with negative rows", [] { return cpu_linear_encode_int8(finite_w, -1, 64, i8_out, f_out); }},
    {"fp8 format 2", [] { return cpu_linear_encode_fp8(finite_w, 2, 64, 2, u8_out, f_out); }},
    {"fp8 with an infinity", [] {
         float w[4] = {1, INFINITY, 0, 0};
         return cpu_linear_encode_fp8(w, 1, 4, 0, u8_out, f_out);
     }},
    {"fp4 with K = 96", [] {
         float g;
         return cpu_linear_encode_fp4(finite_w, 1, 96, 0, u8_out, u8_out + 64, &g);
     }},
    {"fp4 format 2", [] {
         float g;
         return cpu_linear_encode_fp4(finite_w, 2, 64, 2, u8_out, u8_out + 64, &g);
     }},
    {"fp4 with a NaN", [] {
         float g;
         return cpu_linear_encode_fp4(nan_w, 2, 64, 0, u8_out, u8_out + 64, &g);
     }},
};

TEST(DenseEncoderArguments, InvalidRequestsAreRefusedWithoutWriting) {
    for (const refusal_case& c : REFUSALS) {
        std::fill(std::begin(u8_out), std::end(u8_out), 0x5A);
        std::fill(std::begin(i8_out), std::end(i8_out), 0x5A);
        std::fill(std::begin(f_out), std::end(f_out), 42.0f);
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_TRUE(std::all_of(std::begin(u8_out), std::end(u8_out), [](uint8_t b) { return b == 0x5A; })) << c.what;
        EXPECT_TRUE(std::all_of(std::begin(i8_out), std::end(i8_out), [](int8_t b) { return b == 0x5A; })) << c.what;
        EXPECT_TRUE(std::all_of(std::begin(f_out), std::end(f_out), [](float f) { return f == 42.0f; })) << c.what;
    }
}

}  // namespace
