// The block-quantized encoders (ggml's quantizers for its types, the t128
// encoder) checked by decoding through cpu_linear.
//
// The bounds:
//   Q8_0   per weight |w - w'| <= (a / 127) (1/2 + 127 * 2^-11), a the block's
//          largest |w|: half a step, plus the half-precision rounding of the
//          block scale over 127 steps;
//   t128   per weight |w - w'| <= min(|w|, ||w| - d|), the nearest of -d, 0,
//          +d, with d the block's mean |w| to half precision (relative 2^-11);
//   Q4_K, Q5_K, Q6_K, IQ3_S, IQ2_S: ggml's quantizers search their scales,
//          so they have no per-weight bound; per row the relative RMS error
//          ||w - w'|| / ||w|| of normally distributed weights stays below
//          the type's rho (table below: measured values rounded up).
// For a product the activations are quantized too (Q8_K: within half a step
// a / 127 of the block's largest |x|; Q8_0 also its half-precision scale), so
// |out - w.x| <= sum |w - w'| |x| (or rho ||w|| ||x||) + sum |w'| |x - x'|
// + float summation slack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "through_library.h"

namespace {

using namespace encoder_testing;

// The form cpu_linear gives the activations a type's rows are dotted with.
enum class act_form { q8_k, q8_0, q8_1, f16, bf16 };

struct quant_type {
    const char* name;
    int32_t id;
    int64_t block_elems;
    int64_t block_bytes;
    act_form act;
    double rho;  // relative RMS error bound per row; 0: a per-weight bound applies
};

// rho: the largest relative RMS error measured on the normal weights of the
// test (24 rows, K = 512: Q4_K 0.0747, Q5_K 0.0385, Q6_K 0.0184, IQ3_S 0.178,
// IQ2_S 0.287, Q4_0 0.0917, Q4_1 0.0819, Q5_0 0.0451, Q5_1 0.0400, Q2_K 0.320,
// Q3_K 0.163, IQ2_XXS 0.360, IQ2_XS 0.319, IQ3_XXS 0.232, IQ1_S 0.509, IQ4_NL
// 0.0807, IQ4_XS 0.0810, IQ1_M 0.630, MXFP4 0.122, NVFP4 0.110, Q1_0 0.625,
// Q2_0 0.758; the ternary TQ1_0 and TQ2_0 0.891, whose scale is the block's
// largest |w|), times 1.15, rounded up.
constexpr quant_type TYPES[] = {
    {"Q8_0", 8, 32, 34, act_form::q8_0, 0.0},
    {"Q4_K", 12, 256, 144, act_form::q8_k, 0.086},
    {"Q5_K", 13, 256, 176, act_form::q8_k, 0.045},
    {"Q6_K", 14, 256, 210, act_form::q8_k, 0.022},
    {"IQ3_S", 21, 256, 110, act_form::q8_k, 0.205},
    {"IQ2_S", 22, 256, 82, act_form::q8_k, 0.331},
    {"t128", 143, 128, 28, act_form::q8_k, 0.0},
    {"F16", 1, 1, 2, act_form::f16, 0.0},
    {"BF16", 30, 1, 2, act_form::bf16, 0.0},
    {"Q4_0", 2, 32, 18, act_form::q8_0, 0.106},
    {"Q4_1", 3, 32, 20, act_form::q8_1, 0.095},
    {"Q5_0", 6, 32, 22, act_form::q8_0, 0.052},
    {"Q5_1", 7, 32, 24, act_form::q8_1, 0.046},
    {"Q2_K", 10, 256, 84, act_form::q8_k, 0.369},
    {"Q3_K", 11, 256, 110, act_form::q8_k, 0.188},
    {"IQ2_XXS", 16, 256, 66, act_form::q8_k, 0.414},
    {"IQ2_XS", 17, 256, 74, act_form::q8_k, 0.368},
    {"IQ3_XXS", 18, 256, 98, act_form::q8_k, 0.267},
    {"IQ1_S", 19, 256, 50, act_form::q8_k, 0.585},
    {"IQ4_NL", 20, 32, 18, act_form::q8_0, 0.093},
    {"IQ4_XS", 23, 256, 136, act_form::q8_k, 0.094},
    {"IQ1_M", 29, 256, 56, act_form::q8_k, 0.725},
    {"TQ1_0", 34, 256, 54, act_form::q8_k, 1.026},
    {"TQ2_0", 35, 256, 66, act_form::q8_k, 1.026},
    {"MXFP4", 39, 32, 17, act_form::q8_0, 0.141},
    {"NVFP4", 40, 64, 36, act_form::q8_0, 0.128},
    {"Q1_0", 41, 128, 18, act_form::q8_0, 0.719},
    {"Q2_0", 42, 64, 18, act_form::q8_0, 0.872},
};

bool half_scaled_blocks(act_form f) { return f == act_form::q8_0 || f == act_form::q8_1; }

float half_to_float(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const double mag = e ? std::ldexp(1.0 + m / 1024.0, e - 15) : std::ldexp(m / 1024.0, -14);
    return float((h & 0x8000) ? -mag : mag);
}

struct encoded_blocks {
    std::vector<uint8_t> bytes;
    linear_item item{};
};

encoded_blocks encode(const quant_type& t, const std::vector<float>& w, int64_t rows, int64_t K) {
    encoded_blocks e;
    const int64_t n = cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, t.id, rows, K);
    EXPECT_EQ(n, rows * (K / t.block_elems) * t.block_bytes);
    e.bytes.assign(size_t(n), 0xCC);
    EXPECT_EQ(cpu_linear_encode_quant(t.id, w.data(), rows, K, e.bytes.data()), 0);
    e.item = make_item(e.bytes.data(), nullptr, rows, WEIGHT_KIND_QUANT, t.id, 0.0f);
    return e;
}

