// The internal routines: the sized families against the reference, the wide
// chunk routines against the sized ones, the processor check as a pure
// function, the E4M3 table and the FP4 scale offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "runtime/cpu_check.h"
#include "kernels/dense_kernels.h"
#include "dense_fixture.h"

using namespace testing_util;
using namespace cpulinear;

namespace {

struct byte_family_case {
    const char* name;
    int32_t kind, format;
    const dense_family* family;
    dense_row_dot_fn row_dot;
    dense_chunk_fn chunk;
};

const byte_family_case byte_cases[] = {
    {"int8", WEIGHT_KIND_INT8, 0, &int8_family, &int8_row_dot, &int8_chunk_dots},
    {"e4m3", WEIGHT_KIND_FP8, 0, &e4m3_family, &e4m3_row_dot, &e4m3_chunk_dots},
    {"e5m2", WEIGHT_KIND_FP8, 1, &e5m2_family, &e5m2_row_dot, &e5m2_chunk_dots},
};

class KernelsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpu_check()); }
};

// Every sized member for every group size gives the reference's bits, and so
// do the row routine and the wide chunk routine for every shape.
TEST_F(KernelsTest, ByteFamiliesMembersRowsAndChunksAgree) {
    std::mt19937 rng(20);
    for (const auto& c : byte_cases)
        for (int64_t K : {0, 1, 7, 8, 9, 16, 19, 512, 517, 1031})
            for (int64_t nrows : {1, 2, 3, 5, 8, 9, 16}) {
                const int64_t M = 23;  // groups of 8, 8, 7 and tiles of 6, 6, 6, 5
                dense_matrix d = random_dense(rng, c.kind, c.format, nrows, K, false);
                linear_item it = d.item(M);
                std::vector<float> x = random_floats(rng, size_t(M * K), -4.0f, 4.0f);
                std::vector<float> dots(static_cast<size_t>(nrows * M), -1.0f);
                c.chunk(&it, 0, nrows, nrows, x.data(), K, M, dots.data());
                for (int64_t j = 0; j < nrows; ++j) {
                    std::vector<float> w = ref::decode_dense_row(it, j, K);
                    std::vector<float> expected(static_cast<size_t>(M)), row(static_cast<size_t>(M), -1.0f);
                    for (int64_t m = 0; m < M; ++m) expected[size_t(m)] = ref::lane_dot(w.data(), x.data() + m * K, K);
                    c.row_dot(&it, j, x.data(), K, M, row.data());
                    SCOPED_TRACE(std::string(c.name) + " K " + std::to_string(K) + " row " + std::to_string(j));
                    EXPECT_TRUE(bits_equal(expected.data(), row.data(), size_t(M))) << "row routine";
                    EXPECT_TRUE(bits_equal(expected.data(), dots.data() + j * M, size_t(M))) << "chunk routine";
                    for (int R = 1; R <= ACT_GROUP_ROWS; ++R) {
                        std::vector<float> g(static_cast<size_t>(R) + 1, -7.0f);
                        c.family->rows[R](d.weights.data() + j * K, x.data(), K, g.data());
                        EXPECT_TRUE(bits_equal(expected.data(), g.data(), size_t(R))) << "member " << R;
                        EXPECT_EQ(g[size_t(R)], -7.0f) << "member " << R << " wrote past its group";
                    }
                }
            }
}

// The chunk routines take different paths by activation count (tiles of 8,
// 4 or 2 weight rows, the float panel from 8 activation rows on, blocks of 60
// activation rows) and by K (steps of 16 with one step of 8 left, blocks of
// k, the unfused tail): each shape against the reference, for chunks whose
// row count is not a multiple of any interleave.
TEST_F(KernelsTest, ChunkRoutinesAcrossShapes) {
    struct shape { int64_t M, nrows, K; };
    const shape shapes[] = {
        {1, 16, 1100}, {1, 13, 4104}, {1, 7, 24}, {1, 9, 5}, {2, 11, 1100}, {2, 16, 40},
        {3, 16, 1100}, {4, 5, 520}, {5, 16, 1100}, {6, 3, 264}, {7, 16, 1100}, {7, 1, 16},
        {8, 16, 1100}, {8, 15, 7}, {12, 16, 1100}, {13, 9, 776}, {40, 16, 1100}, {60, 16, 264},
        {61, 3, 264}, {97, 16, 1100}, {121, 1, 520},
    };
    std::mt19937 rng(21);
    for (const auto& c : byte_cases)
        for (const shape& sh : shapes) {
            const int64_t M = sh.M, K = sh.K, nrows = sh.nrows;
            dense_matrix d = random_dense(rng, c.kind, c.format, nrows, K, false);
            linear_item it = d.item(M);
            std::vector<float> x = random_floats(rng, size_t(M * K));
            std::vector<float> dots(static_cast<size_t>(nrows * M) + 1, -7.0f);
            c.chunk(&it, 0, nrows, nrows, x.data(), K, M, dots.data());
            SCOPED_TRACE(std::string(c.name) + " M " + std::to_string(M) + " rows " + std::to_string(nrows) +
                         " K " + std::to_string(K));
            for (int64_t j = 0; j < nrows; ++j) {
                std::vector<float> w = ref::decode_dense_row(it, j, K), expected(static_cast<size_t>(M));
                for (int64_t m = 0; m < M; ++m) expected[size_t(m)] = ref::lane_dot(w.data(), x.data() + m * K, K);
                EXPECT_TRUE(bits_equal(expected.data(), dots.data() + j * M, size_t(M))) << "row " << j;
            }
            EXPECT_EQ(dots[size_t(nrows * M)], -7.0f) << "wrote past the chunk";
        }
}

