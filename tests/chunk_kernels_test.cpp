// Every entry of the encoding registry through the kernel testers' tables of
// shapes: the dense entries on every processor path this machine has (and
// fixtures of special codes), every block type through its chunk kernel;
// then the processor check as a pure function and the format tables against
// the reference's own decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "block_kernel_tester.h"
#include "formats/fp4_layout.h"
#include "formats/minifloat.h"
#include "kernel_tester.h"
#include "binding/ggml_binding.h"
#include "runtime/cpu_check.h"

using namespace testing_util;
using namespace cpulinear;

namespace {

class ChunkKernels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpu_check()); }
};

bool is_fp4(const encoding_entry& e) { return e.format.kind == WEIGHT_KIND_FP4; }

// K around every vector step (8; 16 and 32 in the tiles, the four-step
// halves of E4M3; 64 for FP4's turns), the tiles' blocks of k (512) and the
// panel's (256), long rows; M across every tile width (1, 2, 3-6 for the
// register tiles, 7 and 8 around the panel's start, its groups of 4 and 6
// and blocks of 48 and 60); row counts around every tile height (1, 2, 3,
// 4, 8) and the chunk (16, 32), with a short last chunk.
const int64_t byte_ks[] = {0,  1,  2,  3,  4,  5,   6,   7,   8,   9,   15,  16,  17,  23,  24,  25,  31,
                           32, 33, 39, 40, 41, 63,  64,  65,  95,  96,  97,  127, 128, 129, 255, 256, 257,
                           511, 512, 513, 520, 1031, 4104, 4125};
const int64_t fp4_ks[] = {0, 64, 128, 192, 256, 320, 512, 576, 1024, 4096};
const int64_t shape_ms[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 23, 40, 48, 49, 60, 61, 97, 121};
const int64_t shape_rows[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 15, 16, 17, 27, 31, 32, 33};

// Each K with few activation rows (the tiles that stream the weights), each
// M at three K, each row count at every M up to the panel: one row count,
// or K, taken in turn for each pair.
TEST_F(ChunkKernels, EveryEntryOnTheShapeTable) {
    uint32_t seed = 100;
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false)) {
            const auto& ks = is_fp4(e) ? std::vector<int64_t>(std::begin(fp4_ks), std::end(fp4_ks))
                                       : std::vector<int64_t>(std::begin(byte_ks), std::end(byte_ks));
            int turn = 0;
            for (int64_t K : ks)
                for (int64_t M : {1, 2, 3, 6, 8, 9})
                    dense_kernel_tester().K(K).M(M).rows(shape_rows[turn++ % std::size(shape_rows)]).seed(seed++).test(e, isa);
            for (int64_t M : shape_ms)
                for (int64_t K : is_fp4(e) ? std::vector<int64_t>{192, 1024, 64} : std::vector<int64_t>{13, 520, 1100}) {
                    ++turn;
                    dense_kernel_tester().K(K).M(M).rows(shape_rows[turn % std::size(shape_rows)])
                        .per_row_scales(turn % 3 != 0).seed(seed++).test(e, isa);
                }
            for (int64_t rows : shape_rows)
                for (int64_t M : {1, 2, 3, 4, 5, 7, 8, 9})
                    dense_kernel_tester().K(is_fp4(e) ? 128 : ks[size_t(turn++) % std::size(byte_ks)]).M(M).rows(rows)
                        .seed(seed++).test(e, isa);
        }
}

// Chunks inside an item: FP4 chunks in the second row of scale tiles, and a
// first chunk that is not the item's first.
TEST_F(ChunkKernels, ChunksInsideTheItem) {
    uint32_t seed = 200;
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false))
            for (int64_t M : {1, 2, 5, 8, 13, 61})
                for (int64_t rows : {150, 137})
                    dense_kernel_tester().K(is_fp4(e) ? 192 : 67).M(M).rows(rows).first_row(128).seed(seed++).test(e, isa);
}

// Every code at every position of a 32-code step, of the 16- and 8-code
// steps after it and of the tail: row r holds code (r + 37 k) mod 256 at k.
// One and two activation rows run the tiles that fetch ahead (E4M3 through
// halves on the stack), three and six the others, eight the float panel.
TEST_F(ChunkKernels, ByteCodesAtEveryPositionOfEveryStep) {
    std::mt19937 rng(24);
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false)) {
            if (is_fp4(e)) continue;
            for (int64_t K : {59, 96}) {
                dense_matrix d;
                d.kind = e.format.kind;
                d.format = format_value(e);
                d.rows = 256;
                d.K = K;
                for (int64_t r = 0; r < 256; ++r)
                    for (int64_t k = 0; k < K; ++k) d.weights.push_back(uint8_t((r + 37 * k) % 256));
                for (int64_t M : {1, 2, 3, 6, 8})
                    dense_kernel_tester().K(K).M(M).rows(256).test(e, isa, d, random_floats(rng, size_t(M * K)));
            }
        }
}