std::vector<float> decode(const quant_type& t, const encoded_blocks& e, int64_t rows, int64_t K) {
    std::vector<float> w(size_t(rows * K));
    EXPECT_EQ(cpu_linear_decode_quant(t.id, e.bytes.data(), rows, K, w.data()), 0);
    return w;
}

// The per-weight bound of Q8_0, t128, F16 and BF16 (-1 for the searched
// types): F16 rounds to nearest within 2^-11 of |w| (normal range) or half
// its smallest step, BF16 within 2^-8 of |w|.
double weight_bound(const quant_type& t, const encoded_blocks& e, const std::vector<float>& w, int64_t r, int64_t k,
                    int64_t K) {
    const double a = std::fabs(double(w[size_t(r * K + k)]));
    if (t.id == 8) {
        double amax = 0;
        for (int64_t i = k / 32 * 32; i < k / 32 * 32 + 32; ++i) amax = std::max(amax, std::fabs(double(w[size_t(r * K + i)])));
        return amax / 127 * (0.5 + 127 * 0x1p-11) * (1 + 0x1p-20);
    }
    if (t.id == 1) return a * 0x1p-11 + 0x1p-25;
    if (t.id == 30) return a * 0x1p-8;
    if (t.id == 143) {
        const uint8_t* block = e.bytes.data() + (r * K + k) / 128 * 28;
        const double d = half_to_float(uint16_t(block[26] | block[27] << 8));
        return std::min(a, std::fabs(a - d)) * (1 + 1e-12);
    }
    return -1;
}

// The most that quantizing activation k of row x can move it.
double activation_bound(const quant_type& t, const float* x, int64_t k) {
    if (t.act == act_form::f16) return std::fabs(double(x[k])) * 0x1p-11 + 0x1p-25;
    if (t.act == act_form::bf16) return std::fabs(double(x[k])) * 0x1p-8;
    const bool half_scaled = half_scaled_blocks(t.act);
    const int64_t n = half_scaled ? 32 : 256;
    double amax = 0;
    for (int64_t i = k / n * n; i < k / n * n + n; ++i) amax = std::max(amax, std::fabs(double(x[i])));
    const double half_step = amax / 127 * 0.5;
    return (half_scaled ? half_step + amax / 127 * 127 * 0x1p-11 : half_step) * (1 + 0x1p-16);
}

class QuantEncoder : public ::testing::TestWithParam<quant_type> {
protected:
    static constexpr int64_t ROWS = 24, K = 512;
};

