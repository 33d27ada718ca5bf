// Dense results (int8, E4M3, E5M2, FP4) through cpu_linear, bit for bit
// against the scalar reference: tables of edge cases and random shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "cpu_linear.h"
#include "dense_fixture.h"

using namespace testing_util;

namespace {

// Runs one request and compares every item with the reference.
void expect_exact(std::vector<dense_matrix>& ms, const float* x, int64_t M, int64_t K, int32_t threads) {
    std::vector<linear_item> items;
    for (auto& m : ms) items.push_back(m.item(M));
    ASSERT_EQ(cpu_linear(x, M, K, int32_t(items.size()), items.data(), threads), 0);
    for (size_t i = 0; i < ms.size(); ++i) {
        const auto expected = ref::dense_output(items[i], x, M, K);
        EXPECT_TRUE(bits_equal(expected.data(), ms[i].out->data(), expected.size()))
            << "item " << i << " kind " << ms[i].kind << " format " << ms[i].format << " M " << M << " K " << K;
        EXPECT_TRUE(ms[i].out->guards_intact()) << "item " << i;
    }
}

struct family { int32_t kind, format; const char* name; };
const family byte_families[] = {{WEIGHT_KIND_INT8, 0, "int8"}, {WEIGHT_KIND_FP8, 0, "e4m3"}, {WEIGHT_KIND_FP8, 1, "e5m2"}};

TEST(Dense, ShapesAroundTheVectorStepAndGroups) {
    // K below, at and above the step of 8 with and without tail; M across
    // the group sizes of every routine; per-row and global scales.
    std::mt19937 rng(10);
    for (const family& f : byte_families)
        for (int64_t K : {0, 1, 5, 8, 13, 16, 19, 64, 67})
            for (int64_t M : {0, 1, 2, 5, 6, 7, 9, 13, 23})
                for (bool per_row : {false, true}) {
                    SCOPED_TRACE(std::string(f.name) + " K " + std::to_string(K) + " M " + std::to_string(M));
                    std::vector<float> x = random_floats(rng, size_t(M * K));
                    std::vector<dense_matrix> ms;
                    ms.push_back(random_dense(rng, f.kind, f.format, 37, K, per_row));
                    expect_exact(ms, x.data(), M, K, 1);
                }
}

TEST(Dense, Fp4ShapesAndNibbleOrders) {
    std::mt19937 rng(11);
    for (int32_t format : {0, 1})
        for (int64_t K : {0, 64, 128, 320})
            for (int64_t M : {0, 1, 2, 5, 7, 8, 9, 13})
                for (int64_t rows : {1, 17, 130}) {
                    SCOPED_TRACE("format " + std::to_string(format) + " K " + std::to_string(K) + " M " +
                                 std::to_string(M) + " rows " + std::to_string(rows));
                    std::vector<float> x = random_floats(rng, size_t(M * K));
                    std::vector<dense_matrix> ms;
                    ms.push_back(random_dense(rng, WEIGHT_KIND_FP4, format, rows, K, false));
                    expect_exact(ms, x.data(), M, K, 1);
                }
}

// One weight code against activation 1.0 with K = 1 and global_scale 1.
float one_code_output(int32_t kind, int32_t format, uint8_t code, float act) {
    uint8_t w = code;
    float out = 0;
    linear_item it{};
    it.weights = &w;
    it.out = &out;
    it.rows = 1;
    it.kind = kind;
    it.format = format;
    it.global_scale = 1.0f;
    EXPECT_EQ(cpu_linear(&act, 1, 1, 1, &it, 1), 0);
    return out;
}

TEST(Dense, TellingCodes) {
    const float inf = std::numeric_limits<float>::infinity();
    struct { uint8_t code; float int8, e4m3, e5m2; } cases[] = {
        {0x00, 0, 0, 0},
        {0x80, -128, -0.0f, -0.0f},
        {0x01, 1, 0x1p-9f, 0x1p-16f},
        {0x04, 4, 0x1p-7f, 0x1p-14f},
        {0x08, 8, 0x1p-6f, 0x1p-13f},
        {0x38, 56, 1.0f, 0.5f},
        {0x3C, 60, 1.5f, 1.0f},
        {0x7B, 123, 352.0f, 57344.0f},
        {0x7C, 124, 384.0f, inf},
        {0x7E, 126, 448.0f, NAN},
        {0x7F, 127, 480.0f, NAN},
        {0xB8, -72, -1.0f, -0.5f},
        {0xFC, -4, -384.0f, -inf},
        {0xFF, -1, -480.0f, NAN},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.code);
        const float i8 = one_code_output(WEIGHT_KIND_INT8, 0, c.code, 1.0f);
        const float e4 = one_code_output(WEIGHT_KIND_FP8, 0, c.code, 1.0f);
        const float e5 = one_code_output(WEIGHT_KIND_FP8, 1, c.code, 1.0f);
        EXPECT_TRUE(bits_equal(&c.int8, &i8, 1));
        // A lone product through the tail: the sum starts at +0.0, so -0.0 weights give +0.0.
        const float e4_expected = c.e4m3 == 0 ? 0.0f : c.e4m3;
        const float e5_expected = std::isnan(c.e5m2) ? c.e5m2 : (c.e5m2 == 0 ? 0.0f : c.e5m2);
        EXPECT_TRUE(bits_equal(&e4_expected, &e4, 1)) << "e4m3";
        if (std::isnan(e5_expected)) {
            EXPECT_TRUE(std::isnan(e5)) << "e5m2 NaN";
        } else {
            EXPECT_TRUE(bits_equal(&e5_expected, &e5, 1)) << "e5m2";
        }
    }
    // An E5M2 infinity times zero is NaN; times two it stays infinite.
    EXPECT_TRUE(std::isnan(one_code_output(WEIGHT_KIND_FP8, 1, 0x7C, 0.0f)));
    EXPECT_EQ(one_code_output(WEIGHT_KIND_FP8, 1, 0x7C, 2.0f), inf);
}

