// The tiles of ggml's 32-weight block types (Q4_0, Q5_0, IQ4_NL, MXFP4
// against Q8_0; Q4_1, Q5_1 against Q8_1) against ggml's own dot routine: for
// every (weight row, activation row) pair a tile writes, bit for bit, what
// ggml's vec_dot gives for that pair.
//
// Weights come from ggml's quantizers and as raw random blocks (scales of
// every kind, NaN and infinities among them, or all finite so that long rows
// are not all NaN); activations from ggml's quantizers of the type's
// vec_dot_type, fed with extreme values, and as raw random blocks (-128
// included, NaN and infinite scales).  Each tile runs through one table of
// shapes: K of 1, 2, 17 blocks and a long row that takes several spans of
// activation scales (with an odd block count, the last block of IQ4_NL and
// MXFP4 a scalar step); M around every group size and split; 1 to 33 weight
// rows (a chunk of accumulators and the next one).  The last weight row and
// the last activation row end at an inaccessible page; the output is
// strided and sentinel-filled.
//
// Built with -ffp-contract=off, like the library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "kernels/avx2/block32_tiles.h"
#include "kernels/block_tiles.h"
#include "runtime/cpu_check.h"
#include "block_tile_fixture.h"
#include "test_util.h"

using namespace testing_util;

namespace {

struct tile_case {
    const char* name;
    ggml_type type;
    cpulinear::block_tile_fn tile;
    std::vector<int> halves;  // offsets of a block's half-precision fields
    int e8m0 = -1;            // offset of an E8M0 scale byte
};

const tile_case TILES[] = {
    {"q4_0", GGML_TYPE_Q4_0, &cpulinear::q4_0_tile, {0}},
    {"q5_0", GGML_TYPE_Q5_0, &cpulinear::q5_0_tile, {0}},
    {"q4_1", GGML_TYPE_Q4_1, &cpulinear::q4_1_tile, {0, 2}},
    {"q5_1", GGML_TYPE_Q5_1, &cpulinear::q5_1_tile, {0, 2}},
    {"iq4_nl", GGML_TYPE_IQ4_NL, &cpulinear::iq4_nl_tile, {0}},
    {"mxfp4", GGML_TYPE_MXFP4, &cpulinear::mxfp4_tile, {}, 0},
};

int64_t block_bytes(ggml_type t) { return int64_t(ggml_type_size(t)); }

// Half-precision values at the edges: zeros, subnormals, 1, the largest
// finite, infinities, NaNs of several payloads.
const uint16_t EDGE_HALVES[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x0400, 0x3c00, 0xbc00, 0x7bff,
                                0xfbff, 0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe55, 0x5bff, 0x1234};

// M activation rows quantized by ggml's CPU quantizer of the type (as the
// library quantizes them), or raw blocks: random values and random half
// scales (and sums), 1 in 8 made NaN or infinite.
std::vector<uint8_t> activations(std::mt19937& rng, ggml_type at, int64_t M, int64_t K, bool raw) {
    const int64_t ab = row_size(at, K);
    std::vector<uint8_t> bytes(size_t(M * ab));
    if (raw) {
        bytes = random_bytes(rng, bytes.size());
        const int64_t bb = block_bytes(at), heads = at == GGML_TYPE_Q8_1 ? 2 : 1;
        for (int64_t b = 0; b < M * ab / bb; ++b)
            for (int64_t h = 0; h < heads; ++h) {
                uint16_t v = uint16_t(rng());
                if (rng() % 8 == 0) v = EDGE_HALVES[9 + rng() % 5];
                std::memcpy(bytes.data() + b * bb + 2 * h, &v, 2);
            }
        return bytes;
    }
    const std::vector<float> x = extreme_floats(rng, M, K);
    for (int64_t m = 0; m < M; ++m) traits_of(at).from_float(x.data() + m * K, bytes.data() + m * ab, K);
    return bytes;
}

// rows x K weights: ggml's quantizer, or raw blocks, every byte random or
// with finite scales of every exponent.
std::vector<uint8_t> weights(std::mt19937& rng, const tile_case& t, int64_t rows, int64_t K, bool raw, bool finite) {
    std::vector<uint8_t> bytes(size_t(rows * row_size(t.type, K)));
    if (!raw) {
        const std::vector<float> src = random_floats(rng, size_t(rows * K));
        ggml_quantize_chunk(t.type, src.data(), bytes.data(), 0, rows, K, nullptr);
        return bytes;
    }
    bytes = random_bytes(rng, bytes.size());
    if (finite) make_halves_finite(rng, bytes, block_bytes(t.type), t.halves);
    return bytes;
}

// The tile on weight rows [r0, r0 + rows) and activation rows [m0, m0 + M)
// of the given buffers, into a strided sentinel-filled output, against the
// expected table (max_rows wide); every element past a row's results must
// keep its sentinel.
::testing::AssertionResult tile_matches(const tile_case& t, int64_t K, const uint8_t* w, int64_t r0, int64_t rows,
                                        const uint8_t* a, int64_t m0, int64_t M, const std::vector<float>& expected,
                                        int64_t max_rows) {
    const int64_t wb = row_size(t.type, K), ab = row_size(act_type_of(t.type), K), ldo = rows + 3;
    guarded_output out(size_t(M * ldo));
    t.tile(K, w + r0 * wb, wb, rows, a + m0 * ab, ab, M, out.data(), ldo, kernel_scratch());
    std::vector<float> want(size_t(M * ldo));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t c = 0; c < ldo; ++c)
            want[size_t(m * ldo + c)] = c < rows ? expected[size_t((m0 + m) * max_rows + r0 + c)]
                                                 : std::bit_cast<float>(SENTINEL_BITS);
    if (!out.guards_intact()) return ::testing::AssertionFailure() << "wrote past the output";
    return bits_equal(want.data(), out.data(), want.size());
}

