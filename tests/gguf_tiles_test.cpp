// The tiles of Q3_K and IQ4_XS (against Q8_K activations) and of F16 and
// BF16 (against activation rows of their own type) against ggml's own
// vec_dot: for every (weight row, activation row) pair a tile writes, bit for
// bit, what vec_dot gives for that pair.  The weights come from ggml's
// quantizers and as raw random bytes (NaN and infinite scales and values
// among them, and once with every scale or value finite); the activations
// from ggml's converters fed with extreme values, and as raw random bytes.
// Every tile runs through one table of shapes (M around every group size,
// 1 to 33 weight rows, K of one to 17 blocks or steps), its last weight row
// and last activation row ending at an inaccessible page, into a strided,
// sentinel-filled output; then through blocks at the edges of their fields.
//
// Built with -ffp-contract=off, like the library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "kernels/avx2/half_tiles.h"
#include "kernels/avx2/q3_k_iq4_xs_tiles.h"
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
    std::vector<int64_t> ks;  // K of the tile shapes
    std::vector<int> halves;  // offsets of a block's half-precision scale; none for F16 and BF16
};

// F16 and BF16: K of one value, part of one step of 32, one, two and 17
// steps with and without a tail, and more than one and two spans of 1024
// converted activation values.
const std::vector<int64_t> HALF_KS = {1, 17, 32, 33, 64, 95, 544, 1024 + 32 + 7, 2048 + 544 + 31};
const tile_case TILES[] = {
    {"q3_K", GGML_TYPE_Q3_K, &cpulinear::q3_k_tile, {256, 512, 17 * 256}, {108}},
    {"iq4_xs", GGML_TYPE_IQ4_XS, &cpulinear::iq4_xs_tile, {256, 512, 17 * 256}, {0}},
    {"f16", GGML_TYPE_F16, &cpulinear::f16_tile, HALF_KS, {}},
    {"bf16", GGML_TYPE_BF16, &cpulinear::bf16_tile, HALF_KS, {}},
};

constexpr int64_t MAX_ROWS = 33, MAX_M = 129;
const int64_t TILE_MS[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 33, 129};
const int64_t TILE_ROWS[] = {1, 7, 16, 17, 33};

class GgufTiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpulinear::cpu_check()); }
};

// Each tile for every M of TILE_MS and rows of TILE_ROWS, the tile's rows
// being the last ones of 33 (so the last row read is the one at the page's
// end) and its activation rows the last M of 129.  Outputs go to a stride of
// rows + 3; every other element must keep its sentinel.
TEST_F(GgufTiles, EveryPairIsGgmlsDot) {
    for (const tile_case& t : TILES)
        expect_every_pair_is_ggmls_dot({t.name, t.type, t.tile, t.ks, t.halves, MAX_ROWS, MAX_M,
                                        std::vector<int64_t>(std::begin(TILE_MS), std::end(TILE_MS)),
                                        std::vector<int64_t>(std::begin(TILE_ROWS), std::end(TILE_ROWS))});
}

// Half-precision values at the edges: zeros of both signs, subnormals, the
// largest finite, infinities, quiet and signalling NaN of several payloads.
const uint16_t EDGE_HALVES[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x0400, 0x3c00, 0xbc00, 0x7bff,
                                0xfbff, 0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe55, 0x5bff, 0x1234};
const uint16_t EDGE_BF16[] = {0x0000, 0x8000, 0x0001, 0x807f, 0x0080, 0x3f80, 0xbf80, 0x7f7f,
                              0xff7f, 0x7f80, 0xff80, 0x7fc0, 0x7f81, 0xffd5, 0x5f00, 0x1234};

// Float activation scales at the edges, for Q8_K blocks.
const uint32_t EDGE_FLOATS[] = {0x00000000, 0x80000000, 0x00000001, 0x7f7fffff, 0x7f800000,
                                0xff800000, 0x7fc12345, 0xffa00001, 0x3f800000, 0x0a000000};