TEST(Dense, TellingCodesInTheVectorPart) {
    // Every code at every lane position of a step, against the reference.
    std::mt19937 rng(12);
    for (const family& f : byte_families) {
        dense_matrix d;
        d.kind = f.kind;
        d.format = f.format;
        d.K = 24;
        d.rows = 256;
        for (int r = 0; r < 256; ++r)
            for (int k = 0; k < 24; ++k) d.weights.push_back(uint8_t(k % 8 == r % 8 ? r : (r * 7 + k) % 256));
        d.global_scale = 1.0f;
        std::vector<float> x = random_floats(rng, 24 * 9);
        std::vector<dense_matrix> ms;
        ms.push_back(std::move(d));
        // NaNs compare by bits too: the reference and the kernels give the same NaN payloads
        // only if both propagate the same operand, so compare NaN-ness for E5M2.
        std::vector<linear_item> items{ms[0].item(9)};
        ASSERT_EQ(cpu_linear(x.data(), 9, 24, 1, items.data(), 1), 0);
        const auto expected = ref::dense_output(items[0], x.data(), 9, 24);
        for (size_t i = 0; i < expected.size(); ++i) {
            const float a = ms[0].out->data()[i];
            if (std::isnan(expected[i])) {
                EXPECT_TRUE(std::isnan(a)) << f.name << " element " << i;
            } else {
                EXPECT_TRUE(bits_equal(&expected[i], &a, 1)) << f.name << " element " << i;
            }
        }
    }
}

TEST(Dense, SpecialValuesFlowIntoSums) {
    std::mt19937 rng(13);
    const int64_t K = 19, M = 9;
    // An infinity in activation row 4 affects only that output row.
    std::vector<float> x = random_floats(rng, size_t(M * K));
    x[4 * K + 3] = std::numeric_limits<float>::infinity();
    dense_matrix d = random_dense(rng, WEIGHT_KIND_INT8, 0, 20, K, true);
    linear_item it = d.item(M);
    ASSERT_EQ(cpu_linear(x.data(), M, K, 1, &it, 2), 0);
    const auto expected = ref::dense_output(it, x.data(), M, K);
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < 20; ++r) {
            const float v = d.out->data()[m * 20 + r];
            if (m != 4) {
                EXPECT_TRUE(std::isfinite(v)) << m << "," << r;
            }
            // Row 4 itself: each of its outputs is what the reference gives
            // (an infinity, or NaN where a zero weight meets it).
            EXPECT_EQ(std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(expected[size_t(m * 20 + r)]))
                << m << "," << r;
        }
    // Every product -0.0: the sums start at +0.0, so the result is +0.0.
    std::vector<float> negx(static_cast<size_t>(M * K), -1.0f);
    dense_matrix z;
    z.kind = WEIGHT_KIND_INT8;
    z.rows = 1;
    z.K = K;
    z.weights.assign(static_cast<size_t>(K), 0);
    z.global_scale = 1.0f;
    linear_item zi = z.item(M);
    ASSERT_EQ(cpu_linear(negx.data(), M, K, 1, &zi, 1), 0);
    for (int64_t m = 0; m < M; ++m) EXPECT_EQ(std::bit_cast<uint32_t>(z.out->data()[m]), 0u);
    // An E5M2 NaN code anywhere in a row makes that row NaN for every activation row.
    dense_matrix n = random_dense(rng, WEIGHT_KIND_FP8, 1, 3, K, false);
    n.weights[size_t(1 * K + 17)] = 0x7E;
    linear_item ni = n.item(M);
    ASSERT_EQ(cpu_linear(x.data(), M, K, 1, &ni, 1), 0);
    for (int64_t m = 0; m < M; ++m) EXPECT_TRUE(std::isnan(n.out->data()[m * 3 + 1]));
}