TEST_P(QuantEncoder, TheLibraryReadsTheWeightsTheDecoderGives) {
    const quant_type& t = GetParam();
    const std::vector<float> w = make_weights(weight_set::normal, ROWS, K, 21);
    const encoded_blocks e = encode(t, w, ROWS, K);
    const std::vector<float> decoded = decode(t, e, ROWS, K), through = decoded_weights(e.item, K);
    // A one-hot activation row quantizes to 1 within 2^-23 (Q8_K), exactly
    // (F16, BF16), or within the half-precision rounding of 1/127 (Q8_0,
    // Q8_1: whose block sum s, also in half precision, meets the rows'
    // offset m, a part of the row's largest weight); the dot routines then
    // round their scale products, a few units of the row's largest weight.
    const double relative = half_scaled_blocks(t.act) ? 0x1p-11 + 0x1p-20 : 0x1p-20;
    const double of_max = t.act == act_form::q8_1 ? 0x1p-10 : 0x1p-18;
    for (int64_t r = 0; r < ROWS; ++r) {
        double row_max = 0;
        for (int64_t k = 0; k < K; ++k) row_max = std::max(row_max, std::fabs(double(decoded[size_t(r * K + k)])));
        for (int64_t k = 0; k < K; ++k) {
            const double want = decoded[size_t(r * K + k)], got = through[size_t(r * K + k)];
            ASSERT_LE(std::fabs(got - want), relative * std::fabs(want) + of_max * row_max)
                << t.name << " weight (" << r << ", " << k << ")";
        }
    }
}

TEST_P(QuantEncoder, DecodedWeightsAreWithinTheErrorOfTheFormat) {
    const quant_type& t = GetParam();
    for (weight_set set : {weight_set::normal, weight_set::outliers, weight_set::zero_row}) {
        const std::vector<float> w = make_weights(set, ROWS, K, 22);
        const encoded_blocks e = encode(t, w, ROWS, K);
        const std::vector<float> decoded = decode(t, e, ROWS, K);
        double worst_rho = 0;
        for (int64_t r = 0; r < ROWS; ++r) {
            double err2 = 0, norm2 = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double wr = w[size_t(r * K + k)], wd = decoded[size_t(r * K + k)];
                err2 += (wr - wd) * (wr - wd);
                norm2 += wr * wr;
                const double bound = weight_bound(t, e, w, r, k, K);
                if (bound >= 0) {
                    ASSERT_LE(std::fabs(wr - wd), bound)
                        << t.name << " " << name_of(set) << " weight (" << r << ", " << k << "): " << wr << " -> " << wd;
                }
            }
            if (t.rho > 0 && set == weight_set::normal) {
                worst_rho = std::max(worst_rho, std::sqrt(err2 / norm2));
                EXPECT_LE(std::sqrt(err2), t.rho * std::sqrt(norm2)) << t.name << " row " << r;
            }
            if (norm2 == 0) {
                EXPECT_EQ(err2, 0.0) << t.name << " " << name_of(set) << ": zero row " << r;
            }
        }
        if (t.rho > 0 && set == weight_set::normal)
            RecordProperty(std::string(t.name) + "_worst_relative_rms_error", std::to_string(worst_rho));
    }
}

TEST_P(QuantEncoder, ProductIsWithinTheFormatErrorOfTheFloatProduct) {
    const quant_type& t = GetParam();
    const int64_t M = 3;
    const std::vector<float> w = make_weights(weight_set::normal, ROWS, K, 23);
    const encoded_blocks e = encode(t, w, ROWS, K);
    const std::vector<float> decoded = decode(t, e, ROWS, K);
    const std::vector<float> x = make_activations(M, K, 24);
    const std::vector<float> out = run(e.item, x, M, K);
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < ROWS; ++r) {
            const float *xm = x.data() + m * K, *wr = w.data() + r * K, *wd = decoded.data() + r * K;
            double bound = summation_slack(wd, xm, K), wnorm2 = 0, xnorm2 = 0;
            for (int64_t k = 0; k < K; ++k) {
                bound += std::fabs(double(wd[k])) * activation_bound(t, xm, k);
                const double b = weight_bound(t, e, w, r, k, K);
                if (b >= 0) bound += b * std::fabs(double(xm[k]));
                wnorm2 += double(wr[k]) * wr[k];
                xnorm2 += double(xm[k]) * xm[k];
            }
            if (t.rho > 0) bound += t.rho * std::sqrt(wnorm2) * std::sqrt(xnorm2);
            const double exact = exact_dot(wr, xm, K), got = out[size_t(m * ROWS + r)];
            EXPECT_LE(std::fabs(got - exact), bound) << t.name << " output (" << m << ", " << r << ")";
        }
}

