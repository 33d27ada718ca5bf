// The AVX-512 dense chunk routines against the AVX2 ones and the scalar
// reference, bit for bit: a table of shapes around every vector step, tile
// and chunk size, special codes and activations; then whole requests through
// the worker on either path, chosen by the internal switch.  On a processor
// without AVX-512 the comparisons are skipped (and the switch must refuse).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "runtime/cpu_check.h"
#include "kernels/avx512/dense_avx512.h"
#include "kernels/dense_kernels.h"
#include "dense_fixture.h"

using namespace testing_util;
using namespace cpulinear;

namespace {

struct kind_case {
    const char* name;
    int32_t kind, format;
    dense_chunk_fn avx2, avx512;
};

const kind_case byte_kinds[] = {
    {"int8", WEIGHT_KIND_INT8, 0, &int8_chunk_dots, &int8_chunk_dots_avx512},
    {"e4m3", WEIGHT_KIND_FP8, 0, &e4m3_chunk_dots, &e4m3_chunk_dots_avx512},
    {"e5m2", WEIGHT_KIND_FP8, 1, &e5m2_chunk_dots, &e5m2_chunk_dots_avx512},
};
const kind_case fp4_kinds[] = {
    {"fp4 low nibble first", WEIGHT_KIND_FP4, 0, &fp4_chunk_dots, &fp4_chunk_dots_avx512},
    {"fp4 high nibble first", WEIGHT_KIND_FP4, 1, &fp4_chunk_dots, &fp4_chunk_dots_avx512},
};

class IsaPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cpu_check());
        if (!cpu_has_avx512())
            GTEST_SKIP() << "this processor or its operating system lacks AVX-512 F/DQ/BW/VL/VBMI or the ZMM "
                            "state: only the AVX2 path exists here";
    }
};

// NaN results compare by NaN-ness (the reference decodes every NaN code to
// one quiet NaN); everything else by bits.
::testing::AssertionResult matches_reference(const float* expected, const float* actual, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
        if (std::bit_cast<uint32_t>(expected[i]) != std::bit_cast<uint32_t>(actual[i]))
            return ::testing::AssertionFailure() << "element " << i << ": expected " << expected[i] << " (0x"
                                                 << std::hex << std::bit_cast<uint32_t>(expected[i]) << "), got "
                                                 << actual[i] << " (0x" << std::bit_cast<uint32_t>(actual[i]) << ")";
    }
    return ::testing::AssertionSuccess();
}

// One chunk (nrows weight rows from j0) through both paths: the two must
// agree bit for bit, NaN payloads included, and with the reference; neither
// may write past the chunk's dots.
void expect_paths_agree(const kind_case& c, dense_matrix& d, int64_t j0, int64_t nrows, const std::vector<float>& x,
                        int64_t K, int64_t M, const std::string& what) {
    linear_item it = d.item(M);
    std::vector<float> a2(size_t(nrows * M) + 1, -7.0f), a5(size_t(nrows * M) + 1, -7.0f);
    c.avx2(&it, j0, nrows, nrows, x.data(), K, M, a2.data());
    c.avx512(&it, j0, nrows, nrows, x.data(), K, M, a5.data());
    SCOPED_TRACE(std::string(c.name) + " " + what + " K " + std::to_string(K) + " M " + std::to_string(M) +
                 " rows " + std::to_string(nrows));
    EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << "AVX-512 against AVX2";
    EXPECT_EQ(a5.back(), -7.0f) << "wrote past the chunk";
    for (int64_t i = 0; i < nrows; ++i) {
        const std::vector<float> w = ref::decode_dense_row(it, j0 + i, K);
        std::vector<float> expected(static_cast<size_t>(M));
        for (int64_t m = 0; m < M; ++m) expected[size_t(m)] = ref::lane_dot(w.data(), x.data() + m * K, K);
        EXPECT_TRUE(matches_reference(expected.data(), a5.data() + i * M, size_t(M))) << "row " << i;
    }
}

// K around every step of the vector part (8, the 32-code unit, 64, 128),
// and long rows; M around every tile width (1, 2-3, 4-8, the panel from 9,
// its groups of 6 and blocks of 48); 1 to 16 rows, odd counts pairing the
// last row with itself.  Each (K, M) takes a row count in turn, and a
// smaller K takes every row count at the few-row tiles.
const int64_t shape_ks[] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,   10,   11,  12, 13, 14,
                            15, 16, 17, 31, 32, 33, 63,  64,  65,  127, 128,  129, 1000, 4096};