// The byte 0x3C is 1.5 in E4M3 and 1.0 in E5M2; E4M3 has no NaN (0x7F is
// 480); the factor 256 of E4M3 applies to a per-row scale as well: 0x38
// (1.0) with a row scale of 3 gives 3.
TEST(Dense, Fp8CodesAndTheE4M3Factor) {
    EXPECT_EQ(one_code_output(WEIGHT_KIND_FP8, 0, 0x7F, 1.0f), 480.0f);
    EXPECT_EQ(one_code_output(WEIGHT_KIND_FP8, 1, 0x3C, 1.0f), 1.0f);
    EXPECT_EQ(one_code_output(WEIGHT_KIND_FP8, 0, 0x3C, 1.0f), 1.5f);
    uint8_t w = 0x38;
    float out = 0, act = 1.0f, scale = 3.0f;
    linear_item it{};
    it.weights = &w;
    it.scales = &scale;
    it.out = &out;
    it.rows = 1;
    it.kind = WEIGHT_KIND_FP8;
    it.global_scale = 100.0f;
    ASSERT_EQ(cpu_linear(&act, 1, 1, 1, &it, 1), 0);
    EXPECT_EQ(out, 3.0f);
}

TEST(Dense, Fp4NibbleOrderAndScales) {
    // K = 64, every byte 0x21 (low nibble 0.5, high nibble 1.0), scales 1.0.
    for (int32_t format : {0, 1}) {
        std::vector<uint8_t> w(32, 0x21), scales(512, 0);
        for (int i = 0; i < 4; ++i) scales[size_t(i)] = 0x38;
        std::vector<float> x(64 * 2);
        for (int k = 0; k < 64; ++k) {
            x[size_t(k)] = k % 2 == 0 ? 1.0f : 0.0f;
            x[size_t(64 + k)] = 1.0f;
        }
        float out[2] = {0, 0};
        linear_item it{};
        it.weights = w.data();
        it.scales = scales.data();
        it.out = out;
        it.rows = 1;
        it.kind = WEIGHT_KIND_FP4;
        it.format = format;
        it.global_scale = 1.0f;
        ASSERT_EQ(cpu_linear(x.data(), 2, 64, 1, &it, 1), 0);
        EXPECT_EQ(out[0], format == 0 ? 16.0f : 32.0f);
        EXPECT_EQ(out[1], 48.0f);
        // Scale bytes: 0x00 silences the block, 0xB8 is -1, 0x7F is 480;
        // code 8 (negative zero) contributes nothing.
        scales[0] = 0x00;
        scales[1] = 0xB8;
        scales[2] = 0x7F;
        w[24] = 0x88;
        ASSERT_EQ(cpu_linear(x.data(), 2, 64, 1, &it, 1), 0);
        EXPECT_EQ(out[1], -12.0f + 5760.0f + 10.5f);  // blocks 1, 2, 3
    }
}