TEST_P(QuantEncoder, RowsEncodeIndependently) {
    const quant_type& t = GetParam();
    const std::vector<float> w = make_weights(weight_set::outliers, ROWS, K, 25);
    const encoded_blocks whole = encode(t, w, ROWS, K);
    const int64_t split = 10, row_bytes = K / t.block_elems * t.block_bytes;
    std::vector<uint8_t> parts(whole.bytes.size());
    ASSERT_EQ(cpu_linear_encode_quant(t.id, w.data(), split, K, parts.data()), 0);
    ASSERT_EQ(cpu_linear_encode_quant(t.id, w.data() + split * K, ROWS - split, K, parts.data() + split * row_bytes), 0);
    EXPECT_EQ(parts, whole.bytes) << t.name;
}

TEST_P(QuantEncoder, KThatIsNotWholeBlocksAndNonFiniteWeightsAreRefused) {
    const quant_type& t = GetParam();
    std::vector<uint8_t> dst(4096, 0x77);
    if (t.block_elems > 1) {  // F16 and BF16 take every K
        const int64_t K_bad = t.block_elems + t.block_elems / 2;
        std::vector<float> w(size_t(2 * K_bad), 0.5f);
        EXPECT_EQ(cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, t.id, 2, K_bad), -1);
        EXPECT_EQ(cpu_linear_encode_quant(t.id, w.data(), 2, K_bad, dst.data()), 1);
        EXPECT_EQ(cpu_linear_decode_quant(t.id, dst.data(), 2, K_bad, w.data()), 1);
    }
    const int64_t K_good = t.block_elems * (t.block_elems > 1 ? 1 : 8);
    std::vector<float> bad(size_t(2 * K_good), 0.5f);
    bad[size_t(K_good + 3)] = NAN;
    EXPECT_EQ(cpu_linear_encode_quant(t.id, bad.data(), 2, K_good, dst.data()), 1);
    bad[size_t(K_good + 3)] = -INFINITY;
    EXPECT_EQ(cpu_linear_encode_quant(t.id, bad.data(), 2, K_good, dst.data()), 1);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0x77; })) << t.name;
}

// Weights whose block scales the format cannot represent are refused, and
// nothing is written; all others are encoded as ggml encodes them.  The
// largest magnitude is swept over the range where the half-precision block
// scales of ggml's types overflow (from 8.3e6 for Q8_0 to some 3e8 for Q6_K)
// and on to where ggml's IQ searches abort the process (from 8e12), in a
// smooth row and in one block of large values among normal ones.  Below
// 1e10, ggml's own quantizer (this program's copy) is the oracle: refused
// exactly when its blocks decode to a weight that is not finite.
TEST_P(QuantEncoder, RefusedExactlyWhenABlockScaleCannotBeRepresented) {
    const quant_type& t = GetParam();
    constexpr int64_t rows = 2, K = 512;
    const double magnitudes[] = {1,     4096, 65504, 1e6,  8.3e6, 8.4e6, 3e7,   6e7,   1.2e8, 3e8,
                                 1e9,   1e10, 2e10,  1e12, 8e12,  1e13,  1e20,  3e38};
    const std::vector<float> normal = make_weights(weight_set::normal, rows, K, 27);
    const int64_t row_bytes = K / t.block_elems * t.block_bytes;
    for (const double a : magnitudes)
        for (const bool one_block : {false, true}) {
            std::vector<float> w = normal;
            // The host's probe: a * sin(0.7 i) over the whole matrix, or over
            // the second block of row 1 only.
            // (A block of at least 32 weights: F16 and BF16 have blocks of one.)
            const int64_t span = std::max<int64_t>(t.block_elems, 32);
            const int64_t from = one_block ? K + span : 0, to = one_block ? from + span : rows * K;
            for (int64_t i = from; i < to; ++i) w[size_t(i)] = float(a * std::sin(double(i - from) * 0.7));
            SCOPED_TRACE(std::string(t.name) + " largest |w| " + std::to_string(a) + (one_block ? " in one block" : ""));
            std::vector<uint8_t> got(size_t(rows * row_bytes), 0x5A);
            const int32_t status = cpu_linear_encode_quant(t.id, w.data(), rows, K, got.data());
            ASSERT_TRUE(status == 0 || status == 1) << status;
            if (status == 1) {
                EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0x5A; })) << "written";
            } else {
                std::vector<float> back(size_t(rows * K));
                ASSERT_EQ(cpu_linear_decode_quant(t.id, got.data(), rows, K, back.data()), 0);
                EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](float v) { return std::isfinite(v); }))
                    << "accepted, but a block scale is not finite";
            }
            if (t.id == 143 || a > 1e10) {
                // t128 saturates its scale; beyond 1e10 no ggml type can.
                EXPECT_EQ(status, t.id == 143 ? 0 : 1);
                continue;
            }
            std::vector<uint8_t> want(got.size());
            // The types whose quantizers need an importance matrix get ones,
            // as the encoders give them.
            const std::vector<float> ones(size_t(K), 1.0f);
            ggml_quantize_chunk(ggml_type(t.id), w.data(), want.data(), 0, rows, K,
                                ggml_quantize_requires_imatrix(ggml_type(t.id)) ? ones.data() : nullptr);
            std::vector<float> ggml_back(size_t(rows * K));
            ggml_get_type_traits(ggml_type(t.id))->to_float(want.data(), ggml_back.data(), rows * K);
            const bool representable =
                std::all_of(ggml_back.begin(), ggml_back.end(), [](float v) { return std::isfinite(v); });
            EXPECT_EQ(status, representable ? 0 : 1);
            if (status == 0) {
                EXPECT_EQ(got, want) << "not ggml's blocks";
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Types, QuantEncoder, ::testing::ValuesIn(TYPES),
                         [](const auto& info) { return std::string(info.param.name); });