// The reference's dots of every row of an item with every activation row.
std::vector<float> reference_dots(const linear_item& it, const float* x, int64_t K, int64_t M) {
    std::vector<float> expected(static_cast<size_t>(it.rows * M));
    for (int64_t j = 0; j < it.rows; ++j) {
        const std::vector<float> w = ref::decode_dense_row(it, j, K);
        for (int64_t m = 0; m < M; ++m) expected[size_t(j * M + m)] = ref::lane_dot(w.data(), x + m * K, K);
    }
    return expected;
}

// The chunk routine over the whole item, chunk by chunk, the way one thread
// runs it (each chunk may fetch ahead the rows of the next).
template <class Chunk>
std::vector<float> chunked_dots(Chunk chunk, const linear_item& it, const float* x, int64_t K, int64_t M) {
    std::vector<float> dots(static_cast<size_t>(it.rows * M), -7.0f);
    for (int64_t j0 = 0; j0 < it.rows; j0 += 16) {
        const int64_t nrows = std::min<int64_t>(16, it.rows - j0);
        chunk(&it, j0, nrows, it.rows - j0, x, K, M, dots.data() + j0 * M);
    }
    return dots;
}

// Every code at every position of a 32-code step, of the 16- and 8-code
// steps after it and of the tail: row r holds code (r + 37 k) mod 256 at k.
// One and two activation rows run the tiles that fetch ahead (E4M3 through
// halves on the stack), three and six the others, eight the float panel.
TEST_F(KernelsTest, ByteCodesAtEveryPositionOfEveryStep) {
    std::mt19937 rng(24);
    for (const auto& c : byte_cases)
        for (int64_t K : {59, 96}) {
            dense_matrix d;
            d.kind = c.kind;
            d.format = c.format;
            d.rows = 256;
            d.K = K;
            for (int64_t r = 0; r < 256; ++r)
                for (int64_t k = 0; k < K; ++k) d.weights.push_back(uint8_t((r + 37 * k) % 256));
            for (int64_t M : {1, 2, 3, 6, 8}) {
                const linear_item it = d.item(M);
                const std::vector<float> x = random_floats(rng, size_t(M * K));
                const std::vector<float> expected = reference_dots(it, x.data(), K, M);
                const std::vector<float> dots = chunked_dots(c.chunk, it, x.data(), K, M);
                SCOPED_TRACE(std::string(c.name) + " K " + std::to_string(K) + " M " + std::to_string(M));
                if (c.format == 1 && c.kind == WEIGHT_KIND_FP8) {  // E5M2 NaN codes: compare NaN-ness
                    for (size_t i = 0; i < expected.size(); ++i) {
                        if (std::isnan(expected[i])) {
                            EXPECT_TRUE(std::isnan(dots[i])) << "dot " << i;
                        } else {
                            EXPECT_TRUE(bits_equal(&expected[i], &dots[i], 1)) << "dot " << i;
                        }
                    }
                } else {
                    EXPECT_TRUE(bits_equal(expected.data(), dots.data(), expected.size()));
                }
            }
        }
}