// Every FP4 code at every position of a block under every scale byte: block
// i of row j has scale byte (j + 16 i) mod 256 and the codes (p + i) mod 16
// at positions p = 0 .. 15.  Activation counts of the tiles that decode
// through halves on the stack (1 to 4), of the register tile (5) and of the
// panel.
TEST_F(ChunkKernels, Fp4EveryCodeAtEveryPositionUnderEveryScaleByte) {
    std::mt19937 rng(26);
    const int64_t N = 256, K = 256;
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false)) {
            if (!is_fp4(e)) continue;
            dense_matrix d = random_dense(rng, e.format.kind, format_value(e), N, K, false);
            for (int64_t j = 0; j < N; ++j)
                for (int64_t i = 0; i < K / 16; ++i) {
                    d.block_scales[size_t(ref::fp4_scale_offset(j, i, K))] = uint8_t(j + 16 * i);
                    for (int64_t b = 0; b < 8; ++b) {
                        const uint8_t first = uint8_t((2 * b + i) % 16), second = uint8_t((2 * b + 1 + i) % 16);
                        d.weights[size_t(j * (K / 2) + 8 * i + b)] =
                            e.format.format == 0 ? uint8_t(first | second << 4) : uint8_t(second | first << 4);
                    }
                }
            for (int64_t M : {1, 2, 3, 4, 5, 8})
                dense_kernel_tester().K(K).M(M).rows(N).test(e, isa, d, random_floats(rng, size_t(M * K)));
        }
}

// At few activation rows the FP4 tiles read each block's h from a table of
// their own: every scale byte (subnormal, negative, 0x80, 0x7F, 0xFF) under
// codes that run through all sixteen values, each activation count of those
// tiles and the next, a last chunk shorter than a tile, both nibble orders.
TEST_F(ChunkKernels, Fp4EveryScaleByteAtFewActivationRows) {
    std::mt19937 rng(23);
    const int64_t N = 67, K = 256;  // 16 blocks per row: 1072 blocks
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false)) {
            if (!is_fp4(e)) continue;
            dense_matrix d = random_dense(rng, e.format.kind, format_value(e), N, K, false);
            for (int64_t j = 0; j < N; ++j)
                for (int64_t i = 0; i < K / 16; ++i)
                    d.block_scales[size_t(ref::fp4_scale_offset(j, i, K))] = uint8_t(j * 16 + i * 7);
            for (size_t b = 0; b < d.weights.size(); ++b) d.weights[b] = uint8_t(b * 0x13 + (b >> 3));
            for (int64_t M : {1, 2, 3, 4, 5})
                dense_kernel_tester().K(K).M(M).rows(N).test(e, isa, d, random_floats(rng, size_t(M * K)));
        }
}

// Where NaNs of different payloads meet in one result, the result's bits
// follow the written order of every step after the lanes' multiply-adds:
// the lane reduction ((a4 + a0) + (a6 + a2)) + ((a5 + a1) + (a7 + a3)), each
// operation keeping its first operand's NaN; the tail added after it; and
// the product of dot and scale, the dot first.  Weights of value 1;
// activation row m % 3 = 0 has NaN P1 in lane 0 and P2 in lane 4 (the result
// is P2), row m % 3 = 1 has P1 in lane 1 and P3 in the tail (P1), row m % 3 =
// 2 is finite; weight row 1 has a NaN scale S, which only a finite dot lets
// through.  On every path, with M past the panels' thresholds.
TEST_F(ChunkKernels, NaNsMeetInTheWrittenOrder) {
    const float P1 = std::bit_cast<float>(0x7fc00001u), P2 = std::bit_cast<float>(0xffc00002u),
                P3 = std::bit_cast<float>(0x7fc00003u), S = std::bit_cast<float>(0x7fc0abcdu);
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& e : registry_entries(false))
            for (int64_t M : {3, 12}) {
                const bool fp4 = is_fp4(e);
                const int64_t K = fp4 ? 64 : 9, rows = 3;
                dense_matrix d;
                d.kind = e.format.kind;
                d.format = format_value(e);
                d.rows = rows;
                d.K = K;
                const uint8_t one = e.format.kind == WEIGHT_KIND_INT8 ? 0x01 : e.format.format == 1 ? 0x3C : 0x38;
                if (fp4) {
                    d.weights.assign(size_t(rows * K / 2), 0x22);  // E2M1 1.0 in both nibbles
                    d.block_scales.assign(size_t(ref::fp4_scale_bytes(rows, K)), 0x38);  // E4M3 1.0
                    d.global_scale = 1.0f;
                } else {
                    d.weights.assign(size_t(rows * K), one);
                    d.row_scales = {1.0f, S, 1.0f};
                }
                std::vector<float> x(size_t(M * K), 1.0f);
                for (int64_t m = 0; m < M; ++m) {
                    float* xm = x.data() + m * K;
                    if (m % 3 == 0) xm[0] = P1, xm[4] = P2;
                    if (m % 3 == 1) xm[1] = P1, xm[K - 1] = fp4 ? 1.0f : P3;
                }
                const linear_item it = d.item(M);
                const item_plan plan = make_item_plan(it, x.data(), M, K, {}, isa);
                run_plan_rows(plan, 0, kernel_scratch());
                SCOPED_TRACE(std::string(e.format.key) + (isa == kernel_isa::avx512 ? " avx512" : " avx2") + " M " +
                             std::to_string(M));
                for (int64_t m = 0; m < M; ++m)
                    for (int64_t r = 0; r < rows; ++r) {
                        const float dot = m % 3 == 0 ? P2 : m % 3 == 1 ? P1 : float(K);
                        const float expected = (!fp4 && r == 1 && m % 3 == 2) ? S : dot;
                        EXPECT_EQ(std::bit_cast<uint32_t>(it.out[m * rows + r]), std::bit_cast<uint32_t>(expected))
                            << "activation row " << m << ", weight row " << r;
                    }
            }
}