// Block types: weight rows whose bytes are all 0xFF, all 0x80 or all 0x00
// (every weight at the largest or the smallest code, every sub-block scale
// at its largest, or at its smallest, where the 6-bit scales minus 32 are
// -32), the first block's scale of row r EDGE_HALVES[r % 16] (zeros, NaN and
// infinities among them) and the others 1.0; activations of all -128, all
// 127 or random, with finite scales but for rows whose first block has one
// of EDGE_FLOATS.  F16 and BF16: finite rows with values of the edge lists
// at a few places, some of them where a weight row's and an activation
// row's meet (NaN against NaN, infinity against zero or infinity), some in
// the tail past the last step of 32.
TEST_F(GgufTiles, EdgeBlocks) {
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.ks.back(), wb = row_size(t.type, K), ab = row_size(at, K);
        std::mt19937 rng(uint32_t(t.type));
        std::vector<uint8_t> w, a;
        if (is_half_type(t.type)) {
            const uint16_t* edge = t.type == GGML_TYPE_F16 ? EDGE_HALVES : EDGE_BF16;
            w = raw_weights(rng, t.type, t.halves, MAX_ROWS, K, true);
            a = raw_weights(rng, t.type, t.halves, MAX_M, K, true);
            auto put = [&](std::vector<uint8_t>& v, int64_t row, int64_t k, uint16_t value) {
                std::memcpy(v.data() + row * wb + 2 * (k % K), &value, 2);
            };
            for (int64_t r = 0; r < MAX_ROWS; ++r) {
                put(w, r, 7 * r, edge[r % 16]);
                put(w, r, K - 1 - r, edge[(r + 5) % 16]);
            }
            for (int64_t m = 0; m < MAX_M; ++m) {
                put(a, m, 7 * (m % MAX_ROWS), edge[(3 * m) % 16]);
                put(a, m, K - 1 - m % 40, edge[(m + 11) % 16]);
            }
        } else {
            const int64_t block_bytes = int64_t(ggml_type_size(t.type)), blocks = K / ggml_blck_size(t.type);
            const uint8_t fills[] = {0xFF, 0x80, 0x00};
            w.resize(size_t(MAX_ROWS * wb));
            for (int64_t r = 0; r < MAX_ROWS; ++r)
                for (int64_t b = 0; b < blocks; ++b) {
                    uint8_t* p = w.data() + r * wb + b * block_bytes;
                    std::memset(p, fills[r % 3], size_t(block_bytes));
                    const uint16_t one = 0x3c00;
                    std::memcpy(p + t.halves[0], b == 0 ? &EDGE_HALVES[r % 16] : &one, 2);
                }
            a = random_bytes(rng, size_t(MAX_M * ab));
            for (int64_t m = 0; m < MAX_M; ++m)
                for (int64_t b = 0; b < blocks; ++b) {
                    uint8_t* p = a.data() + m * ab + b * 292;
                    const float d = std::ldexp(1.0f + float(rng() % 1024) / 1024.0f, -int(rng() % 20));
                    std::memcpy(p, &d, 4);
                    if (b == 0 && m % 4 == 3) std::memcpy(p, &EDGE_FLOATS[(m / 4) % 10], 4);
                    if ((m + b) % 3 != 2) std::memset(p + 4, (m + b) % 3 ? 0x7F : 0x80, 256);
                }
        }
        expect_last_rows_are_ggmls_dots(t.name, t.tile, t.type, K, w, MAX_ROWS, a, MAX_M, {1, 3, 8, 17, 129});
    }
}

// K = 0 gives +0.0 for every pair, as vec_dot does; M = 0 or no rows write
// nothing; more rows than a chunk's in one call are all computed.
TEST_F(GgufTiles, EmptyAndWideShapes) {
    for (const tile_case& t : TILES) {
        SCOPED_TRACE(t.name);
        expect_empty_shapes(t.tile, t.type, t.ks[0]);
        const int64_t K = t.ks[1], rows = 37, M = 11;
        std::mt19937 rng(uint32_t(t.type + 77));
        const std::vector<uint8_t> w = raw_weights(rng, t.type, t.halves, rows, K, true);
        const std::vector<uint8_t> a = quantized(act_type_of(t.type), random_floats(rng, size_t(M * K)), M, K, true);
        expect_last_rows_are_ggmls_dots(t.name, t.tile, t.type, K, w, rows, a, M, {M});
    }
}

}  // namespace