// K below, at and above every step of the one- and two-row tiles (32 codes
// through the stack for E4M3, 16, 8, the tail), with a short last chunk.
TEST_F(KernelsTest, FewActivationRowsAroundEachStep) {
    std::mt19937 rng(25);
    std::vector<int64_t> Ks;
    for (int64_t K = 0; K <= 72; ++K) Ks.push_back(K);
    for (int64_t K : {95, 96, 97, 127, 128, 129, 4125}) Ks.push_back(K);
    for (const auto& c : byte_cases)
        for (int64_t K : Ks)
            for (int64_t M : {1, 2}) {
                dense_matrix d = random_dense(rng, c.kind, c.format, 27, K, false);
                const linear_item it = d.item(M);
                const std::vector<float> x = random_floats(rng, size_t(M * K));
                SCOPED_TRACE(std::string(c.name) + " K " + std::to_string(K) + " M " + std::to_string(M));
                EXPECT_TRUE(bits_equal(reference_dots(it, x.data(), K, M).data(),
                                       chunked_dots(c.chunk, it, x.data(), K, M).data(), size_t(27 * M)));
            }
}

// Every FP4 code at every position of a block under every scale byte: block
// i of row j has scale byte (j + 16 i) mod 256 and the codes (p + i) mod 16
// at positions p = 0 .. 15.  Activation counts of the tiles that decode through
// halves on the stack (1 to 4), of the register tile (5) and of the panel.
TEST_F(KernelsTest, Fp4EveryCodeAtEveryPositionUnderEveryScaleByte) {
    std::mt19937 rng(26);
    const int64_t N = 256, K = 256;
    for (int32_t format : {0, 1}) {
        dense_matrix d = random_dense(rng, WEIGHT_KIND_FP4, format, N, K, false);
        for (int64_t j = 0; j < N; ++j)
            for (int64_t i = 0; i < K / 16; ++i) {
                d.block_scales[size_t(fp4_scale_offset(j, i, K))] = uint8_t(j + 16 * i);
                for (int64_t b = 0; b < 8; ++b) {
                    const uint8_t first = uint8_t((2 * b + i) % 16), second = uint8_t((2 * b + 1 + i) % 16);
                    d.weights[size_t(j * (K / 2) + 8 * i + b)] =
                        format == 0 ? uint8_t(first | second << 4) : uint8_t(second | first << 4);
                }
            }
        for (int64_t M : {1, 2, 3, 4, 5, 8}) {
            const linear_item it = d.item(M);
            const std::vector<float> x = random_floats(rng, size_t(M * K));
            SCOPED_TRACE("format " + std::to_string(format) + " M " + std::to_string(M));
            EXPECT_TRUE(bits_equal(reference_dots(it, x.data(), K, M).data(),
                                   chunked_dots(&fp4_chunk_dots, it, x.data(), K, M).data(), size_t(N * M)));
        }
    }
}

TEST_F(KernelsTest, Fp4MembersRowsAndChunksAgree) {
    std::mt19937 rng(22);
    for (int32_t format : {0, 1})
        for (int64_t K : {64, 192, 576})
            for (int64_t M : {1, 2, 3, 5, 6, 7, 8, 13, 61})
                for (int64_t nrows : {16, 9, 7}) {
                    const int64_t N = 150, j0 = 128;  // a chunk in the second row of tiles
                    dense_matrix d = random_dense(rng, WEIGHT_KIND_FP4, format, N, K, false);
                    linear_item it = d.item(M);
                    std::vector<float> x = random_floats(rng, size_t(M * K));
                    std::vector<float> dots(static_cast<size_t>(nrows * M));
                    fp4_chunk_dots(&it, j0, nrows, nrows, x.data(), K, M, dots.data());
                    for (int64_t j = j0; j < j0 + nrows; ++j) {
                        std::vector<float> w = ref::decode_dense_row(it, j, K), expected(static_cast<size_t>(M)), row(static_cast<size_t>(M));
                        for (int64_t m = 0; m < M; ++m) expected[size_t(m)] = ref::lane_dot(w.data(), x.data() + m * K, K);
                        fp4_row_dot(&it, j, x.data(), K, M, row.data());
                        SCOPED_TRACE("format " + std::to_string(format) + " K " + std::to_string(K) + " M " +
                                     std::to_string(M) + " rows " + std::to_string(nrows) + " row " + std::to_string(j));
                        EXPECT_TRUE(bits_equal(expected.data(), row.data(), size_t(M)));
                        EXPECT_TRUE(bits_equal(expected.data(), dots.data() + (j - j0) * M, size_t(M)));
                        const uint8_t* rowp = d.weights.data() + j * (K / 2);
                        for (int R = 1; R <= ACT_GROUP_ROWS && R <= M; ++R) {
                            std::vector<float> g(static_cast<size_t>(R));
                            fp4_dot_rows[R](rowp, d.block_scales.data(), j, K, format == 1, x.data(), g.data());
                            EXPECT_TRUE(bits_equal(expected.data(), g.data(), size_t(R))) << "member " << R;
                        }
                    }
                }
}