const int64_t shape_ms[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                            14, 15, 16, 17, 18, 19, 20, 31, 32, 33, 64, 70, 256};

TEST_F(IsaPaths, ByteKindsOnTheShapeTable) {
    std::mt19937 rng(40);
    for (const kind_case& c : byte_kinds) {
        int turn = 0;
        for (int64_t K : shape_ks)
            for (int64_t M : shape_ms) {
                const int64_t nrows = 1 + (turn++ * 7) % 16;
                dense_matrix d = random_dense(rng, c.kind, c.format, nrows, K, false);
                expect_paths_agree(c, d, 0, nrows, random_floats(rng, size_t(M * K), -4.0f, 4.0f), K, M, "table");
            }
        for (int64_t K : {13, 40, 65})
            for (int64_t M : {1, 2, 3, 4, 5, 6, 7, 8, 9})
                for (int64_t nrows = 1; nrows <= 16; ++nrows) {
                    dense_matrix d = random_dense(rng, c.kind, c.format, nrows, K, false);
                    expect_paths_agree(c, d, 0, nrows, random_floats(rng, size_t(M * K)), K, M, "rows");
                }
    }
}

TEST_F(IsaPaths, Fp4OnTheShapeTable) {
    std::mt19937 rng(41);
    for (const kind_case& c : fp4_kinds) {
        int turn = 0;
        for (int64_t K : {0, 64, 128, 192, 256, 1024, 4096})
            for (int64_t M : shape_ms) {
                const int64_t nrows = 1 + (turn++ * 5) % 16;
                // Chunks in the first and the second row of scale tiles.
                const int64_t j0 = turn % 2 ? 0 : 128, N = j0 + 16;
                dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
                expect_paths_agree(c, d, j0, nrows, random_floats(rng, size_t(M * K), -4.0f, 4.0f), K, M, "table");
            }
        for (int64_t M : {1, 2, 3, 4, 5, 6, 7, 8, 9})
            for (int64_t nrows = 1; nrows <= 16; ++nrows) {
                dense_matrix d = random_dense(rng, c.kind, c.format, 16, 192, false);
                expect_paths_agree(c, d, 0, nrows, random_floats(rng, size_t(M * 192)), 192, M, "rows");
            }
    }
}

// Every weight code at every lane of a step and in the tail: row r holds
// code r at the elements k = r mod 8 and at the tail's first element, and
// ordinary finite codes elsewhere, so each row's NaNs (E5M2 NaN codes, or
// an infinity times zero) carry one payload, which both paths must give.
// Activations include zeros and subnormals.
TEST_F(IsaPaths, EveryByteCodeAtEveryLane) {
    std::mt19937 rng(42);
    const int64_t K = 43;  // 40 in the lanes, 3 in the tail
    for (const kind_case& c : byte_kinds) {
        dense_matrix d;
        d.kind = c.kind;
        d.format = c.format;
        d.K = K;
        d.rows = 256;
        d.global_scale = 1.0f;
        for (int r = 0; r < 256; ++r)
            for (int64_t k = 0; k < K; ++k)
                d.weights.push_back(k % 8 == r % 8 || k == 40 ? uint8_t(r) : uint8_t(0x30 + rng() % 0x18));
        for (int64_t M : {1, 2, 3, 5, 8, 13}) {
            std::vector<float> x = random_floats(rng, size_t(M * K), -2.0f, 2.0f);
            for (int64_t i = 0; i < M * K; i += 5) x[size_t(i)] = 0.0f;
            for (int64_t i = 2; i < M * K; i += 7) x[size_t(i)] = std::ldexp(x[size_t(i)], -130);
            for (int64_t j0 = 0; j0 < 256; j0 += 16)
                expect_paths_agree(c, d, j0, 16, x, K, M, "code " + std::to_string(j0) + "+");
        }
    }
}