TEST(Dense, Fp4ScaleDataEndsAtPageAndPaddingIsIgnored) {
    // N = 200, K = 256: two rows of four tiles; the bytes of rows 200..255
    // are padding and may hold anything.  One thread at one activation row
    // fetches ahead the rows (and scales) of the next chunk up to the last.
    std::mt19937 rng(14);
    const int64_t N = 200, K = 256;
    const size_t scale_bytes = size_t((N + 127) / 128 * (K / 64) * 512);
    ASSERT_EQ(scale_bytes, 8u * 512u);
    struct { int64_t M; int32_t threads; } runs[] = {{3, 4}, {1, 1}};
    for (auto run : runs) {
        const int64_t M = run.M;
        SCOPED_TRACE("M " + std::to_string(M));
        dense_matrix d = random_dense(rng, WEIGHT_KIND_FP4, 0, N, K, false);
        page_end_buffer scales(scale_bytes);
        std::copy(d.block_scales.begin(), d.block_scales.end(), scales.data());
        page_end_buffer weights(d.weights.size());
        std::copy(d.weights.begin(), d.weights.end(), weights.data());
        std::vector<float> x = random_floats(rng, size_t(M * K));
        guarded_output out1(static_cast<size_t>(M * N)), out2(static_cast<size_t>(M * N));
        linear_item it{};
        it.weights = weights.data();
        it.scales = scales.data();
        it.out = out1.data();
        it.rows = N;
        it.kind = WEIGHT_KIND_FP4;
        it.global_scale = 0.5f;
        ASSERT_EQ(cpu_linear(x.data(), M, K, 1, &it, run.threads), 0);
        const auto expected = ref::dense_output(it, x.data(), M, K);
        EXPECT_TRUE(bits_equal(expected.data(), out1.data(), expected.size()));
        // Scramble every padding byte: the results stay the same.
        for (int64_t j = N; j < 256; ++j)
            for (int64_t i = 0; i < K / 16; ++i) scales.data()[ref::fp4_scale_offset(j, i, K)] ^= 0x5A;
        it.out = out2.data();
        ASSERT_EQ(cpu_linear(x.data(), M, K, 1, &it, run.threads), 0);
        EXPECT_TRUE(bits_equal(out1.data(), out2.data(), size_t(M * N)));
    }
}

TEST(Dense, InputsEndingAtAnInaccessiblePage) {
    // One thread at one or two activation rows runs the tiles that read
    // 32 codes at a time and fetch ahead the rows of the next chunk.
    std::mt19937 rng(15);
    struct { int64_t M; int32_t threads; } runs[] = {{7, 3}, {1, 1}, {2, 1}};
    for (const family& f : byte_families)
        for (int64_t K : {13, 64, 4099})
            for (auto run : runs) {
                const int64_t M = run.M, N = 19;
                dense_matrix d = random_dense(rng, f.kind, f.format, N, K, true);
                page_end_buffer w(d.weights.size()), x(static_cast<size_t>(M * K) * sizeof(float));
                std::copy(d.weights.begin(), d.weights.end(), w.data());
                std::vector<float> xv = random_floats(rng, size_t(M * K));
                std::copy(xv.begin(), xv.end(), x.as<float>());
                linear_item it = d.item(M);
                it.weights = w.data();
                ASSERT_EQ(cpu_linear(x.as<float>(), M, K, 1, &it, run.threads), 0);
                const auto expected = ref::dense_output(it, xv.data(), M, K);
                EXPECT_TRUE(bits_equal(expected.data(), d.out->data(), expected.size()))
                    << f.name << " K " << K << " M " << M;
            }
}

TEST(Dense, RandomRealisticMixedRequests) {
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> kind_of(0, 4);
    for (int round = 0; round < 12; ++round) {
        const int64_t K = 64 * std::uniform_int_distribution<int64_t>(1, 64)(rng);
        const int64_t M = std::uniform_int_distribution<int64_t>(1, 40)(rng);
        std::vector<float> x = random_floats(rng, size_t(M * K));
        std::vector<dense_matrix> ms;
        const int n_items = std::uniform_int_distribution<int>(1, 5)(rng);
        for (int i = 0; i < n_items; ++i) {
            const int64_t rows = std::uniform_int_distribution<int64_t>(1, 300)(rng);
            switch (kind_of(rng)) {
                case 0: ms.push_back(random_dense(rng, WEIGHT_KIND_INT8, 0, rows, K, rng() & 1)); break;
                case 1: ms.push_back(random_dense(rng, WEIGHT_KIND_FP8, 0, rows, K, rng() & 1)); break;
                case 2: ms.push_back(random_dense(rng, WEIGHT_KIND_FP8, 1, rows, K, rng() & 1)); break;
                case 3: ms.push_back(random_dense(rng, WEIGHT_KIND_FP4, 0, rows, K, false)); break;
                default: ms.push_back(random_dense(rng, WEIGHT_KIND_FP4, 1, rows, K, false)); break;
            }
        }
        expect_exact(ms, x.data(), M, K, 4);
    }
    // Odd K for the byte kinds.
    for (int64_t K : {1001, 4095}) {
        std::vector<float> x = random_floats(rng, size_t(11 * K));
        std::vector<dense_matrix> ms;
        for (const family& f : byte_families) ms.push_back(random_dense(rng, f.kind, f.format, 45, K, true));
        expect_exact(ms, x.data(), 11, K, 4);
    }
}

}  // namespace