// At few activation rows the chunk routine reads each block's h from a table
// of its own: every scale byte (subnormal, negative, 0x80, 0x7F, 0xFF) under
// codes that run through all sixteen values, each activation count of those
// tiles and the next, a last chunk shorter than a tile, both nibble orders.
TEST_F(KernelsTest, Fp4EveryScaleByteAtFewActivationRows) {
    std::mt19937 rng(23);
    const int64_t N = 67, K = 256;  // 16 blocks per row: 1072 blocks
    for (int32_t format : {0, 1}) {
        dense_matrix d = random_dense(rng, WEIGHT_KIND_FP4, format, N, K, false);
        for (int64_t j = 0; j < N; ++j)
            for (int64_t i = 0; i < K / 16; ++i)
                d.block_scales[size_t(fp4_scale_offset(j, i, K))] = uint8_t(j * 16 + i * 7);
        for (size_t b = 0; b < d.weights.size(); ++b) d.weights[b] = uint8_t(b * 0x13 + (b >> 3));
        for (int64_t M : {1, 2, 3, 4, 5}) {
            linear_item it = d.item(M);
            std::vector<float> x = random_floats(rng, size_t(M * K));
            for (int64_t j0 = 0; j0 < N; j0 += 16) {
                const int64_t nrows = std::min<int64_t>(16, N - j0);
                std::vector<float> dots(static_cast<size_t>(nrows * M));
                fp4_chunk_dots(&it, j0, nrows, nrows, x.data(), K, M, dots.data());
                for (int64_t j = j0; j < j0 + nrows; ++j) {
                    std::vector<float> w = ref::decode_dense_row(it, j, K), expected(static_cast<size_t>(M));
                    for (int64_t m = 0; m < M; ++m) expected[size_t(m)] = ref::lane_dot(w.data(), x.data() + m * K, K);
                    EXPECT_TRUE(bits_equal(expected.data(), dots.data() + (j - j0) * M, size_t(M)))
                        << "format " << format << " M " << M << " row " << j;
                }
            }
        }
    }
}

TEST(Fp4Layout, ScaleOffsetExamples) {
    struct { int64_t j, i, tile, inside; } cases[] = {
        {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 4, 1, 0}, {1, 0, 0, 16}, {31, 0, 0, 496}, {32, 0, 0, 4},
        {33, 2, 0, 22}, {97, 5, 1, 29}, {127, 15, 3, 511}, {128, 0, 4, 0}, {200, 7, 5, 139},
    };
    for (auto c : cases) {
        EXPECT_EQ(fp4_scale_offset(c.j, c.i, 256), c.tile * 512 + c.inside) << c.j << "," << c.i;
        EXPECT_EQ(ref::fp4_scale_offset(c.j, c.i, 256), c.tile * 512 + c.inside) << c.j << "," << c.i;
    }
    // Every (row, block) of two rows of tiles maps to a distinct byte inside the data.
    std::vector<int> hits(static_cast<size_t>(ref::fp4_scale_bytes(256, 256)));
    for (int64_t j = 0; j < 256; ++j)
        for (int64_t i = 0; i < 16; ++i) ++hits[size_t(fp4_scale_offset(j, i, 256))];
    for (int h : hits) ASSERT_EQ(h, 1);
    // The last byte read for N = 200: byte 503 of tile 7 (row 191, block 15).
    EXPECT_EQ(fp4_scale_offset(191, 15, 256), 7 * 512 + 503);
}

TEST(CpuCheck, FeatureBitsTable) {
    const cpuid_words good{7, (1u << 12) | (1u << 27) | (1u << 28) | (1u << 29), 1u << 5, 0x7};
    EXPECT_TRUE(cpu_features_sufficient(good));
    struct { const char* what; cpuid_words w; } missing[] = {
        {"FMA", {7, good.leaf1_ecx & ~(1u << 12), good.leaf7_ebx, 0x7}},
        {"OSXSAVE", {7, good.leaf1_ecx & ~(1u << 27), good.leaf7_ebx, 0x7}},
        {"AVX", {7, good.leaf1_ecx & ~(1u << 28), good.leaf7_ebx, 0x7}},
        {"F16C", {7, good.leaf1_ecx & ~(1u << 29), good.leaf7_ebx, 0x7}},
        {"AVX2", {7, good.leaf1_ecx, 0, 0x7}},
        {"XCR0 SSE state", {7, good.leaf1_ecx, good.leaf7_ebx, 0x4}},
        {"XCR0 AVX state", {7, good.leaf1_ecx, good.leaf7_ebx, 0x3}},
        {"max leaf 6", {6, good.leaf1_ecx, good.leaf7_ebx, 0x7}},
    };
    for (auto& c : missing) EXPECT_FALSE(cpu_features_sufficient(c.w)) << c.what;
    // Extra bits change nothing.
    EXPECT_TRUE(cpu_features_sufficient({0xD, ~0u, ~0u, ~0ull}));
    // This machine runs the tests, so it must pass.
    EXPECT_TRUE(cpu_features_sufficient(read_cpuid_words()));
}

