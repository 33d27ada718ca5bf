// The tile routines of the block types against ggml's own dot routine: for
// every (weight row, activation row) pair a tile writes, bit for bit, what
// ggml's vec_dot gives for that pair.  The weights come from ggml's quantizers
// and as raw random blocks (every scale, min and high bit, half-precision
// scales of every kind, NaN and infinity among them); the activations from
// ggml's quantizers, fed with extreme values, and as raw random blocks.
// Every tile runs through one table of shapes (M across the group sizes and
// their splits, 1 to 16 weight rows, K of one block to many), with its last
// weight row and last activation row ending at an inaccessible page and a
// strided, sentinel-filled output; then the library's call for M = 1 to 70
// on one and several threads.
//
// Built with -ffp-contract=off, like the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_check.h"
#include "cpu_linear.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "kernels/block_tiles.h"
#include "runtime/encoding_registry.h"
#include "kernels/avx2/k_tiles.h"
#include "block_tile_fixture.h"
#include "test_util.h"

using namespace testing_util;

namespace {

struct tile_case {
    const char* name;
    ggml_type type;
    cpulinear::block_tile_fn tile;
    std::vector<int64_t> ks;  // K of the tile shapes
    int64_t long_k;           // rows that a tile may take in several passes
    std::vector<int> halves;  // offsets of a block's half-precision scales
};

// The K types read their activation rows' scales and bsum pairs ahead, for
// up to 256 super-blocks at a time (fewer for more rows): 257 super-blocks
// take at least two passes for every group size.
const tile_case TILES[] = {
    {"q8_0", GGML_TYPE_Q8_0, &cpulinear::q8_0_tile, {32, 64, 96, 2080}, 32 * 2049, {0}},
    {"q4_K", GGML_TYPE_Q4_K, &cpulinear::q4_k_tile, {256, 512, 4096}, 256 * 257, {0, 2}},
    {"q5_K", GGML_TYPE_Q5_K, &cpulinear::q5_k_tile, {256, 512, 4096}, 256 * 257, {0, 2}},
    {"q6_K", GGML_TYPE_Q6_K, &cpulinear::q6_k_tile, {256, 512, 4096}, 256 * 257, {208}},
};

// ---------------------------------------------------------------------------
// The tiles through the table of shapes

constexpr int64_t MAX_ROWS = 16, MAX_M = 70;
const int64_t TILE_MS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 33, 64, 70};

class BlockTiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpulinear::cpu_check()); }
};

// Each tile for every M of TILE_MS and 1 to 16 weight rows, the tile's rows
// being the last ones of 16 (so the last row read is the one at the page's
// end) and its activation rows the last M of 70.  Outputs go to a stride of
// rows + 3; every other element must keep its sentinel.
TEST_F(BlockTiles, EveryPairIsGgmlsDot) {
    std::vector<int64_t> row_counts;
    for (int64_t rows = 1; rows <= MAX_ROWS; ++rows) row_counts.push_back(rows);
    for (const tile_case& t : TILES)
        expect_every_pair_is_ggmls_dot({t.name, t.type, t.tile, t.ks, t.halves, MAX_ROWS, MAX_M,
                                        std::vector<int64_t>(std::begin(TILE_MS), std::end(TILE_MS)), row_counts});
}

// Weight blocks at the edges of their fields: scales at their limits
// (half-precision subnormals, the largest finite, infinities, NaN), every
// scale, min and quant bit set, and Q8_0 quants of -128, against activations
// of -128 and 127.
TEST_F(BlockTiles, EdgeBlocks) {
    const uint16_t halves[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x0400, 0x3c00, 0xbc00, 0x7bff,
                               0xfbff, 0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe55, 0x5bff, 0x1234};
    const int64_t nh = int64_t(std::size(halves));
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.ks.back(), wb = row_size(t.type, K), ab = row_size(at, K);
        const int64_t block_bytes = int64_t(ggml_type_size(t.type)), blocks = K / ggml_blck_size(t.type);
        std::mt19937 rng(uint32_t(t.type));
        // Row r: bytes all 0xFF (r even) or 0x80 (r odd), with the half-precision
        // fields of block b set to halves[(r + b) % nh] (and the next one).
        std::vector<uint8_t> w(size_t(MAX_ROWS * wb));
        for (int64_t r = 0; r < MAX_ROWS; ++r)
            for (int64_t b = 0; b < blocks; ++b) {
                uint8_t* p = w.data() + r * wb + b * block_bytes;
                std::memset(p, r % 2 ? 0x80 : 0xFF, size_t(block_bytes));
                const uint16_t h0 = halves[(r + b) % nh], h1 = halves[(r + b + 1) % nh];
                // Q8_0 and Q4_K/Q5_K: d (and dmin) first; Q6_K: d last.
                if (t.type == GGML_TYPE_Q6_K) {
                    std::memcpy(p + block_bytes - 2, &h0, 2);
                } else {
                    std::memcpy(p, &h0, 2);
                    if (t.type != GGML_TYPE_Q8_0) std::memcpy(p + 2, &h1, 2);
                }
            }
        // Activations: raw blocks whose values are all -128, all 127 or random.
        std::vector<uint8_t> a = raw_activations(rng, at, MAX_M, K);
        const int64_t act_block = at == GGML_TYPE_Q8_K ? 292 : 34, act_head = at == GGML_TYPE_Q8_K ? 4 : 2;
        for (int64_t b = 0; b < MAX_M * ab / act_block; ++b)
            if (b % 3 != 2) std::memset(a.data() + b * act_block + act_head, b % 3 ? 0x7F : 0x80, size_t(act_block - act_head - (at == GGML_TYPE_Q8_K ? 32 : 0)));
        expect_last_rows_are_ggmls_dots(t.name, t.tile, t.type, K, w, MAX_ROWS, a, MAX_M, {1, 4, 8, 13, 70});
    }
}