// Every block type: K of one, two and seventeen super-blocks (and of 3 and 41
// blocks for the types of smaller blocks); M on both sides of the type's tile
// threshold and across its tiles' widths (groups of up to 8, IQ passes of 32
// and 128 rows); rows around the chunk.
TEST_F(ChunkKernels, EveryBlockTypeOnTheShapeTable) {
    ASSERT_TRUE(quant_setup());
    uint32_t seed = 300;
    for (kernel_isa isa : available_isas())
    for (const encoding_entry& type : registry_entries(true)) {
        int turn = 0;
        // Types of blocks below 256 weights also on odd block counts.
        std::vector<int64_t> Ks = {256, 512, 4352};
        const int64_t km = type.format.k_multiple;
        if (km < 256) Ks.insert(Ks.end(), {3 * km, 41 * km});
        for (int64_t K : Ks) {
            std::mt19937 rng(seed++);
            const std::vector<uint8_t> w = block_kernel_tester::make_weights(type.format, 33, K, rng);
            const int64_t row_counts[] = {1, 7, 16, 17, 33};
            // Every row count at M = 1 and 2 (the dot below a tile's
            // threshold, the smallest tiles); one in turn for the rest.
            for (int64_t M : {1, 2})
                for (int64_t rows : row_counts)
                    block_kernel_tester().K(K).M(M).rows(rows).weights(&w).seed(seed++).test(type, isa);
            for (int64_t M : {3, 5, 8, 9, 16, 17, 33, 129})
                block_kernel_tester().K(K).M(M).rows(row_counts[turn++ % 5]).weights(&w).seed(seed++).test(type, isa);
        }
    }
}

// Every block type with special blocks among ordinary ones: block scales of
// zero, infinity, NaN and the extremes of their encoding, codes of all zero
// and all one bits; M below and above every tile threshold.  The bits of
// ggml's vec_dot, NaN payloads included.
TEST_F(ChunkKernels, EveryBlockTypeWithSpecialBlocks) {
    ASSERT_TRUE(quant_setup());
    uint32_t seed = 900;
    for (kernel_isa isa : available_isas())
        for (const encoding_entry& type : registry_entries(true))
            for (int64_t K : {512, 1280})
                for (int64_t M : {1, 2, 9})
                    block_kernel_tester().K(K).M(M).rows(21).seed(seed++).special(true).test(type, isa);
}

// The registry names each kind and format once, and every accepted pair has
// an entry; unknown pairs have none.
TEST(EncodingRegistry, OneEntryPerEncoding) {
    for (int32_t kind : {WEIGHT_KIND_INT8, WEIGHT_KIND_FP8, WEIGHT_KIND_FP4})
        for (int32_t format = -1; format <= 3; ++format) {
            const encoding_entry* e = find_encoding(kind, format);
            const bool accepted = kind == WEIGHT_KIND_INT8 || format == 0 || format == 1;
            EXPECT_EQ(e != nullptr, accepted) << kind << "/" << format;
            if (e && kind != WEIGHT_KIND_INT8) {
                EXPECT_EQ(e->format.format, format);
            }
        }
    for (int32_t format = -1; format < 300; ++format) {
        const encoding_entry* e = find_encoding(WEIGHT_KIND_QUANT, format);
        EXPECT_EQ(e != nullptr, formats::find_encoding_format(WEIGHT_KIND_QUANT, format) != nullptr) << format;
        if (e) {
            EXPECT_EQ(e->format.format, format);
        }
    }
    EXPECT_EQ(find_encoding(4, 0), nullptr);
    EXPECT_EQ(find_encoding(-1, 0), nullptr);
}