// Special activations: each activation row holds one kind of special value
// (subnormals, an infinity, a NaN with a payload of its own, huge values
// that overflow the lanes), so that every result has at most one NaN source.
TEST_F(IsaPaths, SpecialActivations) {
    std::mt19937 rng(43);
    const int64_t K = 77, M = 11;
    std::vector<float> x = random_floats(rng, size_t(M * K));
    const float inf = std::numeric_limits<float>::infinity();
    for (int64_t k = 0; k < K; ++k) x[size_t(1 * K + k)] = std::ldexp(x[size_t(1 * K + k)], -140);  // subnormal
    x[size_t(2 * K + 3)] = inf;
    x[size_t(3 * K + 74)] = -inf;                                   // in the tail
    x[size_t(4 * K + 9)] = std::bit_cast<float>(0x7FA12345u);       // signalling NaN
    x[size_t(5 * K + 40)] = std::bit_cast<float>(0xFFC0BEEFu);      // quiet NaN
    x[size_t(6 * K + 76)] = std::bit_cast<float>(0x7FC00ABCu);      // NaN in the tail
    for (int64_t k = 0; k < K; ++k) x[size_t(7 * K + k)] = 3.0e38f;  // lanes overflow
    for (int64_t k = 0; k < K; ++k) x[size_t(8 * K + k)] = -0.0f;   // all products zero
    for (const kind_case& c : byte_kinds) {
        dense_matrix d = random_dense(rng, c.kind, c.format, 16, K, false);
        for (int64_t M1 : {int64_t(M), int64_t(7), int64_t(3)}) {
            std::vector<float> xs(x.begin(), x.begin() + M1 * K);
            expect_paths_agree(c, d, 0, 16, xs, K, M1, "special activations");
        }
    }
    std::vector<float> x64 = random_floats(rng, size_t(M * 64));
    x64[size_t(2 * 64 + 5)] = inf;
    x64[size_t(4 * 64 + 60)] = std::bit_cast<float>(0x7FA12345u);
    for (int64_t k = 0; k < 64; ++k) x64[size_t(6 * 64 + k)] = std::ldexp(x64[size_t(6 * 64 + k)], -130);
    for (const kind_case& c : fp4_kinds) {
        dense_matrix d = random_dense(rng, c.kind, c.format, 16, 64, false);
        for (int64_t M1 : {int64_t(M), int64_t(5)}) {
            std::vector<float> xs(x64.begin(), x64.begin() + M1 * 64);
            expect_paths_agree(c, d, 0, 16, xs, 64, M1, "special activations");
        }
    }
}

// Every FP4 code under every scale byte (subnormal, negative, 0x80, 0x7F,
// 0xFF): 16 rows of 16 blocks cover the 256 scale bytes, and each block
// holds all 16 codes in an order of its own, so every code meets every
// scale at varying lanes.
TEST_F(IsaPaths, Fp4EveryCodeUnderEveryScaleByte) {
    std::mt19937 rng(44);
    const int64_t N = 16, K = 256;
    for (const kind_case& c : fp4_kinds) {
        dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
        for (int64_t j = 0; j < N; ++j)
            for (int64_t i = 0; i < K / 16; ++i) {
                d.block_scales[size_t(fp4_scale_offset(j, i, K))] = uint8_t(j * 16 + i);
                uint8_t codes[16];
                for (int e = 0; e < 16; ++e) codes[e] = uint8_t(e);
                std::shuffle(codes, codes + 16, rng);
                for (int b = 0; b < 8; ++b)
                    d.weights[size_t(j * (K / 2) + i * 8 + b)] = uint8_t(codes[2 * b] | (codes[2 * b + 1] << 4));
            }
        for (int64_t M : {1, 2, 3, 4, 6, 7, 8, 9, 20})
            expect_paths_agree(c, d, 0, N, random_floats(rng, size_t(M * K)), K, M, "codes and scales");
    }
}