// Long rows, for every group size and for two groups: raw weights with
// finite scales against quantized activations.
TEST_F(BlockTiles, LongRows) {
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.long_k, rows = 16, M = 16;
        std::mt19937 rng(uint32_t(t.type + 99));
        const std::vector<uint8_t> w = raw_weights(rng, t.type, t.halves, rows, K, true);
        const std::vector<uint8_t> a = quantized(at, random_floats(rng, size_t(M * K)), M, K, true);
        expect_last_rows_are_ggmls_dots(t.name, t.tile, t.type, K, w, rows, a, M, {1, 2, 3, 4, 5, 6, 7, 8, 16});
    }
}

// K = 0 gives +0.0 for every pair, as vec_dot does; M = 0 or no rows write
// nothing; more than 16 rows in one call are all computed.
TEST_F(BlockTiles, EmptyAndWideShapes) {
    for (const tile_case& t : TILES) {
        SCOPED_TRACE(t.name);
        expect_empty_shapes(t.tile, t.type, t.ks[0]);
        const int64_t K = t.ks[1], rows = 37, M = 11;
        std::mt19937 rng(uint32_t(t.type + 77));
        const std::vector<uint8_t> w = random_bytes(rng, size_t(rows * row_size(t.type, K)));
        const std::vector<uint8_t> a = raw_activations(rng, act_type_of(t.type), M, K);
        expect_last_rows_are_ggmls_dots(t.name, t.tile, t.type, K, w, rows, a, M, {M});
    }
}

// ---------------------------------------------------------------------------
// The library's call, whichever routine the table chooses for each M

// The registry's entry of a tile type names its tile and a threshold the
// library's call crosses in the test below.
TEST(BlockTileTable, TileTypesUseTheirTiles) {
    for (const tile_case& t : TILES) {
        const cpulinear::encoding_entry* e = cpulinear::find_encoding(WEIGHT_KIND_QUANT, int32_t(t.type));
        ASSERT_NE(e, nullptr) << t.name;
        EXPECT_EQ(e->paths[0].tile, t.tile) << t.name;
        EXPECT_GE(e->paths[0].from_m, 1) << t.name;
        EXPECT_LE(e->paths[0].from_m, MAX_M) << t.name;
    }
}

// One item per tile type, 37 rows (two full chunks and a partial one), every
// M from 1 to 70, on 1, 4 and 15 threads (each in a child of its own, since a
// process's first call fixes its pool), against vec_dot on the activation rows
// quantized here.
TEST(BlockTileTable, LibraryCallEqualsGgmlForEveryM) {
    const int64_t K = 512, rows = 37;
    std::mt19937 rng(4242);
    const std::vector<float> x = random_floats(rng, size_t(MAX_M * K));
    struct prepared {
        std::vector<uint8_t> w;
        std::vector<float> expected;  // M = MAX_M; the first M rows serve every M
    };
    std::vector<prepared> items;
    size_t total = 0;
    for (const tile_case& t : TILES) {
        prepared p;
        p.w = quantized(t.type, random_floats(rng, size_t(rows * K)), rows, K, false);
        const std::vector<uint8_t> act = quantized(act_type_of(t.type), x, MAX_M, K, true);
        p.expected = ggml_dots(t.type, K, p.w.data(), rows, act.data(), MAX_M);
        items.push_back(std::move(p));
        for (int64_t M = 1; M <= MAX_M; ++M) total += size_t(M * rows);
    }
    for (int32_t threads : {1, 4, 15}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        shared_floats results(total);
        const int status = run_in_child([&] {
            size_t at = 0;
            for (size_t i = 0; i < items.size(); ++i)
                for (int64_t M = 1; M <= MAX_M; ++M) {
                    linear_item it{};
                    it.weights = items[i].w.data();
                    it.out = results.data() + at;
                    it.rows = rows;
                    it.kind = WEIGHT_KIND_QUANT;
                    it.format = int32_t(TILES[i].type);
                    if (cpu_linear(x.data(), M, K, 1, &it, threads) != 0) return 2;
                    at += size_t(M * rows);
                }
            return 0;
        });
        ASSERT_EQ(status, 0);
        size_t at = 0;
        for (size_t i = 0; i < items.size(); ++i)
            for (int64_t M = 1; M <= MAX_M; ++M) {
                EXPECT_TRUE(bits_equal(items[i].expected.data(), results.data() + at, size_t(M * rows)))
                    << TILES[i].name << " M " << M;
                at += size_t(M * rows);
            }
    }
}

}  // namespace