// A plan's choice: a block type below its tile's M takes ggml's dot; a path
// whose column is empty runs the column before it; every dense entry has a
// kernel of its own on both paths.
TEST(EncodingRegistry, KernelChoiceFallsBackInOrder) {
    for (const encoding_entry& e : ENCODING_REGISTRY) {
        SCOPED_TRACE(e.format.key);
        if (!e.paths[0].kernel && !e.paths[1].kernel) {
            // A ggml type without a tile: ggml's dot per pair everywhere.
            ASSERT_NE(e.format.ggml_type, formats::NO_GGML_TYPE);
            for (kernel_isa isa : {kernel_isa::avx2, kernel_isa::avx512})
                for (int64_t M : {0, 1, 16, 1000}) EXPECT_TRUE(choose_kernel(e, isa, M).ggml_dot) << "M " << M;
            continue;
        }
        ASSERT_NE(e.paths[0].kernel, nullptr);
        for (kernel_isa isa : {kernel_isa::avx2, kernel_isa::avx512}) {
            const path_kernel& own = e.paths[int(isa)].kernel ? e.paths[int(isa)] : e.paths[0];
            for (int64_t M : {0, 1, 2, 3, 16, 1000}) {
                const kernel_choice c = choose_kernel(e, isa, M);
                if (M >= own.from_m) {
                    EXPECT_EQ(c.kernel, own.kernel) << "M " << M;
                    EXPECT_STREQ(c.name, own.name);
                    EXPECT_FALSE(c.ggml_dot);
                } else {
                    ASSERT_NE(e.format.ggml_type, formats::NO_GGML_TYPE) << "no dot routine below the tile";
                    EXPECT_EQ(c.kernel, &ggml_dot_chunk) << "M " << M;
                    EXPECT_TRUE(c.ggml_dot);
                }
            }
        }
        if (!formats::is_block_type(e.format)) {
            EXPECT_NE(e.paths[1].kernel, nullptr);
            EXPECT_EQ(e.paths[0].from_m, 0);
        }
    }
    EXPECT_STREQ(chosen_kernel_name(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K, 1, kernel_isa::avx2), "ggml vec_dot");
    EXPECT_STREQ(chosen_kernel_name(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K, 16, kernel_isa::avx512), "q4_k_tile_avx2");
    EXPECT_EQ(chosen_kernel_name(WEIGHT_KIND_QUANT, 99, 16, kernel_isa::avx2), nullptr);
}

TEST(Fp4Layout, ScaleOffsetExamples) {
    using formats::fp4_scale_offset;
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
    EXPECT_EQ(formats::fp4_scale_bytes(200, 256), ref::fp4_scale_bytes(200, 256));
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

// The kernels' constant tables of minifloat values against the reference's
// decoding from the formulas, every code, bit for bit (E5M2's NaN codes keep
// their payloads, so they are compared as the halves they are).
TEST(FormatTables, MinifloatValues) {
    struct { int byte; float value; } e4m3[] = {
        {0x00, 0.0f}, {0x80, -0.0f}, {0x01, 0.001953125f}, {0x81, -0.001953125f}, {0x07, 0.013671875f},
        {0x08, 0.015625f}, {0x38, 1.0f}, {0xB8, -1.0f}, {0x39, 1.125f}, {0x40, 2.0f}, {0x77, 240.0f},
        {0x78, 256.0f}, {0x7E, 448.0f}, {0xFE, -448.0f}, {0x7F, 480.0f}, {0xFF, -480.0f},
    };
    for (auto e : e4m3)
        EXPECT_EQ(std::bit_cast<uint32_t>(formats::E4M3_VALUES.value[e.byte]), std::bit_cast<uint32_t>(e.value)) << e.byte;
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(std::bit_cast<uint32_t>(formats::E4M3_VALUES.value[c]), std::bit_cast<uint32_t>(ref::e4m3_value(uint8_t(c))))
            << c;
        const float e5 = formats::E5M2_VALUES.value[c];
        if (std::isnan(ref::e5m2_value(uint8_t(c)))) {
            EXPECT_TRUE(std::isnan(e5)) << c;
            EXPECT_EQ(std::bit_cast<uint32_t>(e5), 0x7F800000u | (uint32_t(c & 0x80) << 24) | (uint32_t(c & 3) << 21)) << c;
        } else {
            EXPECT_EQ(std::bit_cast<uint32_t>(e5), std::bit_cast<uint32_t>(ref::e5m2_value(uint8_t(c)))) << c;
        }
    }
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(std::bit_cast<uint32_t>(formats::e2m1_value(uint8_t(c))), std::bit_cast<uint32_t>(ref::e2m1_value(uint8_t(c))))
            << c;
}

}  // namespace