class Block32Tiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpulinear::cpu_check()); }
};

// Every tile on the table of shapes, from every weight and activation
// source.  K = 515 blocks takes three spans of activation scales, the last
// one odd.
TEST_F(Block32Tiles, EveryPairIsGgmlsDot) {
    struct source {
        const char* name;
        bool raw, finite;
    };
    const source wsources[] = {{"quantized weights", false, true},
                               {"raw weight blocks", true, false},
                               {"raw weight blocks, finite scales", true, true}};
    const int64_t KS[] = {32, 64, 17 * 32, 515 * 32};
    const int64_t MS[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 129};
    const int64_t ROWS[] = {1, 7, 16, 17, 33};
    constexpr int64_t MAX_ROWS = 33, MAX_M = 129;
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        for (int64_t K : KS) {
            for (const source& ws : wsources) {
                std::mt19937 rng(uint32_t(t.type * 1000 + K + ws.raw + 2 * ws.finite));
                const auto w = at_page_end(weights(rng, t, MAX_ROWS, K, ws.raw, ws.finite));
                for (bool raw_act : {false, true}) {
                    const auto a = at_page_end(activations(rng, at, MAX_M, K, raw_act));
                    const std::vector<float> expected = ggml_dots(t.type, K, w->data(), MAX_ROWS, a->data(), MAX_M);
                    for (int64_t M : MS)
                        for (int64_t rows : ROWS) {
                            SCOPED_TRACE(std::string(t.name) + ", " + ws.name + (raw_act ? ", raw" : ", quantized") +
                                         " activations, K " + std::to_string(K) + ", M " + std::to_string(M) +
                                         ", rows " + std::to_string(rows));
                            ASSERT_TRUE(tile_matches(t, K, w->data(), MAX_ROWS - rows, rows, a->data(), MAX_M - M, M,
                                                     expected, MAX_ROWS));
                        }
                }
            }
        }
    }
}