// The AVX-512 kernels need the AVX2 set, AVX512 F/DQ/BW/VL (leaf 7 EBX
// bits 16, 17, 30, 31), VBMI (leaf 7 ECX bit 1) and the opmask and ZMM state
// enabled by the OS (XCR0 bits 5-7); any one missing keeps the AVX2 path,
// whose own decision does not change.
TEST(CpuCheck, Avx512BitsTable) {
    const uint32_t ecx1 = (1u << 12) | (1u << 27) | (1u << 28) | (1u << 29);
    const uint32_t ebx7 = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    const cpuid_words good{7, ecx1, ebx7, 0xE7, 1u << 1};
    EXPECT_TRUE(cpu_avx512_sufficient(good));
    EXPECT_TRUE(cpu_features_sufficient(good));
    struct { const char* what; cpuid_words w; bool avx2; } missing[] = {
        {"AVX512F", {7, ecx1, ebx7 & ~(1u << 16), 0xE7, 2}, true},
        {"AVX512DQ", {7, ecx1, ebx7 & ~(1u << 17), 0xE7, 2}, true},
        {"AVX512BW", {7, ecx1, ebx7 & ~(1u << 30), 0xE7, 2}, true},
        {"AVX512VL", {7, ecx1, ebx7 & ~(1u << 31), 0xE7, 2}, true},
        {"AVX512_VBMI", {7, ecx1, ebx7, 0xE7, ~(1u << 1)}, true},
        {"XCR0 opmask state", {7, ecx1, ebx7, 0xC7, 2}, true},
        {"XCR0 upper ZMM0-15 state", {7, ecx1, ebx7, 0xA7, 2}, true},
        {"XCR0 ZMM16-31 state", {7, ecx1, ebx7, 0x67, 2}, true},
        {"XCR0 AVX state", {7, ecx1, ebx7, 0xE3, 2}, false},
        {"AVX2", {7, ecx1, ebx7 & ~(1u << 5), 0xE7, 2}, false},
        {"FMA", {7, ecx1 & ~(1u << 12), ebx7, 0xE7, 2}, false},
        {"max leaf 6", {6, ecx1, ebx7, 0xE7, 2}, false},
    };
    for (auto& c : missing) {
        EXPECT_FALSE(cpu_avx512_sufficient(c.w)) << c.what;
        EXPECT_EQ(cpu_features_sufficient(c.w), c.avx2) << c.what << ": the AVX2 decision";
    }
    // Extra bits change nothing.
    EXPECT_TRUE(cpu_avx512_sufficient({0xD, ~0u, ~0u, ~0ull, ~0u}));
    // The words of an AVX2 machine without AVX-512 (a Zen 3: leaf 7 ECX has
    // VAES and others, EBX has no AVX-512 bit; XCR0 = 7).
    EXPECT_FALSE(cpu_avx512_sufficient({0x10, 0x7ED8320B, 0x219C97A9, 0x7, 0x0040069C}));
    EXPECT_TRUE(cpu_features_sufficient({0x10, 0x7ED8320B, 0x219C97A9, 0x7, 0x0040069C}));
}

TEST(CpuCheck, E4m3Table) {
    ASSERT_TRUE(cpu_check());
    struct { int byte; float value; } entries[] = {
        {0x00, 0.0f}, {0x80, -0.0f}, {0x01, 0.001953125f}, {0x81, -0.001953125f}, {0x07, 0.013671875f},
        {0x08, 0.015625f}, {0x38, 1.0f}, {0xB8, -1.0f}, {0x39, 1.125f}, {0x40, 2.0f}, {0x77, 240.0f},
        {0x78, 256.0f}, {0x7E, 448.0f}, {0xFE, -448.0f}, {0x7F, 480.0f}, {0xFF, -480.0f},
    };
    for (auto e : entries)
        EXPECT_EQ(std::bit_cast<uint32_t>(fp8_e4m3_table[e.byte]), std::bit_cast<uint32_t>(e.value)) << e.byte;
    for (int i = 0; i < 256; ++i) {
        const float v = ref::e4m3_value(uint8_t(i));
        EXPECT_EQ(std::bit_cast<uint32_t>(fp8_e4m3_table[i]), std::bit_cast<uint32_t>(v)) << i;
    }
}

}  // namespace