// The t128 scale is the block's mean magnitude, to half precision.
TEST(T128Encoder, ScaleIsTheMeanMagnitudeInHalfPrecision) {
    const int64_t rows = 4, K = 256;
    for (weight_set set : {weight_set::normal, weight_set::outliers, weight_set::wide}) {
        const std::vector<float> w = make_weights(set, rows, K, 26);
        const encoded_blocks e = encode(TYPES[6], w, rows, K);
        for (int64_t b = 0; b < rows * K / 128; ++b) {
            double mean = 0;
            for (int64_t i = 0; i < 128; ++i) mean += std::fabs(double(w[size_t(b * 128 + i)])) / 128;
            const uint8_t* block = e.bytes.data() + b * 28;
            const double d = half_to_float(uint16_t(block[26] | block[27] << 8));
            EXPECT_LE(std::fabs(d - std::min(mean, 65504.0)), 0x1p-11 * mean) << name_of(set) << " block " << b;
        }
    }
}

// A block of zeros has d = 0 and every digit 1: the smallest byte for five
// digits 1 is ceil(256 * 121 / 243) = 128, for four ceil(256 * 120 / 243) = 127.
TEST(T128Encoder, ZeroBlockHasZeroScaleAndZeroDigits) {
    std::vector<float> w(128, 0.0f);
    encoded_blocks e = encode(TYPES[6], w, 1, 128);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(e.bytes[size_t(i)], i < 24 ? 128 : 127) << "byte " << i;
    EXPECT_EQ(e.bytes[26], 0);
    EXPECT_EQ(e.bytes[27], 0);
}

struct size_case {
    int32_t kind, format;
    int64_t rows, K, bytes;
};

TEST(WeightBytes, CountsEveryEncoding) {
    const size_case cases[] = {
        {0, 12, 10, 4096, 23040},  {0, 8, 3, 64, 204},       {0, 13, 1, 256, 176},  {0, 14, 2, 512, 840},
        {0, 21, 1, 256, 110},      {0, 22, 1, 256, 82},      {0, 143, 2, 384, 168}, {0, 9, 1, 256, -1},
        {0, 12, 1, 128, -1},       {1, 7, 5, 33, 165},       {2, 0, 5, 33, 165},    {2, 2, 5, 33, -1},
        {3, 1, 200, 256, 25600},   {3, 0, 2, 96, -1},        {3, 2, 2, 64, -1},     {4, 0, 1, 64, -1},
        {1, 0, -1, 64, -1},        {1, 0, 0, 64, 0},
    };
    for (const size_case& c : cases)
        EXPECT_EQ(cpu_linear_weight_bytes(c.kind, c.format, c.rows, c.K), c.bytes)
            << "kind " << c.kind << " format " << c.format << " rows " << c.rows << " K " << c.K;
    EXPECT_EQ(cpu_linear_fp4_scale_bytes(200, 256), 2 * 4 * 512);
    EXPECT_EQ(cpu_linear_fp4_scale_bytes(128, 64), 512);
    EXPECT_EQ(cpu_linear_fp4_scale_bytes(1, 96), -1);
}

}  // namespace