// The last chunk of a matrix whose weights, activations and scales end
// where an inaccessible page begins: the vector part's last partial unit and
// the tail must read nothing past their rows.
TEST_F(IsaPaths, InputsEndingAtAnInaccessiblePage) {
    std::mt19937 rng(46);
    for (const kind_case& c : byte_kinds)
        for (int64_t K : {13, 40, 65, 4099})
            for (int64_t M : {1, 3, 9}) {
                const int64_t N = 31, j0 = 16, nrows = 15;
                dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
                page_end_buffer w(d.weights.size()), x(size_t(M * K) * sizeof(float));
                std::copy(d.weights.begin(), d.weights.end(), w.data());
                const std::vector<float> xv = random_floats(rng, size_t(M * K));
                std::copy(xv.begin(), xv.end(), x.as<float>());
                linear_item it = d.item(M);
                it.weights = w.data();
                std::vector<float> a2(size_t(nrows * M)), a5(size_t(nrows * M));
                c.avx2(&it, j0, nrows, nrows, x.as<float>(), K, M, a2.data());
                c.avx512(&it, j0, nrows, nrows, x.as<float>(), K, M, a5.data());
                EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << c.name << " K " << K << " M " << M;
            }
    for (const kind_case& c : fp4_kinds)
        for (int64_t M : {1, 3, 9}) {
            // Rows 176 .. 191 of 192: the last scale byte of row 191 (block 15)
            // is byte 503 of the last tile, and the buffer ends right after it
            // (bytes 504 .. 511 would belong to rows 248 .. 255).
            const int64_t N = 192, K = 256, j0 = 176, nrows = 16;
            dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
            ASSERT_EQ(d.block_scales.size(), 8u * 512u);
            d.block_scales.resize(7 * 512 + 504);
            page_end_buffer w(d.weights.size()), s(d.block_scales.size()), x(size_t(M * K) * sizeof(float));
            std::copy(d.weights.begin(), d.weights.end(), w.data());
            std::copy(d.block_scales.begin(), d.block_scales.end(), s.data());
            const std::vector<float> xv = random_floats(rng, size_t(M * K));
            std::copy(xv.begin(), xv.end(), x.as<float>());
            linear_item it = d.item(M);
            it.weights = w.data();
            it.scales = s.data();
            std::vector<float> a2(size_t(nrows * M)), a5(size_t(nrows * M));
            c.avx2(&it, j0, nrows, nrows, x.as<float>(), K, M, a2.data());
            c.avx512(&it, j0, nrows, nrows, x.as<float>(), K, M, a5.data());
            EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << c.name << " M " << M;
        }
}

// Whole requests through the worker: the switch picks the path, and both
// give the reference's bits for every item, whatever the threads and the
// chunks (rows around 16 and 32).
TEST_F(IsaPaths, RequestsThroughTheWorkerOnBothPaths) {
    ASSERT_EQ(dense_kernel_isa(), kernel_isa::avx512) << "AVX-512 is the default where it exists";
    std::mt19937 rng(45);
    const kind_case* all[] = {&byte_kinds[0], &byte_kinds[1], &byte_kinds[2], &fp4_kinds[0], &fp4_kinds[1]};
    for (int64_t M : {1, 4, 9, 33})
        for (int32_t threads : {1, 4}) {
            const int64_t K = 320;
            std::vector<float> x = random_floats(rng, size_t(M * K));
            std::vector<dense_matrix> ms;
            int n = 0;
            for (int64_t rows : {1, 2, 15, 16, 17, 31, 32, 33}) {
                ms.push_back(random_dense(rng, all[n % 5]->kind, all[n % 5]->format, rows, K, n % 2 == 1));
                ++n;
            }
            std::vector<std::vector<float>> outs[2];
            for (kernel_isa isa : {kernel_isa::avx2, kernel_isa::avx512}) {
                ASSERT_TRUE(force_isa(isa));
                std::vector<linear_item> items;
                for (auto& m : ms) items.push_back(m.item(M));
                ASSERT_EQ(cpu_linear(x.data(), M, K, int32_t(items.size()), items.data(), threads), 0);
                for (size_t i = 0; i < ms.size(); ++i) {
                    const auto expected = ref::dense_output(items[i], x.data(), M, K);
                    EXPECT_TRUE(bits_equal(expected.data(), ms[i].out->data(), expected.size()))
                        << (isa == kernel_isa::avx2 ? "AVX2" : "AVX-512") << " item " << i << " M " << M
                        << " threads " << threads;
                    EXPECT_TRUE(ms[i].out->guards_intact());
                }
            }
        }
    ASSERT_TRUE(force_isa(kernel_isa::avx512));
}

// The switch runs everywhere: it takes AVX2 on every supported processor and
// AVX-512 only where the check found it, and leaves the choice alone when it
// refuses.
TEST(IsaSwitch, AcceptsOnlyWhatTheProcessorHas) {
    ASSERT_TRUE(cpu_check());
    const kernel_isa before = dense_kernel_isa();
    EXPECT_EQ(before, cpu_has_avx512() ? kernel_isa::avx512 : kernel_isa::avx2);
    EXPECT_EQ(cpu_has_avx512(), cpu_avx512_sufficient(read_cpuid_words()));
    EXPECT_TRUE(force_isa(kernel_isa::avx2));
    EXPECT_EQ(dense_kernel_isa(), kernel_isa::avx2);
    EXPECT_EQ(force_isa(kernel_isa::avx512), cpu_has_avx512());
    EXPECT_EQ(dense_kernel_isa(), cpu_has_avx512() ? kernel_isa::avx512 : kernel_isa::avx2);
    ASSERT_TRUE(force_isa(before));
}

}  // namespace