// Blocks at the edges of their fields: scales of zero, subnormal, the
// largest finite, infinite and NaN (weight and activation both NaN show whose
// NaN a product keeps), codes all 0, all 15 and alternating (the extreme
// values of every table), every high bit set or clear; activations of all
// -128, all 127 or random, with edge scales and sums.
TEST_F(Block32Tiles, EdgeBlocks) {
    const uint8_t fills[] = {0x00, 0xFF, 0x0F, 0xF0, 0x88, 0x77};
    const int64_t nh = int64_t(std::size(EDGE_HALVES)), nf = int64_t(std::size(fills));
    constexpr int64_t ROWS = 16, M = 33;
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        for (int64_t K : {32 * 17, 32 * 18}) {
            const int64_t wb = row_size(t.type, K), bb = block_bytes(t.type),
                          abb = block_bytes(at), blocks = K / 32;
            std::mt19937 rng(uint32_t(t.type + K));
            std::vector<uint8_t> w(size_t(ROWS * wb));
            for (int64_t r = 0; r < ROWS; ++r)
                for (int64_t b = 0; b < blocks; ++b) {
                    uint8_t* p = w.data() + r * wb + b * bb;
                    std::memset(p, fills[(r + b) % nf], size_t(bb));
                    for (size_t i = 0; i < t.halves.size(); ++i) {
                        // Odd rows keep d = 1, so that the min terms' NaNs
                        // are not hidden behind a NaN of the scaled sums.
                        const uint16_t h = i == 0 && r % 2 ? uint16_t(0x3c00) : EDGE_HALVES[(r + b + 5 * i) % nh];
                        std::memcpy(p + t.halves[i], &h, 2);
                    }
                    if (t.e8m0 >= 0) p[t.e8m0] = uint8_t(b % 4 == 0 ? 0xFF : b % 4 == 1 ? 0x00 : b % 4 == 2 ? 0x01 : rng());
                }
            std::vector<uint8_t> a = activations(rng, at, M, K, true);
            const int64_t head = at == GGML_TYPE_Q8_1 ? 4 : 2;
            // Weight row r's fields of block b are halves r + b and r + b + 5,
            // activation row m's d and s halves m + 3 b and m + 3 b + 7 (d
            // = 1 in odd rows): in every block all combinations of d_w and
            // d_a, and of m_w and s_a, meet (NaN and NaN of other payloads
            // among them).
            for (int64_t m = 0; m < M; ++m)
                for (int64_t b = 0; b < blocks; ++b) {
                    uint8_t* p = a.data() + (m * blocks + b) * abb;
                    const int64_t fill = (m + b) % 3;
                    if (fill != 2) std::memset(p + head, fill ? 0x7F : 0x80, size_t(abb - head));
                    const uint16_t h = m % 2 ? uint16_t(0x3c00) : EDGE_HALVES[(m + 3 * b) % nh],
                                   s = EDGE_HALVES[(m + 3 * b + 7) % nh];
                    std::memcpy(p, &h, 2);
                    if (head == 4) std::memcpy(p + 2, &s, 2);
                }
            const auto wp = at_page_end(w);
            const auto ap = at_page_end(a);
            const std::vector<float> expected = ggml_dots(t.type, K, wp->data(), ROWS, ap->data(), M);
            for (int64_t m : {1, 4, 8, 13, 33}) {
                SCOPED_TRACE(std::string(t.name) + " K " + std::to_string(K) + " M " + std::to_string(m));
                EXPECT_TRUE(tile_matches(t, K, wp->data(), 0, ROWS, ap->data(), M - m, m, expected, ROWS));
            }
        }
    }
}

// K = 0 gives +0.0 for every pair, as vec_dot does; M = 0 or no rows write
// nothing.
TEST_F(Block32Tiles, EmptyShapes) {
    for (const tile_case& t : TILES) {
        SCOPED_TRACE(t.name);
        expect_empty_shapes(t.tile, t.type, 32);
    }
}

}  // namespace
